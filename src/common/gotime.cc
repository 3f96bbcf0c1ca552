/*
 * Converts durations and instants to text and does the arithmetic on them. An Instant counts
 * seconds from year 1 in UTC; offset and zone describe how it is shown, so UTC and Local leave sec
 * and nsec alone. Sums that may not fit 64 bits are formed in __int128 and clamped by
 * SaturateI128. FormatInstant adds the offset to get the wall clock, splits that into days and
 * second of day, and has CivilFromDays turn the days into a date.
 */
#include "common/gotime.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace bm {

namespace {

constexpr int64_t kNanosPerSec = 1000000000;
constexpr int64_t kSecsPerDay = 86400;

// Writes v / 10^prec's fractional digits (without trailing zeros, with a
// leading point, nothing when they are all zero) in front of `out`, and
// returns v / 10^prec.
uint64_t PrependFrac(std::string* out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Stays false through the trailing zeros: 1500 with prec 3 drops two zeros, keeps the 5 and
    // returns 1, which gives "1.5" plus the unit.
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out->insert(0, "." + frac);
  return v;
}

void PrependInt(std::string* out, uint64_t v) { out->insert(0, std::to_string(v)); }

// Local zone offset (seconds east) and abbreviation at a Unix time.
bool LocalZoneAt(int64_t unix_sec, int32_t* offset, std::string* abbr) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm;
  // On failure neither output is written, so callers rely on what they put there beforehand.
  if (localtime_r(&t, &tm) == nullptr) return false;
  *offset = static_cast<int32_t>(tm.tm_gmtoff);
  if (abbr != nullptr) *abbr = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return true;
}

// Rounds toward negative infinity, where plain division rounds toward zero: -1 / 86400 is 0, but
// the day before the epoch has to be -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Moves day 0 to 0000-03-01, so that years run from March and the leap day comes last. For
  // 1970-01-01, z becomes 719468, which gives era 4, yoe 369 and doy 306.
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March here: doy 306 gives mp 10, which is January, day 1. January and
  // February belong to the next calendar year, so 369 + 1600 + 1 gives 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

// Declared ahead because ToUnix needs it.
int64_t SaturateI128(__int128 v);

// Unix seconds of an internal second count, saturating instead of wrapping
// for instants decoded from hostile input.
int64_t ToUnix(int64_t sec) { return SaturateI128(static_cast<__int128>(sec) - kUnixToInternal); }

int64_t SaturateI128(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Magnitude as unsigned so that the most negative value works too.
  uint64_t u =
      d < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string out;
  // Below one second a single unit is used; from one second on, the text is built from right to
  // left out of seconds, minutes and hours.
  if (u < static_cast<uint64_t>(kSecond)) {
    if (u == 0) return "0s";
    int prec;
    if (u < static_cast<uint64_t>(kMicrosecond)) {
      prec = 0;
      out = "ns";
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      prec = 3;
      out = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFrac(&out, u, prec);
    PrependInt(&out, u);
  } else {
    out = "s";
    u = PrependFrac(&out, u, 9);
    // For 3723500000000 ns, out is now ".5s" and u is 3723: this puts 3 in front, then 62 minutes
    // become "2m" and "1h", giving "1h2m3.5s".
    PrependInt(&out, u % 60);
    u /= 60;
    // Minutes are left out only when no hours follow either, so a full hour prints as "1h0m0s".
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(&out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(&out, u);
      }
    }
  }
  if (d < 0) out.insert(0, "-");
  return out;
}

