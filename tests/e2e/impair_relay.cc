// impair_relay: a userspace UDP "wire" with loss, delay, jitter, reordering,
// duplication and header rewriting, for tests on a kernel without netem.
//
// It joins two UDP sockets, side A and side B.  Every datagram that arrives
// on A is sent out of B to B's peer, and every datagram that arrives on B is
// sent out of A to A's peer.  Configure the two nodes under test to talk to
// the relay's sockets instead of to each other:
//
//   node X  <-->  A=10.0.1.2:7001  [impair_relay]  B=10.0.2.2:7002  <-->  node Y
//
//   impair_relay --a 10.0.1.2:7001 --a-peer 10.0.1.1:3000
//                --b 10.0.2.2:7002 --b-peer 10.0.2.3:3000
//                --delay-ms 10 --jitter-ms 5 --loss 0.05 --dup 0.01
//                --control /tmp/x/relay.ctl
//
// X uses 10.0.1.2:7001 as Y's endpoint, Y uses 10.0.2.2:7002 as X's.  A peer
// given as "learn" (the default) is the last source seen on that side.  Run
// it inside a namespace with `ip netns exec`.  Options (all per direction
// alike; probabilities are fractions 0..1):
//   --delay-ms D --jitter-ms J   each datagram waits D ± J ms (uniform), so
//                                J > 0 reorders datagrams
//   --reorder P --reorder-ms R   with probability P a datagram waits R ms more
//   --loss P  --dup P            drop / send twice
//   --rewrite-kind F:T           byte 0 == F becomes T (transport messages)
//   --rewrite-ttl F:T            byte 1 == F becomes T for transport kinds
//   --seed N                     random seed (default 1)
// It prints "impair_relay ready" once both sockets are bound, and its
// counters ("stats a2b=... b2a=...") when it ends (SIGTERM/SIGINT).
//
// Run-time control: with --control PATH it listens on a Unix datagram
// socket.  Send it a line of "key=value" words using the option names
// without dashes (for example "delay-ms=50 loss=0.1"); it applies them and
// answers with its counters.  "stats" only answers.  The same program is
// the client:  impair_relay --send PATH "delay-ms=50".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

bool ParseAddr(const std::string& text, sockaddr_storage* out, socklen_t* len) {
  std::string host = text, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 2 > text.size()) return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  int p = atoi(port.c_str());
  if (p <= 0 || p > 65535) return false;
  memset(out, 0, sizeof(*out));
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(p);
    *len = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(p);
    *len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

struct Settings {
  double delay_ms = 0, jitter_ms = 0, reorder = 0, reorder_ms = 5, loss = 0, dup = 0;
  int kind_from = -1, kind_to = -1, ttl_from = -1, ttl_to = -1;
};

bool ParseFromTo(const std::string& v, int* from, int* to) {
  auto c = v.find(':');
  if (c == std::string::npos) return false;
  *from = atoi(v.substr(0, c).c_str());
  *to = atoi(v.substr(c + 1).c_str());
  return *from >= 0 && *from < 256 && *to >= 0 && *to < 256;
}

// Applies one "key=value" setting; false for an unknown key or bad value.
bool Apply(Settings* s, const std::string& key, const std::string& value) {
  char* end = nullptr;
  double d = strtod(value.c_str(), &end);
  bool num = end && *end == '\0' && !value.empty() && d == d && d >= 0;
  if (key == "delay-ms" && num) return s->delay_ms = d, true;
  if (key == "jitter-ms" && num) return s->jitter_ms = d, true;
  if (key == "reorder-ms" && num) return s->reorder_ms = d, true;
  if (key == "reorder" && num && d <= 1) return s->reorder = d, true;
  if (key == "loss" && num && d <= 1) return s->loss = d, true;
  if (key == "dup" && num && d <= 1) return s->dup = d, true;
  if (key == "rewrite-kind") return ParseFromTo(value, &s->kind_from, &s->kind_to);
  if (key == "rewrite-ttl") return ParseFromTo(value, &s->ttl_from, &s->ttl_to);
  return false;
}

struct Side {
  int fd = -1;
  sockaddr_storage peer{};
  socklen_t peer_len = 0;  // 0: not known yet
  bool learn = true;
};

