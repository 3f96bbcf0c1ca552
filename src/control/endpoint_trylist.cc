/*
 * Keeps two maps of candidate addresses for one peer, both keyed by URL, and picks the next one to
 * try by smallest lastTry. The two update methods resolve names before taking the lock and then
 * store items; GetNextTry stamps the item it picks with the current time, which sends it to the
 * back and so rotates through the candidates. The same call sets firstTry once and extends
 * trial_until_, which is all that InTrial reads.
 */
#include "control/endpoint_trylist.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "common/clock.h"
#include "common/gotime.h"
#include "common/topic_log.h"

namespace bm {

namespace {

// Added to the monotonic clock so that real instants always lie after the
// synthetic ones of fresh candidates (at most about 10^17 ns).
constexpr TryTime kEpochShift = 1'000'000'000'000'000'000;
// Priorities are clamped to this many seconds either way.
constexpr double kMaxPriority = 1e8;
// The priority bonus of an endpoint in the preferred address family.
constexpr double AfPerferVal = 10000;

TryTime MonotonicNow() { return kEpochShift + MonoNanos(); }

}  // namespace

endpoint_trylist::endpoint_trylist(Vertex peer_id, double timeout_s, EnabledAf af,
                                   const LoggerInfo& log, Resolver resolver, Clock clock)
    : peer_id_(peer_id),
      timeout_(SecondsToDuration(timeout_s)),
      af_(af),
      log_(log),
      resolver_(resolver ? std::move(resolver) : Resolver(net::LookupIP)),
      clock_(clock ? std::move(clock) : Clock(MonotonicNow)) {}

void endpoint_trylist::UpdateSuper(const API_connurl& urls, bool UseLocalIP, int64_t AfPrefer) {
  const std::string id = VertexToString(peer_id_);
  if (urls.IsEmpty())
    BM_LOG_INTERNAL(log_, "Internal: Peer %s : Reset trylist(super) nil\n", id.c_str());
  // Resolve first, without the lock.
  struct Resolved {
    std::string url;
    double priority;
  };
  std::vector<Resolved> ok;
  for (const auto& [url, prio] : urls.GetList(UseLocalIP)) {
    if (url.empty()) continue;
    Result<net::LookupResult> r = resolver_(url, af_, static_cast<int>(AfPrefer));
    if (!r.ok()) {
      BM_LOG_INTERNAL(log_, "Internal: Peer %s : Update trylist(super) %s error: %s\n", id.c_str(),
                      url.c_str(), r.status().message().c_str());
      continue;
    }
    // NaN and both infinities become the largest value, so such an entry sorts last. The clamp
    // also keeps the synthetic instants below far from real clock readings.
    double p = std::isfinite(prio) ? std::clamp(prio, -kMaxPriority, kMaxPriority) : kMaxPriority;
    if ((AfPrefer == 4 && r->network == "udp4") || (AfPrefer == 6 && r->network == "udp6")) {
      p -= AfPerferVal;
    }
    ok.push_back({url, p});
  }
  WriterLock l(&mu_);
  std::map<std::string, endpoint_tryitem> fresh;
  for (const Resolved& r : ok) {
    auto it = trymap_super_.find(r.url);
    if (it != trymap_super_.end()) {
      BM_LOG_INTERNAL(log_, "Internal: Peer %s : Update trylist(super) %s\n", id.c_str(),
                      r.url.c_str());
      // Copying the old item keeps lastTry and firstTry, so a repeated list neither restarts the
      // first-try window nor moves the candidate forward.
      fresh[r.url] = it->second;
    } else {
      BM_LOG_INTERNAL(log_, "Internal: Peer %s : New trylist(super) %s\n", id.c_str(),
                      r.url.c_str());
      endpoint_tryitem item;
      item.URL = r.url;
      // Smaller means earlier: priority 50 gives 10050 s, or 50 s in the preferred family after
      // the 10000 bonus. Both lie before any time the default clock returns, so fresh entries
      // precede tried ones.
      item.lastTry = SecondsToDuration(10000 + r.priority);
      fresh[r.url] = item;
    }
  }
  // Candidates absent from the new list, or whose name failed to resolve this time, disappear here
  // together with their times.
  trymap_super_.swap(fresh);
}

void endpoint_trylist::UpdateP2P(const std::string& url) {
  if (!resolver_(url, af_, 0).ok()) return;
  WriterLock l(&mu_);
  if (trymap_p2p_.count(url)) return;
  if (trymap_p2p_.size() >= MaxP2PCandidates) {
    BM_LOG_INTERNAL(log_, "Internal: Peer %s : trylist(p2p) full, ignored %s\n",
                    VertexToString(peer_id_).c_str(), url.c_str());
    return;
  }
  endpoint_tryitem item;
  item.URL = url;
  // Stamped with the current time, it queues behind candidates last tried earlier. firstTry stays
  // 0, so it cannot expire before it has been chosen once.
  item.lastTry = clock_();
  trymap_p2p_[url] = item;
  BM_LOG_INTERNAL(log_, "Internal: Peer %s : Add trylist(p2p) %s\n",
                  VertexToString(peer_id_).c_str(), url.c_str());
}

void endpoint_trylist::Delete(const std::string& url) {
  WriterLock l(&mu_);
  trymap_super_.erase(url);
  trymap_p2p_.erase(url);
}

endpoint_trylist::NextTry endpoint_trylist::GetNextTry() {
  const TryTime now = clock_();
  WriterLock l(&mu_);
  endpoint_tryitem* best = nullptr;
  // An expired P2P candidate takes part in this one scan, so it is kept
  // aside until the scan is over.
  endpoint_tryitem expired_best;
  bool best_expired = false;
  for (auto& [url, item] : trymap_super_) {
    if (best == nullptr || item.lastTry < best->lastTry) best = &item;
  }
  for (auto it = trymap_p2p_.begin(); it != trymap_p2p_.end();) {
    endpoint_tryitem& item = it->second;
    // Exactly one of best and best_expired is set once something was found, so best is not
    // dereferenced while null. On a tie the earlier find stays, which favours super-node entries.
    const bool earlier = (best == nullptr && !best_expired) ||
                         item.lastTry < (best_expired ? expired_best.lastTry : best->lastTry);
    const bool expired = item.firstTry != 0 && now - item.firstTry > timeout_;
    if (expired) {
      BM_LOG_INTERNAL(log_, "Internal: Peer %s : Delete trylist(p2p) %s\n",
                      VertexToString(peer_id_).c_str(), item.URL.c_str());
      if (earlier) {
        // Copied because the erase below destroys the item.
        expired_best = item;
        best_expired = true;
        best = nullptr;
      }
      it = trymap_p2p_.erase(it);
      continue;
    }
    if (earlier) {
      best = &item;
      best_expired = false;
    }
    ++it;
  }
  endpoint_tryitem* chosen = best_expired ? &expired_best : best;
  if (chosen == nullptr) return {};
  chosen->lastTry = now;
  if (chosen->firstTry == 0) chosen->firstTry = now;
  const bool first = now <= chosen->firstTry + timeout_;
  // The maximum stops an older candidate from shortening the window: with a 70 s timeout, first
  // tries at 100 and 130 give 200, and choosing the first again at 150 leaves it at 200.
  if (first) trial_until_ = std::max(trial_until_, chosen->firstTry + timeout_);
  return {first, chosen->URL};
}

bool endpoint_trylist::InTrial() const {
  const TryTime now = clock_();
  ReaderLock l(&mu_);
  return trial_until_ != 0 && now <= trial_until_;
}

size_t endpoint_trylist::SuperCount() const {
  ReaderLock l(&mu_);
  return trymap_super_.size();
}

size_t endpoint_trylist::P2PCount() const {
  ReaderLock l(&mu_);
  return trymap_p2p_.size();
}

}  // namespace bm