Duration SecondsToDuration(double seconds) {
  // NaN would pass both range checks below and reach the cast, which is undefined for values that
  // int64_t cannot hold.
  if (std::isnan(seconds)) return 0;
  double ns = seconds * 1e9;
  // 2^63 is exactly representable; anything at or past it saturates.
  if (ns >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (ns <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<Duration>(ns);  // truncates toward zero
}

std::string FormatSeconds(double seconds) { return FormatDuration(SecondsToDuration(seconds)); }

int64_t Instant::UnixNano() const {
  __int128 v = (static_cast<__int128>(sec) - kUnixToInternal) * kNanosPerSec + nsec;
  return SaturateI128(v);
}

Instant Instant::UTC() const {
  Instant t = *this;
  t.offset = 0;
  t.zone = Zone::kUTC;
  return t;
}

Instant Instant::Local() const {
  Instant t = *this;
  int32_t off = 0;
  // The offset is looked up for this instant, not for the present, so summer and winter times each
  // get their own.
  if (!LocalZoneAt(ToUnix(sec), &off, nullptr)) return UTC();
  t.offset = off;
  t.zone = Zone::kLocal;
  return t;
}

Instant Instant::Add(Duration d) const {
  Instant t = *this;
  int64_t s = d / kNanosPerSec;
  // The remainder has the sign of d, so n lies between -1 s and 2 s and one carry is enough: 0.2 s
  // plus -0.5 s gives -0.3 s, stored as s - 1 and 0.7 s.
  int64_t n = static_cast<int64_t>(nsec) + d % kNanosPerSec;
  if (n >= kNanosPerSec) {
    s++;
    n -= kNanosPerSec;
  } else if (n < 0) {
    s--;
    n += kNanosPerSec;
  }
  t.sec = SaturateI128(static_cast<__int128>(sec) + s);
  t.nsec = static_cast<int32_t>(n);
  // The move may cross a daylight saving change, so a local instant looks its offset up again; UTC
  // and fixed offsets stay.
  if (zone == Zone::kLocal) return t.Local();
  return t;
}

Duration Instant::Sub(const Instant& other) const {
  __int128 v = (static_cast<__int128>(sec) - other.sec) * kNanosPerSec + (nsec - other.nsec);
  return SaturateI128(v);
}

Instant Instant::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

Instant Instant::FromUnix(int64_t unix_sec, int64_t ns) {
  // ns may be negative or span many seconds, as FromUnixNano passes its whole count here: -1 gives
  // second -1 and nanosecond 999999999.
  __int128 secs = static_cast<__int128>(unix_sec) + FloorDiv(ns, kNanosPerSec);
  // The remainder directly: quotient times divisor overflows for the most
  // negative nanosecond counts.
  ns %= kNanosPerSec;
  if (ns < 0) ns += kNanosPerSec;
  Instant t;
  t.sec = SaturateI128(secs + kUnixToInternal);
  t.nsec = static_cast<int32_t>(ns);
  return t.Local();
}

Instant Instant::InOffset(int64_t sec, int32_t nsec, int32_t offset_sec) {
  Instant t;
  t.sec = sec;
  t.nsec = nsec;
  int32_t local = 0;
  // Choosing kLocal here means that the zone name is printed and that Add recomputes the offset.
  if (LocalZoneAt(ToUnix(sec), &local, nullptr) && local == offset_sec) {
    t.zone = Zone::kLocal;
  } else {
    t.zone = Zone::kFixed;
  }
  t.offset = offset_sec;
  return t;
}

std::string FormatInstant(const Instant& t) {
  int32_t offset = t.zone == Instant::Zone::kUTC ? 0 : t.offset;
  std::string abbr;
  if (t.zone == Instant::Zone::kUTC) {
    abbr = "UTC";
  } else if (t.zone == Instant::Zone::kLocal) {
    int32_t ignored;
    // If the lookup fails, abbr stays empty and the numeric offset is printed twice.
    LocalZoneAt(ToUnix(t.sec), &ignored, &abbr);
  }
  // Local wall clock.
  // 128-bit so that instants far outside any real calendar still print.
  __int128 wall = static_cast<__int128>(t.sec) + offset;
  __int128 wall_days = wall / kSecsPerDay;
  // Floors by hand, since FloorDiv takes 64-bit values; this keeps sod within 0 to 86399 before
  // year 1 as well.
  if (wall % kSecsPerDay < 0) wall_days--;
  int64_t days = static_cast<int64_t>(wall_days - kUnixToInternal / kSecsPerDay);
  int64_t sod = static_cast<int64_t>(wall - wall_days * kSecsPerDay);
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);

  char buf[96];
  std::snprintf(buf, sizeof(buf), "%04lld-%02u-%02u %02d:%02d:%02d", static_cast<long long>(year),
                month, day, static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                static_cast<int>(sod % 60));
  std::string out = buf;
  if (t.nsec != 0) {
    std::snprintf(buf, sizeof(buf), "%09d", t.nsec);
    std::string frac = buf;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // Works in whole minutes and splits off the sign first: -19800 gives -330, printed as "-0530".
  int32_t mins = offset / 60;
  char sign = '+';
  if (mins < 0) {
    sign = '-';
    mins = -mins;
  }
  std::snprintf(buf, sizeof(buf), " %c%02d%02d", sign, mins / 60, mins % 60);
  std::string num = buf;
  out += num;
  out += " ";
  // num starts with the separating space, which substr drops.
  out += abbr.empty() ? num.substr(1) : abbr;
  return out;
}

}  // namespace bm
