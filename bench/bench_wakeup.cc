// What one hand-off between two threads costs on this machine: the floor
// under the latency a packet pays at every stage that has to wake a thread.
//
//   BM_WakeRoundTrip/<how>/<gap_us>
//     Two threads pass a token back and forth: each round trip is two
//     hand-offs.  `how` is the waiting side:
//       0  sleeps in poll() on an eventfd (as the bind's receivers and the
//          interface reader do)
//       1  sleeps on a futex through a condition variable (as the queues
//          and the helper pool do)
//       2  spins on an atomic (no sleep: the floor without any wake-up)
//     `gap_us` is a pause before each round trip in which both threads
//     sleep, so that the processors may drop into their idle state (a
//     halted virtual CPU must be woken by the host); 0 measures threads
//     that were just running.
//     The two threads are pinned to different processors (0 and 1, or the
//     first two the process may use) unless BM_WAKE_SAME_CPU is set, which
//     pins both to one processor.
//   BM_UdpRoundTrip/<spin>/<gap_us>
//     The same through two loopback UDP sockets, as a datagram between two
//     nodes' threads: spin 0 sleeps in poll(), 1 polls without sleeping.
//
// Reported: real time per round trip (the gap excluded), so the cost of one
// hand-off is about half of it.  Run with --benchmark_repetitions=5 and read
// medians; other load on the machine moves the figures a lot.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The processors the process may use, as it started (the benchmark pins its
// main thread).
const cpu_set_t& StartCpus() {
  static const cpu_set_t set = [] {
    cpu_set_t s;
    CPU_ZERO(&s);
    if (sched_getaffinity(0, sizeof(s), &s) != 0) CPU_SET(0, &s);
    return s;
  }();
  return set;
}
[[maybe_unused]] const bool kStartCpusTaken = (StartCpus(), true);

// The processors the two threads run on.
void PickCpus(int* a, int* b) {
  const cpu_set_t& set = StartCpus();
  *a = *b = -1;
  for (int i = 0; i < CPU_SETSIZE; i++) {
    if (!CPU_ISSET(i, &set)) continue;
    if (*a < 0) {
      *a = i;
    } else if (*b < 0) {
      *b = i;
      break;
    }
  }
  if (std::getenv("BM_WAKE_SAME_CPU") != nullptr || *b < 0) *b = *a;
}

void Pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Gives the calling thread back every processor it started with.
void Unpin() { (void)pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &StartCpus()); }

// One direction of the token.
class Channel {
 public:
  explicit Channel(int how) : how_(how), fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Channel() {
    if (fd_ >= 0) close(fd_);
  }
  void Post() {
    if (how_ == 0) {
      uint64_t one = 1;
      (void)!write(fd_, &one, sizeof(one));
    } else if (how_ == 1) {
      {
        std::lock_guard<std::mutex> l(mu_);
        flag_ = true;
      }
      cv_.notify_one();
    } else {
      spin_.store(true, std::memory_order_release);
    }
  }
  void Take() {
    if (how_ == 0) {
      uint64_t v;
      while (read(fd_, &v, sizeof(v)) != sizeof(v)) {
        pollfd p{fd_, POLLIN, 0};
        (void)poll(&p, 1, -1);
      }
    } else if (how_ == 1) {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return flag_; });
      flag_ = false;
    } else {
      while (!spin_.exchange(false, std::memory_order_acquire)) {
      }
    }
  }

 private:
  const int how_;
  const int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool flag_ = false;
  std::atomic<bool> spin_{false};
};

void BM_WakeRoundTrip(benchmark::State& state) {
  const int how = static_cast<int>(state.range(0));
  const auto gap = std::chrono::microseconds(state.range(1));
  int cpu_a, cpu_b;
  PickCpus(&cpu_a, &cpu_b);
  if (how == 2 && cpu_a == cpu_b) {
    state.SkipWithError("spinning needs two processors");
    return;
  }
  Channel there(how), back(how);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    Pin(cpu_b);
    for (;;) {
      there.Take();
      if (stop.load()) return;
      back.Post();
    }
  });
  Pin(cpu_a);
  for (auto _ : state) {
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
    const auto t0 = Clock::now();
    there.Post();
    back.Take();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  stop.store(true);
  there.Post();
  echo.join();
  Unpin();
}
// A fixed count for the runs with a gap: each round trip waits 2 ms first.
BENCHMARK(BM_WakeRoundTrip)
    ->ArgNames({"how", "gap_us"})
    ->ArgsProduct({{0, 1, 2}, {0}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WakeRoundTrip)
    ->ArgNames({"how", "gap_us"})
    ->ArgsProduct({{0, 1, 2}, {2000}})
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A UDP socket on loopback with a free port.
int UdpSocket(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

// Receives one datagram on `fd`, sleeping in poll() unless `spin`; false
// once `stop` is set.
bool RecvOne(int fd, bool spin, const std::atomic<bool>& stop) {
  char buf[256];
  for (;;) {
    if (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) >= 0) return true;
    if (stop.load()) return false;
    if (!spin) {
      pollfd p{fd, POLLIN, 0};
      (void)poll(&p, 1, 100);
    }
  }
}

void BM_UdpRoundTrip(benchmark::State& state) {
  const bool spin = state.range(0) != 0;
  const auto gap = std::chrono::microseconds(state.range(1));
  int cpu_a, cpu_b;
  PickCpus(&cpu_a, &cpu_b);
  uint16_t port_a = 0, port_b = 0;
  const int fa = UdpSocket(&port_a), fb = UdpSocket(&port_b);
  if (fa < 0 || fb < 0 || (spin && cpu_a == cpu_b)) {
    state.SkipWithError(fa < 0 || fb < 0 ? "no loopback UDP" : "spinning needs two processors");
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return;
  }
  auto to = [](uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
  };
  const sockaddr_in addr_a = to(port_a), addr_b = to(port_b);
  const std::vector<char> payload(128, 'x');
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    Pin(cpu_b);
    while (RecvOne(fb, spin, stop)) {
      (void)sendto(fb, payload.data(), payload.size(), 0,
                   reinterpret_cast<const sockaddr*>(&addr_a), sizeof(addr_a));
    }
  });
  Pin(cpu_a);
  for (auto _ : state) {
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
    const auto t0 = Clock::now();
    (void)sendto(fa, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&addr_b),
                 sizeof(addr_b));
    RecvOne(fa, spin, stop);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  stop.store(true);
  echo.join();
  Unpin();
  close(fa);
  close(fb);
}
BENCHMARK(BM_UdpRoundTrip)
    ->ArgNames({"spin", "gap_us"})
    ->ArgsProduct({{0, 1}, {0}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UdpRoundTrip)
    ->ArgNames({"spin", "gap_us"})
    ->ArgsProduct({{0, 1}, {2000}})
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
