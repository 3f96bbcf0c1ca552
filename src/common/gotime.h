// Instants and durations with the text forms the logs and control records
// use.
//
// Durations are signed 64-bit nanosecond counts.  FormatDuration prints the
// compact form operators know from the logs: "0s", "1.5ms", "2m0s",
// "1h2m3.5s", "-250µs".
//
// An Instant is a wall-clock time with nanosecond resolution together with
// the zone it was recorded in (UTC, the local zone, or a bare offset).  Its
// zero value is 0001-01-01 00:00:00 UTC, which also counts as "no time" in
// the control records.  FormatInstant prints
//   "2006-01-02 15:04:05.999999999 -0700 MST"
// (fraction without trailing zeros, no point when it is zero; the zone
// abbreviation falls back to the numeric offset when the zone has no name).
//
// Everything here is a plain value; no function keeps state except that
// Now() and the local-zone helpers read the process's time zone.
#pragma once

#include <cstdint>
#include <string>

namespace bm {

// Nanoseconds.
using Duration = int64_t;

constexpr Duration kNanosecond = 1;
constexpr Duration kMicrosecond = 1000 * kNanosecond;
constexpr Duration kMillisecond = 1000 * kMicrosecond;
constexpr Duration kSecond = 1000 * kMillisecond;
constexpr Duration kMinute = 60 * kSecond;
constexpr Duration kHour = 60 * kMinute;

// "0s", "999ns", "1.5µs", "1.5ms", "1.25s", "2m0s", "1h2m3.5s", "-1s".
std::string FormatDuration(Duration d);

// Seconds (as used by latencies and intervals) to whole nanoseconds,
// truncated toward zero; NaN gives 0 and out-of-range values saturate.
Duration SecondsToDuration(double seconds);

// Nanoseconds to seconds.
inline double DurationToSeconds(Duration d) { return static_cast<double>(d) / 1e9; }

// FormatDuration(SecondsToDuration(seconds)).
std::string FormatSeconds(double seconds);

// Seconds between 0001-01-01 and 1970-01-01 (both UTC).
constexpr int64_t kUnixToInternal = 62135596800;

struct Instant {
  enum class Zone : uint8_t {
    kUTC,    // printed "+0000 UTC"
    kLocal,  // the process's local zone; printed with its abbreviation
    kFixed,  // a bare offset from elsewhere; printed "+0100 +0100"
  };

  // Seconds since 0001-01-01 00:00:00 UTC; the zero value is that instant.
  int64_t sec = 0;
  // Nanoseconds within the second, 0 to 999999999.
  int32_t nsec = 0;
  // Offset east of UTC in seconds of the zone this instant was recorded in
  // (0 for kUTC).
  int32_t offset = 0;
  Zone zone = Zone::kUTC;

  bool IsZero() const { return sec == 0 && nsec == 0; }

  // Nanoseconds since the Unix epoch (saturating outside about 1678..2262).
  int64_t UnixNano() const;

  // The same instant, seen in UTC or in the local zone.
  Instant UTC() const;
  Instant Local() const;

  // This instant moved by `d`.
  Instant Add(Duration d) const;
  // this - other, saturating at the int64 limits.
  Duration Sub(const Instant& other) const;

  // Same point in time (zones may differ).
  bool Equal(const Instant& other) const { return sec == other.sec && nsec == other.nsec; }

  // The current time in the local zone.
  static Instant Now();
  // An instant given as Unix seconds and nanoseconds, in the local zone.
  static Instant FromUnix(int64_t unix_sec, int64_t nsec);
  // An instant given as nanoseconds since the Unix epoch, in the local zone.
  static Instant FromUnixNano(int64_t unix_nano) { return FromUnix(0, unix_nano); }
  // The instant `sec`/`nsec` (seconds since 0001-01-01 UTC) seen in a zone
  // `offset_sec` east of UTC: the local zone if that is its offset at that
  // instant, otherwise a fixed offset.
  static Instant InOffset(int64_t sec, int32_t nsec, int32_t offset_sec);
};

// "2006-01-02 15:04:05.999999999 -0700 MST".
std::string FormatInstant(const Instant& t);

}  // namespace bm
