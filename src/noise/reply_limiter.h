// A cap on the cookie replies a node sends while under handshake load.
//
// Under load every handshake message without a valid MAC2 is answered with
// a cookie reply.  The sources of a flood are spoofed, so without a cap the
// node sends one datagram for every one it receives, to addresses that
// never asked: work for the node and traffic toward bystanders.  Two token
// buckets decide whether a reply is sent:
//   - one per source prefix (IPv4 /24, IPv6 /64; an IPv4-mapped address
//     counts as IPv4): kPerPrefixPerSecond, bursts of kPerPrefixBurst;
//   - one for the node: kGlobalPerSecond, bursts of kGlobalBurst.
// A reply needs a token from both.  Prefixes share a fixed table of kSlots
// buckets indexed by a keyed hash, so memory stays fixed whatever the
// sources; prefixes that share a bucket share its rate (stricter, never
// looser).  A peer that gets no reply retries its handshake as usual, and
// once it holds a cookie it needs no more replies for two minutes.
//
// Thread safety: Allow may be called from any thread; one mutex (a leaf)
// guards the buckets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/clock.h"
#include "common/mutex.h"

namespace bm {

class CookieReplyLimiter {
 public:
  static constexpr int64_t kPerPrefixPerSecond = 20;
  static constexpr int64_t kPerPrefixBurst = 20;
  static constexpr int64_t kGlobalPerSecond = 2000;
  static constexpr int64_t kGlobalBurst = 2000;
  static constexpr size_t kSlots = 4096;

  // `clock` (which must outlive the limiter) defaults to the real one;
  // `hash_key` to a random one (tests fix both).
  explicit CookieReplyLimiter(const Clock& clock = Clock::Real());
  CookieReplyLimiter(const Clock& clock, uint64_t hash_key);
  CookieReplyLimiter(const CookieReplyLimiter&) = delete;
  CookieReplyLimiter& operator=(const CookieReplyLimiter&) = delete;

  // True when a cookie reply to `ip` may be sent now (and takes the
  // tokens).  `ip` is a 4-byte IPv4 or 16-byte IPv6 address; other lengths
  // are refused.
  bool Allow(const uint8_t* ip, size_t len) EXCLUDES(mu_);

  // The table slot of the prefix of `ip` (tests).
  size_t SlotOf(const uint8_t* ip, size_t len) const;

 private:
  // Credit in nanoseconds of refill time; a reply costs one interval.
  struct Bucket {
    int64_t last = 0;
    int64_t credit = 0;
    bool used = false;
  };

  // Nanoseconds on the clock's scale.
  int64_t Now() const;

  const Clock& clock_;
  const uint64_t hash_key_;
  Mutex mu_;
  Bucket global_ GUARDED_BY(mu_);
  std::array<Bucket, kSlots> slots_ GUARDED_BY(mu_);
};

}  // namespace bm
