// SPDX-License-Identifier: Apache-2.0
// Durations and wall-clock instants.
//
// Duration is a signed 64-bit count of nanoseconds. Time is a wall-clock
// instant of nanosecond resolution covering the years 1 to 9999; its zero
// value, 0001-01-01T00:00:00Z, stands for "no instant". Arithmetic
// saturates at the ends of the range instead of wrapping.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/result.h"

namespace tavrik::base {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1'000};
inline constexpr Duration kMillisecond{1'000'000};
inline constexpr Duration kSecond{1'000'000'000};
inline constexpr Duration kMinute{60'000'000'000};
inline constexpr Duration kHour{3'600'000'000'000};
inline constexpr Duration kMaxDuration = Duration::max();
inline constexpr Duration kMinDuration = Duration::min();

// Saturating a + b and d * factor.
Duration AddSaturating(Duration a, Duration b);
Duration MulSaturating(Duration d, int64_t factor);
// `nanos` truncated toward zero to a Duration; counts beyond its range
// clamp to kMinDuration or kMaxDuration, and NaN gives zero.
Duration DurationFromNanos(double nanos);

// Compact text form: 1h2m3.5s, 2m0s, 1.5s, 500ms, 1.5µs, 3ns, 0s.
std::string FormatDuration(Duration d);

// Parses a duration such as "90s", "1m30s", "1.5h", "-500ms", "0", ".5s",
// "1.s": a sequence of decimal numbers, each with an optional fraction and
// a unit: ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h. A leading sign is
// allowed; a bare "0" needs no unit. Values beyond the range of Duration
// are rejected. error texts:
//   invalid duration "<text>"
//   missing unit in duration "<text>"
//   unknown unit "<unit>" in duration "<text>"
// where the quoting escapes " and \ and writes every byte below 0x20 or
// from 0x80 up as \xHH (unlike Quote, non-ASCII text is never kept).
Result<Duration> ParseDuration(std::string_view text);

class Time {
 public:
  // The zero instant, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  // Any nanosecond count is carried into the seconds (negative ones too);
  // instants outside [Min(), Max()] are clamped to it.
  static Time FromUnix(int64_t seconds, int64_t nanoseconds = 0);
  static Time FromUnixNanos(int64_t nanoseconds);
  // `seconds` since the epoch (a fraction allowed), truncated toward zero to
  // a nanosecond; nanosecond counts beyond the int64 range clamp to its
  // ends (DurationFromNanos).
  static Time FromUnixSeconds(double seconds);
  // The earliest (year 1) and latest (9999-12-31T23:59:59.999999999Z) instants.
  static Time Min() { return Time(); }
  static Time Max();

  bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }
  // Seconds since 1970-01-01T00:00:00Z (may be negative) and the fraction.
  int64_t UnixSeconds() const;
  int32_t Nanosecond() const { return nanos_; }
  // Nanoseconds since the Unix epoch, clamped to the int64 range.
  int64_t UnixNanos() const;

  // Saturating: the result stays within [Min(), Max()].
  Time Add(Duration d) const;
  // this - other, clamped to the range of Duration.
  Duration Sub(Time other) const;

  bool Before(Time other) const { return *this < other; }
  bool After(Time other) const { return *this > other; }
  friend auto operator<=>(const Time&, const Time&) = default;
  friend bool operator==(const Time&, const Time&) = default;

 private:
  Time(int64_t seconds_since_year1, int32_t nanos) : seconds_(seconds_since_year1), nanos_(nanos) {}
  int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  int32_t nanos_ = 0;    // [0, 1e9)
};

// RFC 3339 with up to nine fractional digits (trailing zeros dropped, no
// fraction when it is zero) and the given offset from UTC in seconds:
// "Z" for zero, otherwise "+hh:mm" / "-hh:mm" (seconds of the offset are
// not shown). An offset that moves the wall clock out of the years 1 to
// 9999 gives year 0000 or 10000 rather than failing.
std::string FormatRfc3339(Time t, int utc_offset_seconds);
inline std::string FormatRfc3339Utc(Time t) { return FormatRfc3339(t, 0); }
// In the process's local time zone: the offset is the one localtime_r gives
// for that instant; UTC when localtime_r fails.
std::string FormatRfc3339Local(Time t);

// Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction]" and "Z" or "+hh:mm" /
// "-hh:mm". The "T" and "Z" must be upper case, the fraction has 1 to 9
// digits, every field is range-checked (days per month, leap years; leap
// seconds are refused; offsets up to 23:59). The result is the UTC instant,
// which must lie within [Time::Min(), Time::Max()].
// Error text: `parsing time "<text>": <reason>`, quoted as ParseDuration
// quotes, with reasons such as `want a two-digit month at "<rest>"`,
// "day out of range", "timezone hour out of range", `extra text: "<rest>"`.
Result<Time> ParseRfc3339(std::string_view text);

}  // namespace tavrik::base
