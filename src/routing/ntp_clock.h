// The NTP-corrected clock of an edge: the system clock plus an offset
// averaged over several NTP servers.
//
// InitNTP queries every configured server once (synchronously), then a
// background loop re-queries the MaxServerUse servers with the best stored
// round-trip times every SyncTimeInterval seconds.  After each pass the
// servers are ranked by round-trip time (failed servers last, later failures
// behind earlier ones) and the offsets of the top MaxServerUse answering
// servers are averaged with the smallest and largest dropped when there are
// four or more.  When no server answers the previous offset stays.
//
// Thread safety: GetCurrentTime/offset are lock-free (one atomic); the
// server ranking is an OrderedMap (name -> last SntpResult) with its own
// lock (leaf).  The destructor stops the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/gotime.h"
#include "common/ordered_map.h"
#include "common/periodic_task.h"
#include "routing/sntp.h"

namespace bm {

// How one server is queried; tests substitute a fake.
using SntpQueryFn = std::function<Result<SntpResult>(const std::string& server, Duration timeout)>;

class NtpClock {
 public:
  // Round-trip time of a server that has not answered: 99999 hours.
  static constexpr Duration kForever = 99999 * kHour;
  // Shortest pause between periodic passes, whatever the configuration says.
  static constexpr Duration kMinSyncInterval = kSecond;

  // `query` defaults to SntpQuery.
  NtpClock(const NTPInfo& info, bool log_ntp, SntpQueryFn query = nullptr);
  ~NtpClock();

  NtpClock(const NtpClock&) = delete;
  NtpClock& operator=(const NtpClock&) = delete;

  // First pass over every server, then starts the periodic loop (unless
  // `start_loop` is false).  With UseNTP off or no servers, only logs that
  // sync is disabled.
  void InitNTP(bool start_loop = true);
  // Stops the periodic loop (idempotent; also done by the destructor).
  void Stop();

  // System clock plus the current offset.
  std::chrono::system_clock::time_point GetCurrentTime() const;
  // The same as an Instant in the local zone.
  Instant GetCurrentInstant() const;
  Duration offset() const { return offset_.load(std::memory_order_relaxed); }
  bool enabled() const { return use_ntp_; }

  // One pass over the first `count` servers of the ranking (all when
  // negative); updates the offset when any of them has an answer.
  void SyncTimeMultiple(int64_t count);
  // One query; stores the answer (or a failure) under `url`.
  void SyncTime(const std::string& url, Duration timeout);

  // Server names in the current ranking.
  std::vector<std::string> ServerOrder() const;

  // The averaging rule: sort, drop both extremes when there are four or
  // more, then the mean truncated toward zero.  nullopt for no offsets.
  static std::optional<Duration> AverageOffsets(std::vector<Duration> offsets);

 private:
  void RoutineSyncTime();

  const NTPInfo info_;
  const bool log_ntp_;
  const SntpQueryFn query_;
  bool use_ntp_ = false;
  std::chrono::steady_clock::time_point init_t_;
  std::atomic<Duration> offset_{0};

  // Server name -> its last SntpResult (rtt kForever or more when it has
  // not answered), in ranking order.
  OrderedMap servers_;

  std::unique_ptr<PeriodicTask> loop_;  // set once by InitNTP
};

}  // namespace bm
