// Tests of the edge control plane: the latency filter, the candidate
// endpoint list, the dispatcher and the guards against hostile or
// misconfigured input.  Devices run in this process over loopback with a
// dummy interface.

#include <chrono>
#include <limits>
#include <map>
#include <thread>

#include "control/edge_control.h"
#include "gtest/gtest.h"
#include "net/bind.h"
#include "noise/keys.h"
#include "routing/graph.h"
#include "tap/tap.h"
#include "wire/header.h"

namespace bm {
namespace {

using namespace std::chrono_literals;

// --- filterwindow -----------------------------------------------------------------

struct FilterCase {
  const char* name;
  uint64_t radius;
  std::vector<double> samples;
  // want[i] is the filter's output after samples[i]; both Push and GetVal have to report it.
  std::vector<double> want;
};

TEST(FilterWindowTest, Cases) {
  // Radius 1 means a window of three. The samples 0.010, 0.050, 0.020 give 0.010, then 0.050
  // because the newer of two wins, then the median 0.020. In the marker cases 99999 and 1e6 are
  // passed through but not stored, so the following 3 is judged with 1 and 2 and yields the median
  // 2.
  const FilterCase cases[] = {
      {"radius 1: one, newest of two, median of three",
       1,
       {0.010, 0.050, 0.020},
       {0.010, 0.050, 0.020}},
      {"radius 2: odd windows only", 2, {5, 1, 4, 2, 3}, {5, 1, 4, 2, 3}},
      {"radius 0 is transparent", 0, {3, 1, 2, 7}, {3, 1, 2, 7}},
      {"unreachable marker bypasses the window", 1, {1, 2, 99999, 3}, {1, 2, 99999, 2}},
      {"above the marker also bypasses", 1, {1, 2, 1e6, 3}, {1, 2, 1e6, 2}},
      {"negative latencies are smoothed too", 1, {-0.5, 0.1, -0.2}, {-0.5, 0.1, -0.2}},
  };
  for (const FilterCase& c : cases) {
    filterwindow f([&] { return c.radius; });
    // Before the first sample the filter reports the same value that routing uses for "no link".
    EXPECT_EQ(f.GetVal(), 99999) << c.name;
    for (size_t i = 0; i < c.samples.size(); i++) {
      EXPECT_DOUBLE_EQ(f.Push(c.samples[i]), c.want[i]) << c.name << " sample " << i;
      EXPECT_DOUBLE_EQ(f.GetVal(), c.want[i]) << c.name;
    }
  }
}

TEST(FilterWindowTest, LoweringTheRadiusKeepsTheNewestSamples) {
  uint64_t radius = 4;
  // The filter gets its radius through a callback, so assigning to the variable is enough to
  // change the window, here from 9 samples to 3.
  filterwindow f([&] { return radius; });
  for (int i = 1; i <= 9; i++) f.Push(i);
  radius = 1;
  // Window 8, 9, 1: the old 1..7 are gone.
  EXPECT_EQ(f.Push(1), 8);
}

TEST(FilterWindowTest, HugeRadiusIsCapped) {
  EXPECT_EQ(FilterWindowSize(0), 1);
  EXPECT_EQ(FilterWindowSize(4), 9);
  // Doubling UINT64_MAX would wrap around in 64 bits, so the radius has to be capped before the
  // window size is computed from it.
  EXPECT_EQ(FilterWindowSize(UINT64_MAX), 2 * int64_t(MaxDampingFilterRadius) + 1);
  filterwindow f([] { return UINT64_MAX; });
  // Far more samples than the capped window holds, so the oldest must have been dropped: the
  // middle of 871..999 is 871 + 64 = 935.
  for (int i = 0; i < 1000; i++) f.Push(i);
  // Median of the newest 129 samples 871..999.
  EXPECT_EQ(f.GetVal(), 935);
}

// --- endpoint_trylist ---------------------------------------------------------------

struct FakeNet {
  // url -> family ("udp4"/"udp6"); absent: does not resolve.
  std::map<std::string, std::string> family;
  // Nanoseconds. The tests move this clock by hand, so windows of 70 seconds pass without
  // sleeping.
  int64_t now = 2'000'000'000'000'000'000;  // far after every synthetic instant

