// TAI64N timestamps, as carried (encrypted) in handshake initiations.
//
// 12 bytes: seconds as big-endian u64 = 2^62 + 10 + Unix seconds, then
// nanoseconds as big-endian u32 with the low 24 bits cleared.  The coarse
// nanoseconds (about 16.8 ms steps) keep the exact clock private.  Because
// both fields are big-endian, comparing the 12 bytes as a string compares
// the times; a responder accepts an initiation only if its timestamp is
// greater than the last one accepted from that peer.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace bm {

inline constexpr size_t TimestampSize = 12;
// The TAI64 label of the Unix epoch.
inline constexpr uint64_t Tai64Base = 0x400000000000000aULL;

struct Timestamp {
  std::array<uint8_t, TimestampSize> b{};

  // The stamp of Unix time `sec` + `nsec` nanoseconds.
  static Timestamp FromUnix(int64_t sec, int64_t nsec);
  // The stamp of the current wall-clock time.
  static Timestamp Now();

  // Byte-wise comparison, which is time order.
  bool After(const Timestamp& o) const { return memcmp(b.data(), o.b.data(), TimestampSize) > 0; }
  bool operator==(const Timestamp& o) const { return b == o.b; }

  // The time in the local zone, "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;
};

}  // namespace bm
