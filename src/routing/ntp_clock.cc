/*
 * Maintains an offset added to system clock readings and refreshes it by querying NTP servers in
 * parallel. A pass takes the leading names of the stored ranking, queries each on its own thread,
 * re-sorts the table by round-trip time and publishes a trimmed mean of the best answers through
 * one atomic. Failures are stored as round-trip times of at least kForever, so one sort orders
 * answers and failures alike. InitNTP comes first: it seeds the table and sets the time from which
 * failures are measured.
 */
#include "routing/ntp_clock.h"

#include <algorithm>
#include <limits>

#include "common/logger.h"

namespace bm {

NtpClock::NtpClock(const NTPInfo& info, bool log_ntp, SntpQueryFn query)
    : info_(info), log_ntp_(log_ntp), query_(query ? std::move(query) : SntpQueryFn(SntpQuery)) {}

NtpClock::~NtpClock() { Stop(); }

void NtpClock::Stop() {
  // Null when InitNTP returned early or was told not to start the loop.
  if (loop_) loop_->Stop();
}

void NtpClock::InitNTP(bool start_loop) {
  // Set before the first query, because SyncTime ranks failures by the time elapsed since this
  // point.
  init_t_ = std::chrono::steady_clock::now();
  if (!info_.UseNTP) {
    if (log_ntp_) TopicPrintf("NTP: NTP sync disabled\n");
    return;
  }
  // No servers turns the clock off silently; it equals the system clock.
  use_ntp_ = !info_.Servers.empty();
  if (!use_ntp_) return;
  // The kForever placeholder keeps a server out of the average until it has answered.
  for (const auto& name : info_.Servers) servers_.Set(name, SntpResult{0, kForever});
  SyncTimeMultiple(-1);
  if (start_loop) RoutineSyncTime();
}

std::chrono::system_clock::time_point NtpClock::GetCurrentTime() const {
  auto now = std::chrono::system_clock::now();
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::nanoseconds(offset()));
}

Instant NtpClock::GetCurrentInstant() const {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return Instant::FromUnixNano(now + offset());
}

void NtpClock::RoutineSyncTime() {
  // A configured interval of 0 becomes one second, so the loop cannot spin.
  const double interval =
      DurationToSeconds(std::max(SecondsToDuration(info_.SyncTimeInterval), kMinSyncInterval));
  loop_ = PeriodicTask::Start("ntp", interval,
                              [this](const StopToken&) { SyncTimeMultiple(info_.MaxServerUse); });
}

std::vector<std::string> NtpClock::ServerOrder() const { return servers_.Keys(); }

void NtpClock::SyncTime(const std::string& url, Duration timeout) {
  if (log_ntp_) TopicPrintf("NTP: Starting syncing with NTP server :%s\n", url.c_str());
  Result<SntpResult> r = query_(url, timeout);
  SntpResult stored;
  if (r.ok()) {
    stored = *r;
    if (log_ntp_) {
      TopicPrintf("NTP:  NTP server :%s\tResult:%s RTT:%s\n", url.c_str(),
                  FormatDuration(stored.clock_offset).c_str(), FormatDuration(stored.rtt).c_str());
    }
  } else {
    if (log_ntp_) {
      TopicPrintf("NTP:  NTP server :%s\tFailed :%s\n", url.c_str(), r.status().message().c_str());
    }
    // Later failures rank behind earlier ones.
    auto since_init = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - init_t_)
                          .count();
    // A failure 5 s after init stores kForever + 5 s and so sorts behind one stored at 2 s.
    stored.rtt = kForever + since_init;
  }
  servers_.Set(url, stored);
}

void NtpClock::SyncTimeMultiple(int64_t count) {
  std::vector<std::string> names = ServerOrder();
  if (count < 0 || count > static_cast<int64_t>(names.size())) count = names.size();
  names.resize(count);

  const Duration timeout = SecondsToDuration(info_.NTPTimeout);
  std::vector<std::thread> tasks;
  tasks.reserve(names.size());
  for (const auto& name : names)
    tasks.emplace_back([this, name, timeout] { SyncTime(name, timeout); });
  // Every result must be stored before the sort below; this wait also keeps `this` valid for the
  // threads.
  for (auto& t : tasks) t.join();

  auto rtt = [](const std::any& v) {
    const SntpResult* r = std::any_cast<SntpResult>(&v);
    return r ? r->rtt : std::numeric_limits<Duration>::max();
  };
  servers_.Sort([&](const OrderedMap::Pair& a, const OrderedMap::Pair& b) {
    return rtt(a.value) < rtt(b.value);
  });
  // The top `count` of the new ranking, which may include a server not
  // queried this time whose stored answer beats a queried one.
  std::vector<Duration> offsets;
  std::vector<std::string> ranked = servers_.Keys();
  for (int64_t i = 0; i < count && i < static_cast<int64_t>(ranked.size()); i++) {
    SntpResult r;
    // Skips failed and never-answered servers, whose clock_offset is no measurement.
    if (servers_.GetAs(ranked[i], &r) && r.rtt < kForever) offsets.push_back(r.clock_offset);
  }
  if (log_ntp_) TopicPrintf("NTP: All done\n");
  std::optional<Duration> avg = AverageOffsets(std::move(offsets));
  if (!avg) {
    if (log_ntp_) {
      TopicPrintf("NTP: No server answered, offset stays %s\n", FormatDuration(offset()).c_str());
    }
    return;
  }
  if (log_ntp_) TopicPrintf("NTP: Arvage offset: %s\n", FormatDuration(*avg).c_str());
  // Relaxed order is enough since readers need only this value and no other data is published with
  // it.
  offset_.store(*avg, std::memory_order_relaxed);
}

std::optional<Duration> NtpClock::AverageOffsets(std::vector<Duration> offsets) {
  if (offsets.empty()) return std::nullopt;
  std::sort(offsets.begin(), offsets.end());
  size_t first = 0, last = offsets.size();
  // For -1, 2, 3 and 10 ms the range becomes [1, 3), giving (2 + 3) / 2 = 2.5 ms.
  if (offsets.size() >= 4) {
    first++;
    last--;
  }
  // Three offsets of INT64_MAX / 2 already exceed 64 bits when summed.
  __int128 sum = 0;
  for (size_t i = first; i < last; i++) sum += offsets[i];
  return static_cast<Duration>(sum / static_cast<__int128>(last - first));
}

}  // namespace bm