struct Counters {
  uint64_t in = 0, out = 0, lost = 0, duplicated = 0, rewritten = 0, unroutable = 0;
};

struct Held {
  int64_t due;
  uint64_t seq;
  int to_side;  // 0: send out of A, 1: out of B
  std::string data;
  bool operator>(const Held& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

std::string StatsText(const Counters c[2]) {
  std::ostringstream o;
  const char* names[2] = {"a2b", "b2a"};
  o << "stats";
  for (int i = 0; i < 2; ++i)
    o << " " << names[i] << "_in=" << c[i].in << " " << names[i] << "_out=" << c[i].out << " "
      << names[i] << "_lost=" << c[i].lost << " " << names[i] << "_dup=" << c[i].duplicated << " "
      << names[i] << "_rewritten=" << c[i].rewritten << " " << names[i]
      << "_unroutable=" << c[i].unroutable;
  return o.str();
}

int BindUdp(const std::string& text) {
  sockaddr_storage a;
  socklen_t len;
  if (!ParseAddr(text, &a, &len)) return -1;
  int fd = socket(a.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  int buf = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof(buf));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof(buf));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int SendControl(const std::string& path, const std::string& line) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un me{}, to{};
  me.sun_family = to.sun_family = AF_UNIX;
  // The reply address is a file beside the control socket: abstract names
  // do not cross network namespaces, and the relay usually runs in another.
  std::string mine = path + ".client." + std::to_string(getpid());
  if (fd < 0 || mine.size() >= sizeof(me.sun_path)) return 2;
  memcpy(me.sun_path, mine.data(), mine.size());
  unlink(mine.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof(me)) != 0) return 2;
  struct Unlink {
    std::string p;
    ~Unlink() { unlink(p.c_str()); }
  } cleanup{mine};
  if (path.size() >= sizeof(to.sun_path)) return 2;
  memcpy(to.sun_path, path.data(), path.size());
  if (sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
    perror("impair_relay: send");
    return 1;
  }
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 3000) != 1) {
    fprintf(stderr, "impair_relay: no answer\n");
    return 1;
  }
  char buf[2048];
  ssize_t n = recv(fd, buf, sizeof(buf), 0);
  if (n < 0) return 1;
  fwrite(buf, 1, n, stdout);
  fputc('\n', stdout);
  return strncmp(buf, "error", 5) == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string a_addr, b_addr, a_peer = "learn", b_peer = "learn", control;
  Settings s;
  unsigned seed = 1;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--send" && i + 2 < argc) return SendControl(argv[i + 1], argv[i + 2]);
    if (i + 1 >= argc || k.rfind("--", 0) != 0) {
      fprintf(stderr, "impair_relay: bad argument %s (see the header of impair_relay.cc)\n",
              k.c_str());
      return 2;
    }
    std::string v = argv[++i];
    std::string key = k.substr(2);
    if (key == "a")
      a_addr = v;
    else if (key == "b")
      b_addr = v;
    else if (key == "a-peer")
      a_peer = v;
    else if (key == "b-peer")
      b_peer = v;
    else if (key == "control")
      control = v;
    else if (key == "seed")
      seed = static_cast<unsigned>(strtoul(v.c_str(), nullptr, 10));
    else if (!Apply(&s, key, v)) {
      fprintf(stderr, "impair_relay: bad option --%s %s\n", key.c_str(), v.c_str());
      return 2;
    }
  }
  if (a_addr.empty() || b_addr.empty()) {
    fprintf(stderr, "impair_relay: --a and --b are required\n");
    return 2;
  }
  Side side[2];
  side[0].fd = BindUdp(a_addr);
  side[1].fd = BindUdp(b_addr);
  if (side[0].fd < 0 || side[1].fd < 0) {
    perror("impair_relay: bind");
    return 1;
  }
  const std::string* peers[2] = {&a_peer, &b_peer};
  for (int i = 0; i < 2; ++i) {
    if (*peers[i] == "learn") continue;
    side[i].learn = false;
    if (!ParseAddr(*peers[i], &side[i].peer, &side[i].peer_len)) {
      fprintf(stderr, "impair_relay: bad peer %s\n", peers[i]->c_str());
      return 2;
    }
  }
  int ctl = -1;
  if (!control.empty()) {
    ctl = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    if (control.size() >= sizeof(u.sun_path)) return 2;
    memcpy(u.sun_path, control.data(), control.size());
    unlink(control.c_str());
    if (ctl < 0 || bind(ctl, reinterpret_cast<sockaddr*>(&u), sizeof(u)) != 0) {
      perror("impair_relay: control socket");
      return 1;
    }
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  printf("impair_relay ready\n");
  fflush(stdout);

  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held;
  Counters count[2];  // [0]: A -> B, [1]: B -> A
  uint64_t seq = 0;
  std::vector<char> buf(65536);

  auto send_out = [&](int to, const std::string& data) {
    Side& o = side[to];
    Counters& c = count[1 - to];
    if (o.peer_len == 0) {
      ++c.unroutable;
      return;
    }
    if (sendto(o.fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&o.peer),
               o.peer_len) >= 0)
      ++c.out;
  };

  while (!g_stop) {
    int64_t now = NowNs();
    while (!held.empty() && held.top().due <= now) {
      send_out(held.top().to_side, held.top().data);
      held.pop();
    }
    // Wake for the next due datagram, and at least once a second to see
    // a stop signal.
    int timeout = 1000;
    if (!held.empty())
      timeout =
          static_cast<int>(std::min<int64_t>(1000, (held.top().due - now + 999999) / 1000000));
    pollfd p[3] = {{side[0].fd, POLLIN, 0}, {side[1].fd, POLLIN, 0}, {ctl, POLLIN, 0}};
    int r = poll(p, ctl >= 0 ? 3 : 2, timeout);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (ctl >= 0 && (p[2].revents & POLLIN)) {
      sockaddr_un from{};
      socklen_t flen = sizeof(from);
      ssize_t n =
          recvfrom(ctl, buf.data(), buf.size() - 1, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n >= 0) {
        std::istringstream in(std::string(buf.data(), n));
        std::string word, answer;
        Settings next = s;
        bool ok = true;
        while (in >> word) {
          if (word == "stats") continue;
          auto eq = word.find('=');
          if (eq == std::string::npos || !Apply(&next, word.substr(0, eq), word.substr(eq + 1))) {
            ok = false;
            answer = "error: bad setting " + word;
            break;
          }
        }
        if (ok) {
          s = next;
          answer = StatsText(count);
        }
        sendto(ctl, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      // Drain a batch so one busy side cannot starve the timers for long.
      for (int k = 0; k < 256; ++k) {
        sockaddr_storage from;
        socklen_t flen = sizeof(from);
        ssize_t n = recvfrom(side[i].fd, buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) break;
        if (side[i].learn) {
          side[i].peer = from;
          side[i].peer_len = flen;
        }
        Counters& c = count[i];
        ++c.in;
        std::string data(buf.data(), n);
        bool transport = n >= 2 && static_cast<uint8_t>(data[0]) >= 3;
        bool changed = false;
        if (s.kind_from >= 0 && n >= 1 && static_cast<uint8_t>(data[0]) == s.kind_from) {
          data[0] = static_cast<char>(s.kind_to);
          changed = true;
        }
        if (s.ttl_from >= 0 && transport && static_cast<uint8_t>(data[1]) == s.ttl_from) {
          data[1] = static_cast<char>(s.ttl_to);
          changed = true;
        }
        if (changed) ++c.rewritten;
        if (s.loss > 0 && uni(rng) < s.loss) {
          ++c.lost;
          continue;
        }
        int copies = 1;
        if (s.dup > 0 && uni(rng) < s.dup) {
          ++copies;
          ++c.duplicated;
        }
        for (int j = 0; j < copies; ++j) {
          double ms = s.delay_ms;
          if (s.jitter_ms > 0) ms += (uni(rng) * 2 - 1) * s.jitter_ms;
          if (s.reorder > 0 && uni(rng) < s.reorder) ms += s.reorder_ms;
          if (ms <= 0 && held.empty()) {
            send_out(1 - i, data);
            continue;
          }
          held.push(Held{NowNs() + static_cast<int64_t>(ms * 1e6), seq++, 1 - i, data});
        }
      }
    }
  }
  printf("%s\n", StatsText(count).c_str());
  fflush(stdout);
  if (!control.empty()) unlink(control.c_str());
  return 0;
}