  // Both callbacks capture this, so the FakeNet must outlive the list. Names added to family and
  // changes of now after this call are still seen by the list.
  endpoint_trylist Make(double timeout_s = 70) {
    return endpoint_trylist(
        5, timeout_s, EnabledAf{true, true}, LoggerInfo{},
        [this](const std::string& url, EnabledAf, int) -> Result<net::LookupResult> {
          auto it = family.find(url);
          if (it == family.end()) return Status::Error("no such host");
          return net::LookupResult{it->second, url};
        },
        [this] { return now; });
  }
};

// The number beside a URL is its priority value; a lower one is tried earlier.
API_connurl Urls(std::map<std::string, double> ext4, std::map<std::string, double> ext6 = {}) {
  API_connurl u;
  u.ExternalV4 = std::move(ext4);
  u.ExternalV6 = std::move(ext6);
  return u;
}

TEST(TryListTest, NewSuperCandidatesByPriority) {
  FakeNet net;
  net.family = {{"a:1", "udp4"}, {"b:1", "udp4"}};
  endpoint_trylist l = net.Make();
  l.UpdateSuper(Urls({{"a:1", 100}, {"b:1", 50}}), false, 0);
  EXPECT_EQ(l.GetNextTry().url, "b:1");
  // One nanosecond is enough to give the two tries different times, which makes "tried longest
  // ago" unambiguous on the third call.
  net.now += 1;
  EXPECT_EQ(l.GetNextTry().url, "a:1");
  net.now += 1;
  EXPECT_EQ(l.GetNextTry().url, "b:1");  // now the one tried longest ago
}

TEST(TryListTest, PreferredFamilyComesFirst) {
  FakeNet net;
  net.family = {{"v4:1", "udp4"}, {"[v6]:1", "udp6"}};
  endpoint_trylist l = net.Make();
  // By number alone the IPv6 candidate would win, 50 against 100. The last argument, 4, makes the
  // family outweigh the number; the second half of the test mirrors this with 6.
  l.UpdateSuper(Urls({{"v4:1", 100}}, {{"[v6]:1", 50}}), false, 4);
  EXPECT_EQ(l.GetNextTry().url, "v4:1");
  endpoint_trylist l6 = net.Make();
  l6.UpdateSuper(Urls({{"v4:1", 50}}, {{"[v6]:1", 100}}), false, 6);
  EXPECT_EQ(l6.GetNextTry().url, "[v6]:1");
}

TEST(TryListTest, KnownCandidateKeepsItsTimesAndUnresolvedAreLeftOut) {
  FakeNet net;
  net.family = {{"a:1", "udp4"}, {"b:1", "udp4"}};
  endpoint_trylist l = net.Make();
  l.UpdateSuper(Urls({{"a:1", 10}}), false, 0);
  EXPECT_EQ(l.GetNextTry().url, "a:1");
  net.now += 1;
  // a:1 keeps its try time across the update, which is why b:1 goes first in spite of 900 against
  // 10. nowhere:1 has the best number but does not resolve, so the count is 2, not 3.
  l.UpdateSuper(Urls({{"a:1", 10}, {"b:1", 900}, {"nowhere:1", 1}}), false, 0);
  EXPECT_EQ(l.SuperCount(), 2u);
  EXPECT_EQ(l.GetNextTry().url, "b:1");  // untried before tried
  // An update replaces the whole set of super candidates, so an empty one clears it; the list then
  // answers with an empty URL.
  l.UpdateSuper(API_connurl{}, false, 0);
  EXPECT_EQ(l.SuperCount(), 0u);
  EXPECT_EQ(l.GetNextTry().url, "");
}

TEST(TryListTest, FirstTryWindowAndP2PExpiry) {
  FakeNet net;
  net.family = {{"p:1", "udp4"}, {"s:1", "udp4"}};
  endpoint_trylist l = net.Make(70);
  l.UpdateP2P("p:1");
  l.UpdateP2P("p:1");        // known: unchanged
  l.UpdateP2P("nowhere:1");  // does not resolve: ignored
  EXPECT_EQ(l.P2PCount(), 1u);
  // The trial window opens when a candidate is handed out, not when it is added.
  EXPECT_FALSE(l.InTrial());
  auto t = l.GetNextTry();
  EXPECT_EQ(t.url, "p:1");
  EXPECT_TRUE(t.first_try);
  // The window is 70 seconds: after 69 the trial still runs, and the 2 more below make 71, which
  // ends it.
  net.now += 69LL * 1'000'000'000;
  EXPECT_TRUE(l.InTrial());
  net.now += 2LL * 1'000'000'000;
  EXPECT_FALSE(l.InTrial());
  // Past its window: returned one last time and removed.
  t = l.GetNextTry();
  EXPECT_EQ(t.url, "p:1");
  EXPECT_FALSE(t.first_try);
  EXPECT_FALSE(l.InTrial());
  EXPECT_EQ(l.P2PCount(), 0u);
  EXPECT_EQ(l.GetNextTry().url, "");
  // Super candidates never expire; only the flag changes.
  l.UpdateSuper(Urls({{"s:1", 1}}), false, 0);
  // The super candidate starts with a fresh window of its own, although the clock has already
  // moved on by 71 seconds.
  EXPECT_TRUE(l.GetNextTry().first_try);
  net.now += 71LL * 1'000'000'000;
  t = l.GetNextTry();
  EXPECT_EQ(t.url, "s:1");
  EXPECT_FALSE(t.first_try);
  l.Delete("s:1");
  EXPECT_EQ(l.GetNextTry().url, "");
}

TEST(TryListTest, P2PCandidatesAreCapped) {
  FakeNet net;
  endpoint_trylist l = net.Make();
  for (size_t i = 0; i < endpoint_trylist::MaxP2PCandidates + 10; i++) {
    std::string url = "h" + std::to_string(i) + ":1";
    // The name must be resolvable before UpdateP2P is called; otherwise it would be ignored for
    // that reason and the limit would not be reached.
    net.family[url] = "udp4";
    l.UpdateP2P(url);
  }
  EXPECT_EQ(l.P2PCount(), endpoint_trylist::MaxP2PCandidates);
}

TEST(TryListTest, ResolvesWithoutHoldingItsLock) {
  // A resolver that reads the list would deadlock if names were resolved
  // under the write lock.
  endpoint_trylist* self = nullptr;
  // The lambda captures self by reference, so it sees the address assigned after construction. The
  // resolver must not run before that assignment, since self is still null.
  endpoint_trylist l(5, 70, EnabledAf{true, true}, LoggerInfo{},
                     [&](const std::string& url, EnabledAf, int) -> Result<net::LookupResult> {
                       (void)self->SuperCount();
                       (void)self->P2PCount();
                       return net::LookupResult{"udp4", url};
                     });
  self = &l;
  l.UpdateSuper(Urls({{"a:1", 1}}), false, 4);
  l.UpdateP2P("b:1");
  EXPECT_EQ(l.SuperCount(), 1u);
  EXPECT_EQ(l.P2PCount(), 1u);
}

// --- sprint_received ----------------------------------------------------------------

std::span<const uint8_t> Bytes(const std::string& s) {
  // The span only views s. Calls such as Bytes(GetByte(reg)) work because the temporary string
  // lives until the end of the full expression; storing the span would leave it dangling.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(SprintReceivedTest, Texts) {
  QueryPeerMsg q;
  q.Request_ID = 7;
  std::string ping = GetByte(PingMsg{0, 3, Instant::Now(), 0});
  // A body that does not decode is reported under the name of its type, while type 11 stays
  // unknown even with a well-formed query as its body. The ping is cut by three bytes to make a
  // truncated message out of a valid one.
  struct Case {
    uint8_t type;
    std::string body;
    std::string want;
  } cases[] = {
      {Register, "\x05", "RegisterMsg: Parse failed"},
      {ServerUpdate, "\x05", "ServerUpdate: Parse failed"},
      {PingPacket, ping.substr(0, ping.size() - 3), "PingPacketMsg: Parse failed"},
      {PongPacket, "", "PongPacketMsg: Parse failed"},
      {QueryPeer, "\x05", "QueryPeerMsg: Parse failed"},
      {BroadcastPeer, "\x05", "BoardcastPeerMsg: Parse failed"},
      {11, GetByte(q), "UnknownMsg: Not a valid msg_type"},
      {NormalPacket, "", "UnknownMsg: Not a valid msg_type"},
      {QueryPeer, GetByte(q), "QueryPeerMsg Request_ID:7"},
  };
  for (const Case& c : cases) EXPECT_EQ(sprint_received(c.type, Bytes(c.body)), c.want);
  // rfind with position 0 is a prefix test; the text after "Time:" changes from run to run.
  EXPECT_EQ(sprint_received(PingPacket, Bytes(ping)).rfind("PingMsg SID:3 Time:", 0), 0u);
}

// --- a control plane on a real device ---------------------------------------------

struct Node {
  // Members are destroyed in reverse order, so the device goes before the graph. That order
  // matters: MakeNode gives the device a raw pointer to this graph.
  std::unique_ptr<IG> graph;
  std::shared_ptr<EdgeControl> ctl;
  std::unique_ptr<Device> dev;
  NoisePublicKey pk;
};

// Base settings for a P2P edge, with times in seconds. Tests override single fields and derive
// expected times from the rest, such as PeerAliveTimeout 30 and DupCheckTimeout 40, so a change
// here can shift their results.
EdgeConfig P2PConfig(Vertex id) {
  EdgeConfig c;
  c.NodeID = id;
  c.DefaultTTL = 200;
  c.DynamicRoute.PeerAliveTimeout = 30;
  c.DynamicRoute.DupCheckTimeout = 40;
  c.DynamicRoute.SendPingInterval = 16;
  c.DynamicRoute.ConnNextTry = 5;
  c.DynamicRoute.P2P.UseP2P = true;
  c.DynamicRoute.P2P.SendPeerInterval = 20;
  return c;
}

std::unique_ptr<Node> MakeNode(Vertex id, EdgeConfig cfg,
                               GraphRecalculateSetting gs = GraphRecalculateSetting{}) {
  auto n = std::make_unique<Node>();
  n->graph = IG::NewGraph(3, false, gs, NTPInfo{}, LoggerInfo{});
  InterfaceConf ic;
  ic.IType = "dummy";
  auto tap = tap::CreateDevice(id, ic, LoggerInfo{});
  EXPECT_TRUE(tap.ok());
  auto kp = RandomKeyPair();
  EXPECT_TRUE(kp.ok());
  // Kept because another node needs this key to add the device as its peer.
  n->pk = kp->second;
  DeviceArgs a;
  a.tap = std::move(*tap);
  a.id = id;
  // IPv4 only; the discovery test counts on this edge being unable to use an address like [::1].
  a.bind = net::NewLinuxSocketBind(EnabledAf{true, false});
  a.graph = n->graph.get();
  // Reads cfg.LogLevel and must therefore stay ahead of the move of cfg below.
  n->ctl = std::make_shared<EdgeControl>(id, cfg.LogLevel);
  a.control = n->ctl;
  a.edge_config = std::move(cfg);
  a.workers = 1;
  n->dev = Device::NewDevice(std::move(a));
  n->dev->SetPrivateKey(kp->first);
  return n;
}

// Adds a peer with a fresh key behind which no device runs, so tests feed messages to the control
// plane by calling its process_ methods directly. Some tests add a peer merely to connect the
// plane with its device.
PeerPtr AddPeer(Node& n, Vertex id) {
  auto kp = RandomKeyPair();
  auto r = n.dev->NewPeer(kp->second, id, false, 0);
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  return r.peer;
}

TEST(DispatchTest, ErrorsOfTheDispatcher) {
  auto n = MakeNode(1, P2PConfig(1));
  PeerPtr p = AddPeer(*n, 2);
  EdgeControl& c = *n->ctl;
  RegisterMsg reg;
  reg.Node_id = 2;
  // Register is a known message type, but the edge's dispatcher gives it the same answer as the
  // unknown type 11.
  EXPECT_EQ(c.process_received(Register, p.get(), Bytes(GetByte(reg))).message(),
            "not a valid msg_type");
  EXPECT_EQ(c.process_received(11, p.get(), Bytes("")).message(), "not a valid msg_type");
  // A decoding error comes back as it is.
  Status bad = c.process_received(PingPacket, p.get(), Bytes("\x05"));
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.message(), "not a valid msg_type");
  // ServerUpdate needs the super-node client.
  ServerUpdateMsg su;
  su.Action = ServerCommand_UpdatePeer;
  // The same bytes are rejected here and accepted once a handler is set, which shows that the
  // missing handler is the cause and not the message.
  EXPECT_EQ(c.process_received(ServerUpdate, p.get(), Bytes(GetByte(su))).message(),
            "not a valid msg_type");
  ServerUpdateMsg got;
  c.SetServerUpdateHandler([&](Peer*, const ServerUpdateMsg& m) {
    got = m;
    return Status::OK();
  });
  EXPECT_TRUE(c.process_received(ServerUpdate, p.get(), Bytes(GetByte(su))).ok());
  EXPECT_EQ(got, su);
}

TEST(ProbeTest, MeasuredLatencyFeedsTheGraph) {
  auto n = MakeNode(1, P2PConfig(1));
  PeerPtr p = AddPeer(*n, 2);
  // The ping is dated 20 ms back on the graph's own clock. The measured latency is thus 20 ms plus
  // the time the test takes, hence the tight lower bound and the generous upper one.
  PingMsg ping{0, 2, n->graph->GetCurrentTime().Add(-20 * kMillisecond), 0};
  ASSERT_TRUE(n->ctl->process_ping(p.get(), ping).ok());
  // A received ping measures the way in, from sender 2 to this node 1; nothing is learned about 1
  // to 2.
  double w = n->graph->Weight(2, 1, false);
  EXPECT_GT(w, 0.019);
  EXPECT_LT(w, 0.5);
  // The graph must receive the filter's output, so both hold the same number.
  EXPECT_NEAR(EdgeControl::StateOf(p.get())->SingleWayLatency.GetVal(), w, 1e-12);
}

// Polls `cond` for up to 20 seconds.
template <typename F>
bool Eventually(F cond) {
  // 400 rounds of 50 ms make the 20 seconds; the check after the loop covers a condition that came
  // true during the last sleep.
  for (int i = 0; i < 400; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

TEST(ProbeTest, APeerIsProbedAsSoonAsItsSessionIsUp) {
  auto a = MakeNode(1, P2PConfig(1));
  auto b = MakeNode(2, P2PConfig(2));
  // The ports are needed below to build the endpoints, and ListenPort() is 0 until a socket is
  // bound.
  ASSERT_TRUE(Eventually([&] { return a->dev->ListenPort() != 0 && b->dev->ListenPort() != 0; }));
  auto link = [](Node& from, Node& to, Vertex id) {
    auto r = from.dev->NewPeer(to.pk, id, false, 0);
    EXPECT_TRUE(r.status.ok()) << r.status.message();
    auto ep = from.dev->bind()->ParseEndpoint("127.0.0.1:" + std::to_string(to.dev->ListenPort()));
    EXPECT_TRUE(ep.ok());
    r.peer->SetEndpoint(*ep);
    return r.peer;
  };
  // What a knows when b's session comes up (PeerAliveTimeout 30).
  a->graph->UpdateLatencyMulti({PongMsg{0, 5, 6, 0.010, 30, 0},    // far away: goes to b
                                PongMsg{0, 7, 8, 0.010, 30, 0},    // 8 is linked with b ...
                                PongMsg{0, 2, 8, 0.010, 30, 0},    // ... and tells b itself
                                PongMsg{0, 11, 2, 0.010, 30, 0},   // b's own link
                                PongMsg{0, 9, 10, 0.010, 10, 0}},  // about to expire
                               false, false);
  PeerPtr to_b = link(*a, *b, 2);
  // The link is set up from both ends, since b needs a as a known peer too; it is looked up there
  // by ID 1 further down.
  link(*b, *a, 1);
  PeerControl* st = EdgeControl::StateOf(to_b.get());
  // No session yet: nothing to probe (a probe would wait behind a handshake).
  a->ctl->ProbeNewSessions();
  EXPECT_FALSE(st->probed_in_session.load());
  EXPECT_EQ(to_b->TxPackets(), 0u);

  // A round finds no session: it starts the handshake and probes nothing
  // (a probe sent now would wait behind the handshake and measure it).
  a->ctl->ProbeRound();
  EXPECT_FALSE(st->probed_in_session.load());
  ASSERT_TRUE(Eventually([&] { return to_b->keypairs.Current() != nullptr; }));
  // b confirms its session with a's first transport packet, which would
  // have been that probe.
  PeerPtr to_a = b->dev->LookupPeerByID(1);
  ASSERT_TRUE(Eventually([&] { return to_a->keypairs.Current() != nullptr; }));
  // Half a second gives a stray probe time to arrive; without the pause the next check could pass
  // simply by being early.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_GE(b->graph->Weight(1, 2, false), 99999);
  // Both sides now have a session, so a probe sent from here measures the link itself rather than
  // the handshake.
  a->ctl->ProbeNewSessions();
  EXPECT_TRUE(st->probed_in_session.load());
  // b measured the probe: it knows the link 1 -> 2; and it got a's view of
  // the links it cannot have heard of otherwise.
  EXPECT_TRUE(Eventually([&] { return b->graph->Weight(1, 2, false) < 99999; }));
  EXPECT_TRUE(Eventually([&] { return b->graph->Weight(5, 6, false) < 99999; }));
  EXPECT_NEAR(b->graph->Weight(5, 6, false), 0.010, 1e-9);
  // Checked after 5 -> 6 has arrived, so that a missing link most likely means it was left out and
  // not that it is still on its way.
  for (auto [u, v] : {std::pair<Vertex, Vertex>{7, 8}, {2, 8}, {11, 2}, {9, 10}}) {
    EXPECT_GE(b->graph->Weight(u, v, false), 99999) << u << " -> " << v;
  }
}

TEST(ProbeTest, PingClaimingAnotherSourceIsRejected) {
  auto n = MakeNode(1, P2PConfig(1));
  PeerPtr p = AddPeer(*n, 2);
  // The ping arrives through peer 2 but names node 3 as its source. It has to fail and must leave
  // no weight for 3 -> 1.
  PingMsg ping{0, 3, n->graph->GetCurrentTime(), 0};
  EXPECT_FALSE(n->ctl->process_ping(p.get(), ping).ok());
  EXPECT_GE(n->graph->Weight(3, 1, false), 99999);
}

TEST(ProbeTest, RequestedRepliesAreCappedAndStopWithTheDevice) {
  auto n = MakeNode(1, P2PConfig(1));
  PeerPtr p = AddPeer(*n, 2);
  // Six of the eight requests are positive, enough to reach the limit on tasks. The INT64_MAX
  // entries also need a bound on the probes within one task.
  const int64_t asks[] = {-5, 0, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, 3};
  for (int64_t ask : asks) {
    // A request beyond the limit still returns success: it is dropped quietly and is not an error
    // of the ping.
    ASSERT_TRUE(n->ctl->process_ping(p.get(), PingMsg{0, 2, Instant::Now(), ask}).ok());
  }
  // Negative and zero start nothing; one peer gets at most a few tasks.
  EXPECT_EQ(n->ctl->RunningPingTasks(), MaxAnswerTasksPerPeer);
  n->dev->Close();  // stops the plane without waiting out 16 probes 3 s apart
  // Checked directly after Close() without polling, so the tasks must have ended by the time
  // Close() returns.
  EXPECT_EQ(n->ctl->RunningPingTasks(), 0);
}

TEST(ProbeTest, ReportsAreIgnoredWithoutP2P) {
  EdgeConfig cfg = P2PConfig(1);
  cfg.DynamicRoute.P2P.UseP2P = false;
  auto n = MakeNode(1, cfg);
  PeerPtr p = AddPeer(*n, 2);
  // The values are request ID, source, destination, latency in seconds and seconds to live. The
  // call succeeds although the report is not used.
  ASSERT_TRUE(n->ctl->process_pong(p.get(), PongMsg{0, 2, 3, 0.01, 30, 0}).ok());
  EXPECT_GE(n->graph->Weight(2, 3, false), 99999);
  // The counterpart with P2P on: the same report must now reach the graph, which proves that the
  // switch made the difference above.
  auto m = MakeNode(4, P2PConfig(4));
  PeerPtr q = AddPeer(*m, 2);
  ASSERT_TRUE(m->ctl->process_pong(q.get(), PongMsg{0, 2, 3, 0.01, 30, 0}).ok());
  EXPECT_NEAR(m->graph->Weight(2, 3, false), 0.01, 1e-12);
}

TEST(ProbeTest, UnansweredQueriesWaitOutTheDuplicateFilter) {
  auto n = MakeNode(1, P2PConfig(1));  // DupCheckTimeout 40
  PeerPtr p = AddPeer(*n, 2);
  auto st = EdgeControl::StateOf(p.get());
  ASSERT_TRUE(n->ctl->process_pong(p.get(), PongMsg{0, 2, 3, 0.01, 30, 0}).ok());
  // 0 stands for "no query sent yet", so a nonzero stamp shows that the first report triggered
  // one.
  int64_t first = st->last_query.load();
  EXPECT_NE(first, 0);
  // The next report within 41 s sends no new query.
  ASSERT_TRUE(n->ctl->process_pong(p.get(), PongMsg{0, 3, 2, 0.01, 30, 0}).ok());
  // The unchanged stamp shows that no second query went out. The 41 seconds are DupCheckTimeout 40
  // plus one.
  EXPECT_EQ(st->last_query.load(), first);
}

// Latency moves within one jitter class never trigger a computation by
// themselves; a table computed from unsettled samples is still replaced
// once it is a damping window of probes old.
TEST(ProbeTest, TableIsRecomputedOnceItIsAWindowOld) {
  EdgeConfig cfg = P2PConfig(1);
  cfg.DynamicRoute.SendPingInterval = 0.05;
  cfg.DynamicRoute.DampingFilterRadius = 1;  // refresh after 3 probes: 0.15 s
  GraphRecalculateSetting gs;
  gs.JitterTolerance = 50;
  gs.JitterToleranceMultiplier = 1.1;
  gs.TimeoutCheckInterval = 0.01;
  auto n = MakeNode(1, cfg, gs);
  AddPeer(*n, 2);
  // Radius 1 gives a window of 2 * 1 + 1 = 3 probes, and 3 * 0.05 s = 0.15 s.
  EXPECT_DOUBLE_EQ(n->ctl->TableRefreshSeconds(), 0.15);
  auto link = [&](Vertex a, Vertex b, double s) {
    n->graph->UpdateLatencyMulti({PongMsg{0, a, b, s, 30, 0}}, false, false);
  };
  link(1, 2, 0.001);
  link(2, 3, 0.001);
  link(1, 3, 0.010);  // the first, unsettled sample of the direct link
  n->ctl->RecalculateNhTableOnce();
  // By way of 2 the path costs 0.001 + 0.001 = 0.002, less than the 0.010 of the direct link.
  EXPECT_EQ(n->graph->Next(1, 3), 2);
  link(1, 3, 0.0005);  // settled: same jitter class, no computation
  n->ctl->RecalculateNhTableOnce();
  // The direct link at 0.0005 is now the shorter way, yet the old next hop stays because the table
  // is still young.
  EXPECT_EQ(n->graph->Next(1, 3), 2);
  // 200 ms exceeds the refresh age of 150 ms, so the next call has to recompute even though no
  // latency changed its class.
  std::this_thread::sleep_for(200ms);
  n->ctl->RecalculateNhTableOnce();
  EXPECT_EQ(n->graph->Next(1, 3), 3);
  // Without periodic probes there is no refresh.
  cfg.DynamicRoute.SendPingInterval = 0;
  auto m = MakeNode(1, cfg, gs);
  AddPeer(*m, 2);
  EXPECT_EQ(m->ctl->TableRefreshSeconds(), 0);
}

TEST(ProbeTest, WhichReportsAreFlooded) {
  GraphRecalculateSetting jitter;
  jitter.JitterTolerance = 50;
  jitter.JitterToleranceMultiplier = 1.1;
  // With the jitter rule 0.002 and 0.030 fall into one class and 0.200 into another. The second
  // graph has no such rule, so there even 0.0021 against 0.002 counts as a change.
  auto classes = IG::NewGraph(3, false, jitter, NTPInfo{}, LoggerInfo{});
  auto exact = IG::NewGraph(3, false, GraphRecalculateSetting{}, NTPInfo{}, LoggerInfo{});
  // Serves as the age of a report that has not been flooded before.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    const IG* g;
    // last is the value flooded before and age the seconds since then. An unchanged class is
    // refreshed after alive / 2 - ping / 2: with 8 and 2 that is 3 s, so 2.9 waits and 3 is due.
    // With ping 0 it is 4 s, so 3.5 waits.
    double last, age, value, alive, ping;
    bool want;
  } cases[] = {
      {"first report of a link", classes.get(), 0, inf, 0.002, 8, 2, true},
      {"same class, young", classes.get(), 0.002, 1, 0.030, 8, 2, false},
      {"same class, not yet half the alive time less half a probe", classes.get(), 0.002, 2.9,
       0.002, 8, 2, false},
      {"same class, refresh due", classes.get(), 0.002, 3, 0.002, 8, 2, true},
      {"another class", classes.get(), 0.002, 0.5, 0.200, 8, 2, true},
      {"link vanished", classes.get(), 0.002, 0.5, 99999, 8, 2, true},
      {"link came back", classes.get(), 99999, 0.5, 0.002, 8, 2, true},
      {"without periodic probes, refresh at half the alive time", classes.get(), 0.002, 3.5, 0.002,
       8, 0, false},
      {"without periodic probes, refresh due", classes.get(), 0.002, 4, 0.002, 8, 0, true},
      {"reports that expire at once are always flooded", classes.get(), 0.002, 0.1, 0.002, 0, 2,
       true},
      {"without a jitter rule any change counts", exact.get(), 0.002, 0.1, 0.0021, 8, 2, true},
      {"without a jitter rule an equal value waits", exact.get(), 0.002, 0.1, 0.002, 8, 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloodReportDue(*c.g, c.last, c.age, c.value, c.alive, c.ping), c.want) << c.name;
  }
}

TEST(ProbeTest, ProbesWithinOneClassAreFloodedOnce) {
  GraphRecalculateSetting gs;
  gs.JitterTolerance = 50;
  gs.JitterToleranceMultiplier = 1.1;
  auto n = MakeNode(1, P2PConfig(1), gs);  // PeerAliveTimeout 30
  PeerPtr p = AddPeer(*n, 2);
  PeerControl* st = EdgeControl::StateOf(p.get());
  // Feeds in a ping dated ms milliseconds back, which the node measures as roughly that latency.
  auto probe = [&](int ms) {
    PingMsg ping{0, 2, n->graph->GetCurrentTime().Add(-ms * kMillisecond), 0};
    // Inside a lambda ASSERT_TRUE leaves just the lambda; the test itself would go on after a
    // failure.
    ASSERT_TRUE(n->ctl->process_ping(p.get(), ping).ok());
  };
  probe(5);
  const int64_t first = st->flooded_at.load();
  EXPECT_NE(first, 0);
  probe(6);
  // 5 ms and 6 ms share a class and the first report is fresh, so nothing is flooded and the stamp
  // stays.
  EXPECT_EQ(st->flooded_at.load(), first);
  // Every probe still feeds the own graph.
  EXPECT_GT(n->graph->Weight(2, 1, false), 0.0055);
  probe(400);  // radius 0 here: the filter passes each sample on
  EXPECT_GT(st->flooded_at.load(), first);
  EXPECT_GT(st->flooded_value.load(), 0.4);
}

TEST(ProbeTest, OnlyReportsThatChangeNothingAreRelayedAsRefreshes) {
  GraphRecalculateSetting gs;
  gs.JitterTolerance = 50;
  gs.JitterToleranceMultiplier = 1.1;
  auto n = MakeNode(1, P2PConfig(1), gs);
  AddPeer(*n, 2);
  auto report = [](Vertex s, Vertex d, double v) {
    // The empty braces zero the fields that are not set below.
    PongMsg m{};
    m.RequestID = 9;
    m.Src_nodeID = s;
    m.Dst_nodeID = d;
    m.Timediff = v;
    m.TimeToAlive = 30;
    return GetByte(m);
  };
  // The known state against which the cases are judged: 3 -> 4 at 20 ms. The opposite direction is
  // unknown, so a report for 4 -> 3 counts as a new link.
  n->graph->UpdateLatencyMulti({PongMsg{0, 3, 4, 0.020, 30, 0}}, false, false);
  struct Case {
    const char* name;
    uint8_t usage;
    std::string body;
    bool want;
  } cases[] = {
      {"same class", PongPacket, report(3, 4, 0.022), true},
      {"another class", PongPacket, report(3, 4, 0.300), false},
      {"a new link", PongPacket, report(4, 3, 0.020), false},
      {"a vanishing link", PongPacket, report(3, 4, 99999), false},
      {"not a report", BroadcastPeer, report(3, 4, 0.022), false},
      {"a report that does not decode", PongPacket, "\x05", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(n->ctl->IsRefresh(c.usage, Bytes(c.body)), c.want) << c.name;
  // A table from the super node in force: the graph takes no reports, so
  // it cannot tell news from refreshes.
  n->graph->SetSuperNodeInfoTimeout(100);
  // Even an empty table counts as one from the super node.
  n->graph->SetNHTable({});
  // This very report passed as a refresh in the first case; the table alone changes the answer.
  EXPECT_FALSE(RelayAsRefresh(*n->graph, PongMsg{0, 3, 4, 0.022, 30, 0}));
  EXPECT_FALSE(n->ctl->IsRefresh(PongPacket, Bytes(report(3, 4, 0.022))));
  // Without P2P nothing is a refresh.
  EdgeConfig off = P2PConfig(5);
  off.DynamicRoute.P2P.UseP2P = false;
  auto m = MakeNode(5, off, gs);
  AddPeer(*m, 2);
  // The link is put straight into the graph, so the report would qualify as a refresh if P2P were
  // on.
  m->graph->UpdateLatencyMulti({PongMsg{0, 3, 4, 0.020, 30, 0}}, false, false);
  EXPECT_FALSE(m->ctl->IsRefresh(PongPacket, Bytes(report(3, 4, 0.022))));
}

TEST(ProbeTest, WhenASilentLinkIsReportedGone) {
  struct Case {
    const char* name;
    // A link counts as silent after 2 * max(ping, gap) + 1 seconds, provided that this lies below
    // alive. Ping 16 gives 33, so 32.9 is too early and alive 33 rules it out. A gap of 2 changes
    // nothing, a gap of 16 against ping 2 gives 33 again, and a gap of 40 gives 81, beyond alive
    // 70.
    double silent, ping, alive, gap;
    bool want;
  } cases[] = {
      {"two intervals and a second", 33, 16, 70, 0, true},
      {"not yet", 32.9, 16, 70, 0, false},
      {"as early as expiry anyway: never", 40, 16, 33, 0, false},
      {"short intervals", 3, 1, 6, 0, true},
      {"without periodic probes never", 1e6, 0, 70, 0, false},
      {"a peer probing more often changes nothing", 33, 16, 70, 2, true},
      {"a peer probing less often is waited for", 20, 2, 70, 16, false},
      {"... two of its intervals and a second", 33, 2, 70, 16, true},
      {"a peer's gap near expiry: never", 1e6, 2, 70, 40, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinkSilent(c.silent, c.ping, c.alive, c.gap), c.want) << c.name;
  }
}

TEST(ProbeTest, ASilentPeersLinkIsReportedGoneOnce) {
  EdgeConfig cfg = P2PConfig(1);
  cfg.DynamicRoute.SendPingInterval = 1;  // silent after 3 s; PeerAliveTimeout 30
  auto n = MakeNode(1, cfg);
  PeerPtr p = AddPeer(*n, 2);
  PeerControl* st = EdgeControl::StateOf(p.get());
  ASSERT_TRUE(n->ctl->process_ping(p.get(), PingMsg{0, 2, n->graph->GetCurrentTime(), 0}).ok());
  n->ctl->ReportSilentLinks();
  EXPECT_LT(n->graph->Weight(2, 1, false), 99999);  // heard just now
  // Moves the last probe 4 seconds into the past instead of sleeping, just beyond the limit of 2 *
  // 1 + 1 = 3 seconds.
  st->last_probe.store(st->last_probe.load() - int64_t{4} * 1000000000);
  n->ctl->ReportSilentLinks();
  EXPECT_GE(n->graph->Weight(2, 1, false), 99999);
  // The loss is recorded as the last flooded value, which lets the next call recognise that it was
  // already reported.
  EXPECT_GE(st->flooded_value.load(), 99999);
  const int64_t reported = st->flooded_at.load();
  n->ctl->ReportSilentLinks();  // once is enough
  EXPECT_EQ(st->flooded_at.load(), reported);
  // The next probe brings the link back and floods it.
  ASSERT_TRUE(n->ctl->process_ping(p.get(), PingMsg{0, 2, n->graph->GetCurrentTime(), 0}).ok());
  EXPECT_LT(n->graph->Weight(2, 1, false), 99999);
  // Going from 99999 back to a real latency is a change of class, so this report does not wait for
  // the refresh time.
  EXPECT_LT(st->flooded_value.load(), 99999);
}

TEST(ProbeTest, APeerProbingLessOftenIsNotReportedGoneBetweenItsRounds) {
  EdgeConfig cfg = P2PConfig(1);
  cfg.DynamicRoute.SendPingInterval = 1;  // ours: silent after 3 s; PeerAliveTimeout 30
  auto n = MakeNode(1, cfg);
  PeerPtr p = AddPeer(*n, 2);
  PeerControl* st = EdgeControl::StateOf(p.get());
  auto probe = [&] {
    ASSERT_TRUE(n->ctl->process_ping(p.get(), PingMsg{0, 2, n->graph->GetCurrentTime(), 0}).ok());
  };
  // Shifts the time of the last probe s seconds back; repeated calls add up until a new probe sets
  // a fresh time.
  auto age = [&](int64_t s) { st->last_probe.store(st->last_probe.load() - s * 1000000000); };
  probe();
  age(10);
  // The second probe reveals the peer's spacing of 10 seconds, so the limit becomes 2 * 10 + 1 =
  // 21 instead of 3.
  probe();  // the peer probes every 10 s: silent after 21 s
  // 4 seconds would be too long by the node's own interval but are well within the peer's 21.
  age(4);
  n->ctl->ReportSilentLinks();
  EXPECT_LT(n->graph->Weight(2, 1, false), 99999);
  // 4 + 18 = 22 seconds, now past the limit of 21.
  age(18);
  n->ctl->ReportSilentLinks();
  EXPECT_GE(n->graph->Weight(2, 1, false), 99999);
}

// Builds the announcement that node id, with key pk, can be reached at url. The key has to provide
// 32 bytes.
BoardcastPeerMsg Announce(uint32_t req, Vertex id, const NoisePublicKey& pk,
                          const std::string& url) {
  BoardcastPeerMsg m;
  m.Request_ID = req;
  m.NodeID = id;
  std::copy(pk.data(), pk.data() + 32, m.PubKey.begin());
  m.ConnURL = url;
  return m;
}

TEST(DiscoveryTest, Announcements) {
  auto n = MakeNode(1, P2PConfig(1));
  PeerPtr via = AddPeer(*n, 2);
  EdgeControl& c = *n->ctl;
  // Our own key: only the answer flag changes.
  ASSERT_TRUE(c.process_BoardcastPeerMsg(via.get(), Announce(1, 1, n->pk, "127.0.0.1:9")).ok());
  // The node recognises itself by the key and adds no peer; the flag is set on the peer that
  // delivered the message.
  EXPECT_TRUE(EdgeControl::StateOf(via.get())->AskedForNeighbor.load());
  EXPECT_EQ(n->dev->PeerCount(), 1u);
  // A reserved ID cannot be created.
  auto k = RandomKeyPair();
  Status st =
      c.process_BoardcastPeerMsg(via.get(), Announce(65535, 0xFFFD, k->second, "127.0.0.1:9"));
  // 65533 is 0xFFFD, the identifier of the super node.
  EXPECT_EQ(st.message(), "ID 65533 is a special NodeID");
  EXPECT_EQ(n->dev->PeerCount(), 1u);
  // An endpoint this IPv4-only edge cannot use creates no peer.
  ASSERT_TRUE(c.process_BoardcastPeerMsg(via.get(), Announce(65535, 3, k->second, "[::1]:9")).ok());
  EXPECT_EQ(n->dev->PeerCount(), 1u);
  // An unknown peer is created with the endpoint as a candidate, and the
  // selector is woken.
  while (n->ctl->event_tryendpoint().TryWait()) {
  }
  // Same ID and key as in the previous attempt, this time with a usable address. That the peer is
  // created now also shows that the earlier refusals left nothing behind to block it.
  ASSERT_TRUE(
      c.process_BoardcastPeerMsg(via.get(), Announce(65535, 3, k->second, "127.0.0.1:9")).ok());
  PeerPtr p3 = n->dev->LookupPeer(k->second);
  ASSERT_TRUE(p3);
  EXPECT_EQ(p3->ID(), 3);
  EXPECT_EQ(EdgeControl::StateOf(p3.get())->trylist.P2PCount(), 1u);
  EXPECT_TRUE(n->ctl->event_tryendpoint().TryWait());
  // A candidate address is not yet a link; the weight stays at "no link" until a latency has been
  // measured.
  EXPECT_GE(n->graph->Weight(1, 3, false), 99999);
}

TEST(DiscoveryTest, IgnoredWithoutP2P) {
  EdgeConfig cfg = P2PConfig(1);
  cfg.DynamicRoute.P2P.UseP2P = false;
  auto n = MakeNode(1, cfg);
  PeerPtr via = AddPeer(*n, 2);
  auto k = RandomKeyPair();
  // Ignoring the announcement is a success for the caller; the checks below show that neither a
  // peer nor the flag came of it.
  ASSERT_TRUE(
      n->ctl->process_BoardcastPeerMsg(via.get(), Announce(1, 3, k->second, "127.0.0.1:9")).ok());
  EXPECT_EQ(n->dev->PeerCount(), 1u);
  EXPECT_FALSE(EdgeControl::StateOf(via.get())->AskedForNeighbor.load());
}

TEST(LoopTest, NonPositiveIntervalsTurnLoopsOff) {
  struct Case {
    double check, announce, reset, graph_check;
    // The expected values follow the order offline_check, recalculate, announce, reset, not that
    // of the inputs: 2, 20, 0.01 and 5 become 2, 5, 20 and 0. NaN must turn a loop off as well,
    // while the huge 1e300 is kept unchanged.
    EdgeControl::Intervals want;
  } cases[] = {
      {-1, 0, -3, -2, {0, 0, 0, 0}},
      {2, 20, 0.01, 5, {2, 5, 20, 0}},  // a reset interval of 0.01 s or less is off
      {std::nan(""), 1e300, 600, 1, {0, 1, 1e300, 600}},
  };
  for (const Case& c : cases) {
    EdgeConfig cfg = P2PConfig(1);
    cfg.DynamicRoute.TimeoutCheckInterval = c.check;
    cfg.DynamicRoute.P2P.SendPeerInterval = c.announce;
    cfg.ResetEndPointInterval = c.reset;
    GraphRecalculateSetting gs;
    gs.TimeoutCheckInterval = c.graph_check;
    auto n = MakeNode(1, cfg, gs);
    AddPeer(*n, 2);  // the plane learns its device
    EdgeControl::Intervals iv = n->ctl->LoopIntervals();
    EXPECT_EQ(iv.offline_check, c.want.offline_check);
    EXPECT_EQ(iv.recalculate, c.want.recalculate);
    EXPECT_EQ(iv.announce, c.want.announce);
    EXPECT_EQ(iv.reset, c.want.reset);
  }
}

TEST(LoopTest, PeriodicJobsShareOneThreadAndRunWhenDue) {
  EdgeConfig cfg = P2PConfig(1);
  cfg.DynamicRoute.TimeoutCheckInterval = 0.2;
  cfg.DynamicRoute.P2P.SendPeerInterval = 0;  // off
  cfg.ResetEndPointInterval = 0;              // off
  auto n = MakeNode(1, cfg);
  AddPeer(*n, 2);
  SignalChan& ev = n->ctl->event_tryendpoint();
  // Empties the channel first, because a wake-up left over from the setup would hide whether the
  // jobs sent one.
  while (ev.TryWait()) {
  }
  n->ctl->RunPeriodicJobs();  // the first pass runs every job that is on
  EXPECT_TRUE(ev.TryWait());
  // Runs right after the first pass, so the 0.2 s job is not due and must send no second wake-up.
  n->ctl->RunPeriodicJobs();
  EXPECT_FALSE(ev.TryWait());
  const double wait = n->ctl->PeriodicJobsWait();
  // The wait is what remains of the 0.2 seconds after the first pass; the lower bound leaves 0.1 s
  // for a slow machine.
  EXPECT_GT(wait, 0.1);
  EXPECT_LE(wait, 0.2);
  // 250 ms is longer than the interval of 200 ms, so the job is due again.
  std::this_thread::sleep_for(250ms);
  n->ctl->RunPeriodicJobs();
  EXPECT_TRUE(ev.TryWait());
  // With every job off the thread still looks once a second.
  cfg.DynamicRoute.TimeoutCheckInterval = 0;
  auto m = MakeNode(1, cfg);
  AddPeer(*m, 2);
  EXPECT_EQ(m->ctl->PeriodicJobsWait(), 1.0);
}

TEST(EndpointTest, TrialKeepsTheConfiguredAddressForTheReset) {
  EdgeConfig cfg = P2PConfig(1);
  cfg.ResetEndPointInterval = 0.05;
  auto n = MakeNode(1, cfg);
  PeerPtr p = AddPeer(*n, 2);
  ASSERT_TRUE(p->SetEndpointFromConnURL("127.0.0.1:7001", true, false, 0, true).ok());
  ASSERT_TRUE(p->TryEndpointFromConnURL("127.0.0.1:7002", true, false, 0).ok());
  EXPECT_EQ(p->GetEndpointDstStr(), "127.0.0.1:7002");
  // A trial moves the endpoint in use but leaves the stored address alone, and that address is
  // what the reset goes back to.
  EXPECT_EQ(p->ConnURL(), "127.0.0.1:7001");
  EXPECT_TRUE(p->StaticConn());
  // While the trial is under way the reset leaves the peer where it is.
  ResetEndpointsOnce(*n->dev, [](Peer&) { return true; });
  EXPECT_EQ(p->GetEndpointDstStr(), "127.0.0.1:7002");
  // Without a predicate that reports a trial, the same call moves the peer back to its configured
  // address.
  ResetEndpointsOnce(*n->dev);
  EXPECT_EQ(p->GetEndpointDstStr(), "127.0.0.1:7001");
}

}  // namespace
}  // namespace bm
