// Super node throughput with 50, 200 and 1000 simulated edges (in-memory
// engines): registrations, report posts (token check, digest,
// decompression, decoding, graph update, and the table passes that fall in
// the same time, run on the same thread), full table recomputations, and
// the time from a report that changes the table until every edge holds the
// new one (the super node's part through its real HTTP server over
// loopback, and one edge's download and decoding; see
// BM_TableToEveryEdge).
//
// Each simulated edge reports its 16 ring neighbours (fewer in small
// networks): a sparse graph like a real deployment where not every pair of
// edges can reach each other directly.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "common/gzip.h"
#include "common/url_query.h"
#include "control/download.h"
#include "noise/keys.h"
#include "routing/graph.h"
#include "super/http_server.h"
#include "super/memory_engines.h"
#include "super/super_core.h"
#include "wire/post_token.h"

namespace bm {
namespace {

constexpr int kNeighbours = 16;

struct Net {
  // `cooldown`: least seconds between two recomputations (the generated
  // files use 5).
  Net(int n, double cooldown) : n(n) {
    char tmpl[] = "/tmp/bm_bench_super_XXXXXX";
    dir = mkdtemp(tmpl);
    SuperConfig cfg;
    cfg.NodeName = "bench";
    cfg.RePushConfigInterval = 30;
    cfg.HttpPostInterval = 5;
    cfg.PeerAliveTimeout = 70;
    cfg.SendPingInterval = 5;
    cfg.GraphRecalculateSetting.TimeoutCheckInterval = 5;
    cfg.GraphRecalculateSetting.JitterTolerance = 5;
    cfg.GraphRecalculateSetting.JitterToleranceMultiplier = 1.01;
    cfg.GraphRecalculateSetting.RecalculateCoolDown = cooldown;
    for (int i = 1; i <= n; ++i) {
      auto kp = RandomKeyPair();
      SuperPeerInfo p;
      p.NodeID = static_cast<Vertex>(i);
      p.Name = "e" + std::to_string(i);
      p.PubKey = kp->second.ToBase64();
      p.AdditionalCost = -1;
      cfg.Peers.push_back(p);
      keys.push_back(p.PubKey);
    }
    graph = IG::NewGraph(n, true, cfg.GraphRecalculateSetting, NTPInfo{}, LoggerInfo{});
    core = std::make_unique<SuperCore>(cfg, dir + "/super.yaml", EdgeConfig{}, graph.get(),
                                       &engines, Logger(), "v1");
    (void)core->AddConfiguredPeers();
    for (int i = 1; i <= n; ++i) Register(i, 0);
  }
  ~Net() {
    core.reset();
    std::system(("rm -rf " + dir).c_str());
  }
  void Register(int id, uint64_t count) {
    RegisterMsg m;
    m.Node_id = static_cast<Vertex>(id);
    m.Version = "v1";
    m.JWTSecret.fill(SecretByte(id));
    m.HttpPostCount = count;
    core->HandleRegisterEvent(m);
  }
  // The report edge `id` posts: its ring neighbours' links toward it.
  API_report_peerinfo Report(int id, double ms) const {
    API_report_peerinfo r;
    int k = std::min(kNeighbours, n - 1);
    for (int j = 1; j <= k; ++j) {
      PongMsg p;
      p.Src_nodeID = static_cast<Vertex>((id - 1 + j) % n + 1);
      p.Dst_nodeID = static_cast<Vertex>(id);
      p.Timediff = ms / 1000;
      p.TimeToAlive = 70;
      r.Pongs.push_back(p);
    }
    r.LocalV4s = std::map<std::string, double>{{"10.0.0.1:3000", 100}};
    return r;
  }
  // Every edge posts its report (10 ms links) with counter `count`, then a
  // table pass publishes the table.
  void PostAll(uint64_t count) {
    for (int id = 1; id <= n; ++id) (void)core->edge_post_nodeinfo(Post(id, count, 10));
    core->RecalculateOnce();
  }
  // Never 0: an all-zero key stands for "not registered".
  static uint8_t SecretByte(int id) { return static_cast<uint8_t>(id % 255 + 1); }
  HttpRequest Post(int id, uint64_t count, double ms) const {
    HttpRequest r;
    r.body = Gzip(GetByte(Report(id, ms)));
    API_report_peerinfo_jwt_claims c;
    c.PostCount = count;
    c.BodyHash = PostBodyHash(r.body);
    std::string secret(32, static_cast<char>(SecretByte(id)));
    r.query = {{"NodeID", std::to_string(id)},
               {"PubKey", keys[id - 1]},
               {"JWTSig", *SignPostToken(c, secret)}};
    return r;
  }

