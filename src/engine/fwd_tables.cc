#include "engine/fwd_tables.h"

#include <algorithm>

#include "engine/dup_cache.h"
#include "engine/l2fib.h"

namespace bm {

L2FIBExpiryPlan PlanL2FIBExpiry(double configured_seconds) {
  L2FIBExpiryPlan p{};
  double t = configured_seconds;
  // NaN fails both comparisons and lands here too.
  if (!(t > 0.01 && t <= 1e300)) {
    t = L2FIBDefaultTimeoutSec;
    p.substituted = true;
  }
  t = std::min(t, L2FIBMaxTimeoutSec);
  p.timeout = std::chrono::nanoseconds(static_cast<int64_t>(t * 1e9));
  p.period = std::min<std::chrono::nanoseconds>(p.timeout, std::chrono::seconds(60));
  return p;
}

struct FwdTables::Impl {
  Impl(std::chrono::nanoseconds t, const Clock& clock) : fib(clock), dup(t, clock) {}
  L2FIB fib;
  DupCache dup;
};

FwdTables::FwdTables(std::chrono::nanoseconds dup_timeout, const Clock& clock)
    : impl_(std::make_unique<Impl>(dup_timeout, clock)) {}
FwdTables::~FwdTables() = default;

Vertex FwdTables::Destination(const uint8_t* dst_mac) const {
  return impl_->fib.Destination(dst_mac);
}

std::optional<Vertex> FwdTables::Lookup(const uint8_t* mac) const {
  return impl_->fib.Lookup(MacKeyFromBytes(mac));
}

FwdTables::Learned FwdTables::Learn(const uint8_t* mac, Vertex id) {
  switch (impl_->fib.Learn(MacKeyFromBytes(mac), id)) {
    case L2FIB::LearnResult::kAdded:
      return Learned::kAdded;
    case L2FIB::LearnResult::kUpdated:
      return Learned::kUpdated;
    case L2FIB::LearnResult::kRefused:
      return Learned::kRefused;
    default:
      return Learned::kRefreshed;
  }
}

size_t FwdTables::Expire(std::chrono::nanoseconds timeout,
                         const std::function<void(const std::string&, Vertex)>& on_delete) {
  return impl_->fib.Expire(timeout, [&](MacKey k, Vertex v) {
    if (on_delete) on_delete(MacKeyToString(k), v);
  });
}

size_t FwdTables::Size() const { return impl_->fib.Size(); }

bool FwdTables::CheckNoDup(Vertex src, uint8_t kind, const uint8_t* body, size_t len) {
  return impl_->dup.CheckNoDup(src, kind, body, len);
}

std::string MacText(const uint8_t* mac) { return MacKeyToString(MacKeyFromBytes(mac)); }

}  // namespace bm
