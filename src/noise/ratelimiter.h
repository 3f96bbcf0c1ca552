// Per-source-address rate limit for handshake messages under load.
//
// A token bucket per IPv4 address and per IPv6 /64 prefix: 20 messages per
// second, bursts of 5.  A new
// address starts with credit for 4 more after its first message.  Entries
// idle for more than a second are removed by a cleanup thread that ticks
// once a second while any entry exists and sleeps otherwise.  Time is read
// from a Clock (tests drive the buckets and the cleanup with a FakeClock).
//
// Locking: `mu_` over the tables (lookups shared, insertions and the
// cleanup pass exclusive), then each entry's own lock.  Leaf locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>

#include "common/clock.h"
#include "common/mutex.h"

namespace bm {

class Ratelimiter {
 public:
  static constexpr int64_t kPacketsPerSecond = 20;
  static constexpr int64_t kPacketsBurstable = 5;
  static constexpr int64_t kPacketCost = 1000000000 / kPacketsPerSecond;  // 50 ms
  static constexpr int64_t kMaxTokens = kPacketCost * kPacketsBurstable;
  static constexpr int64_t kIdleTimeout = 1000000000;  // 1 s

  // `clock` must outlive the limiter.
  explicit Ratelimiter(const Clock& clock = Clock::Real()) : clock_(clock) {}
  ~Ratelimiter() { Close(); }
  Ratelimiter(const Ratelimiter&) = delete;
  Ratelimiter& operator=(const Ratelimiter&) = delete;

  // Empties the tables and (re)starts the cleanup thread.
  void Init();
  // Stops the cleanup thread; Allow keeps working but nothing is removed.
  void Close();

  // `ip` is a 4-byte IPv4 address or a 16-byte IPv6 address (an IPv4-mapped
  // one counts as IPv4; others count by their first 64 bits).  Other
  // lengths are refused.
  bool Allow(const uint8_t* ip, size_t len);

  // One cleanup pass: removes entries idle for more than a second; returns
  // whether both tables are empty.  Run by the cleanup thread; exposed for
  // tests.
  bool Cleanup();

  size_t Size();

 private:
  struct Entry {
    Entry(int64_t now, int64_t credit) : lastTime(now), tokens(credit) {}
    Mutex mu;
    int64_t lastTime GUARDED_BY(mu);
    int64_t tokens GUARDED_BY(mu);
  };
  using V6 = std::array<uint8_t, 16>;

  // Nanoseconds on the clock's scale.
  int64_t Now() const;
  bool AllowEntry(Entry* e, int64_t now);
  void Routine();
  void Wake();

  const Clock& clock_;
  RWMutex mu_;
  std::unordered_map<uint32_t, std::unique_ptr<Entry>> tableIPv4_ GUARDED_BY(mu_);
  std::map<V6, std::unique_ptr<Entry>> tableIPv6_ GUARDED_BY(mu_);

  // The cleanup thread and its wake-up signal.  cvmu_ is never held with
  // mu_ or an entry's lock.
  Mutex cvmu_;
  CondVar cv_;
  bool stop_ GUARDED_BY(cvmu_) = false;
  bool wake_ GUARDED_BY(cvmu_) = false;
  std::thread thread_;  // touched only by Init/Close
};

}  // namespace bm