  int n;
  std::string dir;
  std::vector<std::string> keys;
  MemoryEngines engines;
  std::unique_ptr<IG> graph;
  std::unique_ptr<SuperCore> core;
};

void BM_Registrations(benchmark::State& state) {
  Net net(static_cast<int>(state.range(0)), 5);
  int i = 0;
  for (auto _ : state) {
    net.Register(i % net.n + 1, 0);
    ++i;
    if ((i & 1023) == 0) (void)net.engines.TakeSent();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Registrations)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ReportPosts(benchmark::State& state) {
  Net net(static_cast<int>(state.range(0)), state.range(1));
  // Every edge posts once per round; the requests of a round are signed
  // before the round is timed.
  std::vector<HttpRequest> round;
  uint64_t count = 0;
  size_t next = round.size();
  int failures = 0;
  std::chrono::nanoseconds node_time{0};
  for (auto _ : state) {
    if (next == round.size()) {
      state.PauseTiming();
      round.clear();
      for (int id = 1; id <= net.n; ++id) round.push_back(net.Post(id, count, 10 + count % 7));
      ++count;
      next = 0;
      (void)net.engines.TakeSent();
      state.ResumeTiming();
    }
    auto t0 = std::chrono::steady_clock::now();
    HttpAnswer a = net.core->edge_post_nodeinfo(round[next++]);
    if (a.status != 200 && failures++ == 0) state.SetLabel(a.body);
    // The table task passes once per kTableBatch of the node's time (the
    // signing of the rounds does not count), on the same thread here.
    node_time += std::chrono::steady_clock::now() - t0;
    if (node_time >= SuperCore::kTableBatch) {
      net.core->RecalculateOnce();
      node_time = std::chrono::nanoseconds(0);
    }
  }
  state.counters["failed"] = failures;
  state.SetItemsProcessed(state.iterations());
}
// Second argument: the cool-down (0: every significant report recomputes).
BENCHMARK(BM_ReportPosts)
    ->Args({50, 5})
    ->Args({200, 5})
    ->Args({1000, 5})
    ->Args({200, 0})
    ->Args({1000, 0})
    ->Unit(benchmark::kMicrosecond);

// One full next-hop computation of the graph the reports built.
void BM_TableRecompute(benchmark::State& state) {
  Net net(static_cast<int>(state.range(0)), 0);
  net.PostAll(0);
  for (auto _ : state) {
    FloydWarshallResult r = net.graph->FloydWarshall(false);
    benchmark::DoNotOptimize(r.next);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableRecompute)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

// The table's text as every edge receives it: decoding it, and installing
// it in an edge's graph (which replaces the previous one).
void BM_EdgeTableDecode(benchmark::State& state) {
  Net net(static_cast<int>(state.range(0)), 0);
  net.PostAll(0);
  const std::string text = NextHopTableToJson(net.graph->Table()->nh());
  auto edge_graph = IG::NewGraph(net.n, false, GraphRecalculateSetting{}, NTPInfo{}, LoggerInfo{});
  const bool install = state.range(1) != 0;
  for (auto _ : state) {
    Result<NextHopTable> t = ParseNextHopTable(text);
    if (!t.ok()) {
      state.SkipWithError(t.status().message().c_str());
      break;
    }
    if (install) edge_graph->SetNHTable(std::move(*t));
  }
  state.counters["json_bytes"] = static_cast<double>(text.size());
}
// Second argument: 1 to install the table too.
BENCHMARK(BM_EdgeTableDecode)
    ->ArgNames({"edges", "install"})
    ->Args({50, 0})
    ->Args({200, 0})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond);

// Downloads of one path by many clients at once, each on its own
// connection, as the edges of a real network all ask for the new table as
// soon as they hear of it.  One thread drives every connection, so the
// burst costs no more threads than the server's own.
struct Burst {
  double seconds = 0;  // from the first connect to the last complete answer
  int failed = 0;      // not 200, cut short, or timed out
  size_t body_bytes = 0;
};

Burst DownloadBurst(int port, const std::vector<std::string>& targets, bool gzip) {
  struct Conn {
    int fd = -1;
    std::string req;
    size_t sent = 0;
    std::string head;  // until the blank line
    bool in_body = false;
    int status = 0;
    size_t want = 0, got = 0;
  };
  Burst out;
  std::vector<Conn> conns(targets.size());
  int ep = epoll_create1(EPOLL_CLOEXEC);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto t0 = std::chrono::steady_clock::now();
  size_t open = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    Conn& c = conns[i];
    c.req = "GET " + targets[i] + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
            (gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0 ||
        (connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)) {
      ++out.failed;
      if (c.fd >= 0) close(c.fd);
      c.fd = -1;
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    ++open;
  }
  auto finish = [&](Conn& c, bool ok) {
    if (!ok || c.status != 200 || c.got != c.want) ++out.failed;
    out.body_bytes += c.got;
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    --open;
  };
  std::vector<char> buf(1 << 18);
  std::vector<epoll_event> evs(256);
  const auto deadline = t0 + std::chrono::seconds(60);
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    int k = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 200);
    for (int e = 0; e < k; ++e) {
      Conn& c = conns[evs[e].data.u64];
      if (c.fd < 0) continue;
      if (c.sent < c.req.size() && (evs[e].events & EPOLLOUT)) {
        ssize_t w = send(c.fd, c.req.data() + c.sent, c.req.size() - c.sent, MSG_NOSIGNAL);
        if (w > 0) c.sent += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) {
          finish(c, false);
          continue;
        }
        if (c.sent == c.req.size()) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = evs[e].data.u64;
          epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
      }
      for (;;) {
        ssize_t r = recv(c.fd, buf.data(), buf.size(), 0);
        if (r == 0) {
          finish(c, true);
          break;
        }
        if (r < 0) {
          if (errno != EAGAIN) finish(c, false);
          break;
        }
        size_t n = static_cast<size_t>(r);
        if (c.in_body) {
          c.got += n;
          continue;
        }
        c.head.append(buf.data(), n);
        size_t end = c.head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        c.in_body = true;
        c.got = c.head.size() - end - 4;
        c.status = std::atoi(c.head.c_str() + c.head.find(' ') + 1);
        std::string h = c.head.substr(0, end);
        for (char& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t cl = h.find("content-length:");
        c.want = cl == std::string::npos ? 0 : std::strtoull(h.c_str() + cl + 15, nullptr, 10);
      }
    }
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (Conn& c : conns) {
    if (c.fd >= 0) finish(c, false);
  }
  close(ep);
  return out;
}

// A report that changes the table, until every edge holds the new one, as
// a network of separate machines sees it:
//  - the super node's part: the post, the table pass (recomputation, the
//    table's text and hash, the notice to every edge), then every edge's
//    download of the table, all asked for at once over loopback HTTP
//    (publish_ms + serve_ms = server_ms);
//  - one edge's part, on its own machine: the download of the table with
//    the edge's own HTTP client (edge_fetch_ms), its decoding and its
//    installation in the edge's graph (in all edge_ms).  The edges do this in parallel, so the last
//    one holds the table about edge_ms after the server has sent it.
// The time reported is total_ms = server_ms + edge_ms.  Over loopback the
// bytes cost almost nothing; sent_bytes is what one download puts on the
// wire and link_1G_s how long the downloads of every edge take through a
// 1 Gbit/s uplink of the super node.
// Second argument: 1 when the clients ask for gzip.
void BM_TableToEveryEdge(benchmark::State& state) {
  Net net(static_cast<int>(state.range(0)), 0);
  const bool gzip = state.range(1) != 0;
  HttpServerOptions opt;
  opt.edge_listen = "127.0.0.1:0";
  auto srv = HttpServer::Start(net.core.get(), opt, nullptr);
  if (!srv.ok()) {
    state.SkipWithError(srv.status().message().c_str());
    return;
  }
  const int port = (*srv)->EdgePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  uint64_t count = 0;
  net.PostAll(count++);
  auto edge_graph = IG::NewGraph(net.n, false, GraphRecalculateSetting{}, NTPInfo{}, LoggerInfo{});
  auto query = [&](int id, const std::string& hash) {
    return EncodeQuery(
        {{"NodeID", std::to_string(id)}, {"PubKey", net.keys[id - 1]}, {"State", hash}});
  };
  int unchanged = 0, failed = 0;
  double publish = 0, serve = 0, edge = 0, edge_fetch = 0, sent = 0, json_bytes = 0;
  for (auto _ : state) {
    // Alternate a far and a near latency on edge 1's links so each round
    // changes next hops; no cool-down between rounds.
    HttpRequest post = net.Post(1, count, count % 2 ? 500 : 1);
    ++count;
    (void)net.engines.TakeSent();
    const std::string before = net.core->NhTableHash();
    auto t0 = std::chrono::steady_clock::now();
    (void)net.core->edge_post_nodeinfo(post);
    net.core->RecalculateOnce();
    auto t1 = std::chrono::steady_clock::now();
    const std::string hash = net.core->NhTableHash();
    if (hash == before) ++unchanged;
    if (net.engines.SentCount() < static_cast<size_t>(net.n)) ++failed;  // 2 per edge: v4, v6
    std::vector<std::string> targets;
    for (int id = 1; id <= net.n; ++id) targets.push_back("/edge/nhtable?" + query(id, hash));
    Burst b = DownloadBurst(port, targets, gzip);
    failed += b.failed;

    // One edge, after the burst, as on a machine of its own.
    auto t2 = std::chrono::steady_clock::now();
    HttpClientOptions copt;
    Result<HttpReply> r = HttpGet(base, "/edge/nhtable", query(2, hash), copt);
    bool ok = r.ok() && r->status == 200;
    auto t_fetched = std::chrono::steady_clock::now();
    if (ok) {
      Result<NextHopTable> t = ParseNextHopTable(r->body);
      ok = t.ok();
      if (ok) edge_graph->SetNHTable(std::move(*t));
    }
    auto t3 = std::chrono::steady_clock::now();
    if (!ok) ++failed;
    if (ok) json_bytes = static_cast<double>(r->body.size());

    publish += std::chrono::duration<double>(t1 - t0).count();
    serve += b.seconds;
    edge += std::chrono::duration<double>(t3 - t2).count();
    edge_fetch += std::chrono::duration<double>(t_fetched - t2).count();
    sent = static_cast<double>(b.body_bytes) / net.n;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() + b.seconds +
                           std::chrono::duration<double>(t3 - t2).count());
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["publish_ms"] = publish / it * 1e3;
  state.counters["serve_ms"] = serve / it * 1e3;
  state.counters["server_ms"] = (publish + serve) / it * 1e3;
  state.counters["edge_ms"] = edge / it * 1e3;
  state.counters["edge_fetch_ms"] = edge_fetch / it * 1e3;
  state.counters["total_ms"] = (publish + serve + edge) / it * 1e3;
  state.counters["json_bytes"] = json_bytes;
  state.counters["sent_bytes"] = sent;
  state.counters["link_1G_s"] = sent * net.n * 8 / 1e9;
  state.counters["unchanged"] = unchanged;
  state.counters["failed"] = failed;
}
BENCHMARK(BM_TableToEveryEdge)
    ->ArgNames({"edges", "gzip"})
    ->Args({50, 0})
    ->Args({50, 1})
    ->Args({200, 0})
    ->Args({200, 1})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace bm
