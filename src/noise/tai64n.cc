/*
 * Converts between Unix time and the 12-byte stamp: Now and FromUnix encode, String decodes, and
 * the nanosecond bits cleared on encoding stay lost.
 */
#include "noise/tai64n.h"

#include <time.h>

#include "common/gotime.h"

namespace bm {

Timestamp Timestamp::FromUnix(int64_t sec, int64_t nsec) {
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  // C++ remainders keep the sign, so a second is borrowed: sec 5, nsec -1 becomes 4 and 999999999,
  // which keeps byte order true to time.
  if (nsec < 0) {
    nsec += 1000000000;
    sec--;
  }
  uint64_t secs = Tai64Base + static_cast<uint64_t>(sec);
  uint32_t ns = static_cast<uint32_t>(nsec) & ~0xffffffu;
  Timestamp t;
  for (int i = 0; i < 8; i++) t.b[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) t.b[8 + i] = static_cast<uint8_t>(ns >> (24 - 8 * i));
  return t;
}

Timestamp Timestamp::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

std::string Timestamp::String() const {
  uint64_t secs = 0;
  uint32_t ns = 0;
  for (int i = 0; i < 8; i++) secs = secs << 8 | b[i];
  for (int i = 0; i < 4; i++) ns = ns << 8 | b[8 + i];
  int64_t unix_sec = static_cast<int64_t>(secs - Tai64Base);
  return FormatInstant(Instant::FromUnix(unix_sec, ns));
}

}  // namespace bm
