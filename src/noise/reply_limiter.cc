#include "noise/reply_limiter.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/random.h"

namespace bm {

namespace {

constexpr int64_t kSecond = 1000000000;

uint64_t RandomKey() {
  uint64_t k = 0;
  RandomFill(reinterpret_cast<uint8_t*>(&k), sizeof(k));
  return k;
}

// Credit of a bucket refilled up to `now`, at most `cap`.  A bucket seen
// for the first time starts full; a time before its last use adds nothing.
int64_t Refilled(int64_t last, int64_t credit, bool used, int64_t now, int64_t cap) {
  if (!used) return cap;
  if (now <= last) return credit;
  const int64_t c = credit + (now - last);
  return c > cap || c < 0 ? cap : c;
}

}  // namespace

CookieReplyLimiter::CookieReplyLimiter(const Clock& clock)
    : CookieReplyLimiter(clock, RandomKey()) {}

CookieReplyLimiter::CookieReplyLimiter(const Clock& clock, uint64_t hash_key)
    : clock_(clock), hash_key_(hash_key) {}

int64_t CookieReplyLimiter::Now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
      .count();
}

size_t CookieReplyLimiter::SlotOf(const uint8_t* ip, size_t len) const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  uint64_t prefix = 0;
  if (len == 16 && std::memcmp(ip, kMapped, sizeof(kMapped)) == 0) {
    ip += 12;
    len = 4;
  }
  if (len == 4) {
    // /24, tagged so that it never equals an IPv6 /64.
    prefix = (uint64_t{1} << 63) | uint64_t{ip[0]} << 16 | uint64_t{ip[1]} << 8 | ip[2];
  } else {
    for (int i = 0; i < 8; i++) prefix = prefix << 8 | ip[i];
  }
  // The splitmix64 finaliser over prefix ^ key: which prefixes share a
  // bucket depends on the node's random key.
  uint64_t x = prefix ^ hash_key_;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return static_cast<size_t>(x % kSlots);
}

bool CookieReplyLimiter::Allow(const uint8_t* ip, size_t len) {
  if (ip == nullptr || (len != 4 && len != 16)) return false;
  const size_t slot = SlotOf(ip, len);
  constexpr int64_t kPrefixInterval = kSecond / kPerPrefixPerSecond;
  constexpr int64_t kGlobalInterval = kSecond / kGlobalPerSecond;
  MutexLock l(&mu_);
  // Read under the lock: a time taken before it could be older than the
  // one another thread has just stored.
  const int64_t now = Now();
  Bucket& p = slots_[slot];
  int64_t pc = Refilled(p.last, p.credit, p.used, now, kPrefixInterval * kPerPrefixBurst);
  int64_t gc =
      Refilled(global_.last, global_.credit, global_.used, now, kGlobalInterval * kGlobalBurst);
  // A reply takes a token from both buckets; a refused one takes none, so
  // a prefix over its rate never drains the node's bucket.
  const bool ok = pc >= kPrefixInterval && gc >= kGlobalInterval;
  if (ok) {
    pc -= kPrefixInterval;
    gc -= kGlobalInterval;
  }
  p = Bucket{std::max(now, p.last), pc, true};
  global_ = Bucket{std::max(now, global_.last), gc, true};
  return ok;
}

}  // namespace bm
