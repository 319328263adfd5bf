// SPDX-License-Identifier: Apache-2.0
#include "time/time.h"

#include <time.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "text/hex.h"

namespace tavrik::base {
namespace {

// Does saturating arithmetic on nanosecond durations and instants, and converts both to and from
// text. An instant is held as seconds since year 1 plus nanoseconds in [0, 1e9); FromUnix and Add
// clamp it to Min() and Max(). FormatDuration builds its text from the right, so the smallest unit
// goes in first, while the parsers consume a view from the left and keep the original for
// messages. Dates pass through a day count, with DaysFromCivil and CivilFromDays as inverses.
constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// 0001-01-01T00:00:00Z is 719162 days before the Unix epoch.
constexpr int64_t kUnixToYear1Seconds = 719'162 * kSecondsPerDay;
// 9999-12-31T23:59:59Z, counted from 0001-01-01T00:00:00Z.
constexpr int64_t kMaxSeconds = 3'652'059 * kSecondsPerDay - 1;

// Quoting for the duration and time parsers' messages: double quotes, \" and
// \\ escaped, and every byte below 0x20 or from 0x80 up written as \xHH.
std::string QuoteForTime(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte >= 0x80) {
      out += "\\x";
      AppendHex(out, byte, 2);
      continue;
    }
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

// Writes the `precision` low decimal digits of `value` as a fraction (".5"),
// dropping trailing zeros and the point when all are zero, in front of
// `out`; returns value / 10^precision.
uint64_t PrependFraction(std::string& out, uint64_t value, int precision) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    char digit = static_cast<char>('0' + value % 10);
    // Zeros are skipped until the first nonzero digit from the right, then kept: 1050 with
    // precision 3 gives ".05" and returns 1.
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    value /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return value;
}

void PrependInt(std::string& out, uint64_t value) { out.insert(0, std::to_string(value)); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // The year is taken to start in March, so that the leap day comes last and shifts no other
  // month.
  year -= month <= 2 ? 1 : 0;
  // Rounds down, so that year_of_era stays in [0, 399] for negative years too: year -1 gives era
  // -1 and year_of_era 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0, 31, 61 for
  // March, April and May.
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 400 years have 146097 days, and 1970-01-01 is day 719468 counted from 0000-03-01.
  return era * 146097 + day_of_era - 719468;
}

struct CivilDate {
  int64_t year;
  int month;
  int day;
};

CivilDate CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  // Takes out the leap days passed so far before dividing by 365. The last term keeps day 146096,
  // the leap day that ends the era, in year 399 instead of 400.
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Inverts the month formula: day_of_year 31 gives mp 1 and day 1, which is April 1.
  const int64_t mp = (5 * day_of_year + 2) / 153;
  const int day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool IsLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Rounds down where / rounds toward zero, so that times before 1970 fall on the right day:
// FloorDiv(-1, 86400) is -1, which leaves second 86399.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t quotient = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --quotient;
  return quotient;
}

// Splits a count of nanoseconds into whole seconds (rounded down) and the
// remaining nanoseconds in [0, 1e9), without overflow at the int64 ends.
void SplitNanos(int64_t nanos, int64_t* seconds, int64_t* rest) {
  *seconds = nanos / kNanosPerSecond;
  *rest = nanos % kNanosPerSecond;
  // -1 ns divides into 0 s and -1 ns, and becomes -1 s and 999999999 ns.
  if (*rest < 0) {
    *rest += kNanosPerSecond;
    --*seconds;
  }
}

// Appends `value` in decimal with at least `width` digits; negative values
// get a leading "-" before the padded magnitude.
void AppendPadded(std::string& out, int64_t value, int width) {
  if (value < 0) {
    out += '-';
    value = -value;
  }
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

}  // namespace

// A sum overflows only when both operands have the same sign, so the sign of b tells which end was
// passed.
Duration AddSaturating(Duration a, Duration b) {
  int64_t sum;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    return b.count() > 0 ? kMaxDuration : kMinDuration;
  }
  return Duration(sum);
}

// An overflowing product has no zero operand, so the two signs alone pick the end: kMinDuration
// times -1 gives kMaxDuration.
Duration MulSaturating(Duration d, int64_t factor) {
  int64_t product;
  if (__builtin_mul_overflow(d.count(), factor, &product)) {
    return (d.count() < 0) != (factor < 0) ? kMinDuration : kMaxDuration;
  }
  return Duration(product);
}

Duration DurationFromNanos(double nanos) {
  // 2^63 is exactly representable, and every double of magnitude 2^52 or
  // more is whole, so the bounds compare as they would after truncation;
  // the cast itself truncates toward zero (no libm needed).
  constexpr double kLimit = 9223372036854775808.0;
  // NaN is the one value unequal to itself. It must go first: both comparisons below are false for
  // it, and casting it to an integer is undefined.
  if (nanos != nanos) return Duration(0);
  if (nanos >= kLimit) return kMaxDuration;
  if (nanos <= -kLimit) return kMinDuration;
  return Duration(static_cast<int64_t>(nanos));
}

// Below one second the magnitude picks a single unit, so 1500000 ns gives "1.5ms". From one second
// up, zero parts under a larger unit are kept, as in "1h0m0s".
std::string FormatDuration(Duration d) {
  const bool negative = d.count() < 0;
  // Two's complement negation in unsigned arithmetic also covers the
  // minimum value, whose magnitude has no int64 form.
  uint64_t u = static_cast<uint64_t>(d.count());
  if (negative) u = 0 - u;

  std::string out;
  if (u < static_cast<uint64_t>(kSecond.count())) {
    int precision = 0;
    if (u == 0) return "0s";
    if (u < static_cast<uint64_t>(kMicrosecond.count())) {
      out = "ns";
    } else if (u < static_cast<uint64_t>(kMillisecond.count())) {
      precision = 3;
      out = "\u00b5s";
    } else {
      precision = 6;
      out = "ms";
    }
    u = PrependFraction(out, u, precision);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        // Hours are the largest unit and are not reduced: two days give "48h0m0s".
        PrependInt(out, u);
      }
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

// Adds up number and unit pairs, in any order and with repeats allowed: "1h30m" is 3600 s + 1800
// s. The total is an unsigned magnitude of at most 2^63, with the sign applied at the end, so that
// the minimum duration can be read as well.
Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  auto invalid = [&] { return Error::New("invalid duration " + QuoteForTime(original)); };
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the minimum value

  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Zero is accepted without a unit, also as "-0" or "+0", since the sign is gone by now.
  if (text == "0") return Duration(0);
  // Also catches a lone sign, which would otherwise skip the loop and read as zero.
  if (text.empty()) return invalid();

  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || is_digit(text[0]))) return invalid();

    // Whole part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      // Tested before multiplying, so that the next digit cannot wrap the 64-bit value; the test
      // after it then holds the result to 2^63.
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      if (whole > kLimit) return invalid();
    }
    const bool has_whole = i > 0;
    text.remove_prefix(i);

    // Fraction: digits beyond what 63 bits hold only lose precision.
    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < text.size() && is_digit(text[j]); ++j) {
        // Further digits are still consumed, or they would stand where the unit is expected.
        // Fraction and scale both stay put, so their ratio holds.
        if (overflow) continue;
        if (fraction > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = fraction * 10 + static_cast<uint64_t>(text[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      has_fraction = j > 0;
      text.remove_prefix(j);
    }
    // Refuses a lone point as in ".s", while "1.s" and ".5s" pass.
    if (!has_whole && !has_fraction) return invalid();

    // Unit: everything up to the next number.
    size_t unit_length = 0;
    while (unit_length < text.size() && text[unit_length] != '.' && !is_digit(text[unit_length])) ++unit_length;
    if (unit_length == 0) {
      return Error::New("missing unit in duration " + QuoteForTime(original));
    }
    // The unit runs up to the next digit or point, so "1h-5m" fails with the unknown unit "h-".
    const std::string_view unit_name = text.substr(0, unit_length);
    text.remove_prefix(unit_length);
    uint64_t unit = 0;
    if (unit_name == "ns") {
      unit = 1;
    } else if (unit_name == "us" || unit_name == "\u00b5s" || unit_name == "\u03bcs") {
      unit = kMicrosecond.count();
    } else if (unit_name == "ms") {
      unit = kMillisecond.count();
    } else if (unit_name == "s") {
      unit = kSecond.count();
    } else if (unit_name == "m") {
      unit = kMinute.count();
    } else if (unit_name == "h") {
      unit = kHour.count();
    } else {
      return Error::New("unknown unit " + QuoteForTime(unit_name) + " in duration " + QuoteForTime(original));
    }

    // Dividing the limit avoids an overflowing product; unit is nonzero here because an unknown
    // name has already returned.
    if (whole > kLimit / unit) return invalid();
    whole *= unit;
    // For "1.5h", fraction 5 and scale 10 add 5 * (3600e9 / 10) = 1800e9 ns.
    if (fraction > 0) {
      // Double precision keeps a fraction of an hour exact to the nanosecond.
      whole += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
      if (whole > kLimit) return invalid();
    }
    // Both terms are at most 2^63: compare before adding, so that the sum
    // cannot wrap past 2^64.
    if (whole > kLimit - total) return invalid();
    total += whole;
  }
  // The negation wraps modulo 2^64, so a total of 2^63 becomes the minimum value. The positive
  // side ends one lower, hence the next test.
  if (negative) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

// Carries whole seconds out of the nanoseconds first, then moves the origin to year 1 and clamps:
// (5, -1) becomes 4 s and 999999999 ns.
Time Time::FromUnix(int64_t seconds, int64_t nanoseconds) {
  if (nanoseconds < 0 || nanoseconds >= kNanosPerSecond) {
    int64_t carry;
    SplitNanos(nanoseconds, &carry, &nanoseconds);
    if (__builtin_add_overflow(seconds, carry, &seconds)) return carry > 0 ? Max() : Min();
  }
  int64_t since_year1;
  if (__builtin_add_overflow(seconds, kUnixToYear1Seconds, &since_year1) || since_year1 > kMaxSeconds) {
    return seconds > 0 ? Max() : Min();
  }
  if (since_year1 < 0) return Min();
  return Time(since_year1, static_cast<int32_t>(nanoseconds));
}

Time Time::FromUnixNanos(int64_t nanoseconds) {
  return FromUnix(0, nanoseconds);
}

// Goes through an int64 count of nanoseconds, so NaN gives the Unix epoch, and values more than
// about 292 years from 1970 stop at the ends of that count.
Time Time::FromUnixSeconds(double seconds) { return FromUnixNanos(DurationFromNanos(seconds * 1e9).count()); }

Time Time::Max() { return Time(kMaxSeconds, static_cast<int32_t>(kNanosPerSecond - 1)); }

int64_t Time::UnixSeconds() const { return seconds_ - kUnixToYear1Seconds; }

int64_t Time::UnixNanos() const {
  int64_t nanos;
  if (__builtin_mul_overflow(UnixSeconds(), kNanosPerSecond, &nanos) || __builtin_add_overflow(nanos, nanos_, &nanos)) {
    return UnixSeconds() < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return nanos;
}

Time Time::Add(Duration d) const {
  // |seconds_| < 2^39 and |d| / 1e9 < 2^34: no overflow below.
  int64_t seconds, nanos;
  // The split rounds down, so a negative d still adds nanoseconds: -0.5 s is -1 s plus 500000000
  // ns.
  SplitNanos(d.count(), &seconds, &nanos);
  seconds += seconds_;
  nanos += nanos_;
  // Both parts are below 1e9, so one carry is enough.
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++seconds;
  }
  if (seconds < 0) return Min();
  if (seconds > kMaxSeconds) return Max();
  return Time(seconds, static_cast<int32_t>(nanos));
}

Duration Time::Sub(Time other) const {
  // |seconds| < 2^39, so seconds * 1e9 fits in 128 bits but not always in
  // 64: check each step.
  const int64_t seconds = seconds_ - other.seconds_;
  // May be negative: 2.1 s minus 1.9 s is 1 s and -800000000 ns, together 200000000 ns.
  const int64_t nanos = int64_t{nanos_} - other.nanos_;
  int64_t total;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &total) || __builtin_add_overflow(total, nanos, &total)) {
    return seconds < 0 ? kMinDuration : kMaxDuration;
  }
  return Duration(total);
}

std::string FormatRfc3339(Time t, int utc_offset_seconds) {
  // Seconds since the Unix epoch in the zone's wall clock.
  const int64_t local = t.UnixSeconds() + utc_offset_seconds;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t second_of_day = local - days * kSecondsPerDay;
  const CivilDate date = CivilFromDays(days);

  std::string out;
  // Room for 19 characters up to the seconds, 10 of fraction and 6 of offset.
  out.reserve(35);
  AppendPadded(out, date.year, 4);
  out += '-';
  AppendPadded(out, date.month, 2);
  out += '-';
  AppendPadded(out, date.day, 2);
  out += 'T';
  AppendPadded(out, second_of_day / 3600, 2);
  out += ':';
  AppendPadded(out, second_of_day / 60 % 60, 2);
  out += ':';
  AppendPadded(out, second_of_day % 60, 2);
  std::string fraction;
  PrependFraction(fraction, static_cast<uint64_t>(t.Nanosecond()), 9);
  out += fraction;

  if (utc_offset_seconds == 0) {
    out += 'Z';
    return out;
  }
  // Offsets are shown in whole minutes, seconds dropped toward zero.
  int zone_minutes = utc_offset_seconds / 60;
  if (zone_minutes < 0) {
    out += '-';
    zone_minutes = -zone_minutes;
  } else {
    out += '+';
  }
  AppendPadded(out, zone_minutes / 60, 2);
  out += ':';
  AppendPadded(out, zone_minutes % 60, 2);
  return out;
}

// Takes just the zone offset in force at t from localtime_r, so daylight saving follows the
// instant, not the present. If that call fails, the time is shown in UTC.
std::string FormatRfc3339Local(Time t) {
  const time_t seconds = static_cast<time_t>(t.UnixSeconds());
  struct tm local_tm {};
  if (localtime_r(&seconds, &local_tm) == nullptr) return FormatRfc3339(t, 0);
  return FormatRfc3339(t, static_cast<int>(local_tm.tm_gmtoff));
}

// Checks the shape from left to right, consuming what matched, so that want can quote the rest.
// Date and clock ranges are tested after the whole text has been read, so a malformed text is
// reported as such before a bad month or day.
Result<Time> ParseRfc3339(std::string_view text) {
  static constexpr std::string_view kZoneExpected = "\"Z\" or a zone offset such as \"+02:00\"";
  const std::string_view original = text;
  auto fail = [&](std::string reason) {
    return Error::New("parsing time " + QuoteForTime(original) + ": " + reason);
  };
  // What was expected where the rest of the text stands.
  auto want = [&](std::string_view expected) {
    return fail("want " + std::string(expected) + " at " + QuoteForTime(text));
  };
  // Consumes exactly `width` digits.
  auto number = [&](size_t width, int* value) {
    if (text.size() < width) return false;
    int result = 0;
    for (size_t i = 0; i < width; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      result = result * 10 + (text[i] - '0');
    }
    *value = result;
    // Moves on only when all digits are good, so a failed field is quoted from its start.
    text.remove_prefix(width);
    return true;
  };
  auto literal = [&](char ch) {
    if (text.empty() || text[0] != ch) return false;
    text.remove_prefix(1);
    return true;
  };

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!number(4, &year)) return want("a four-digit year");
  if (!literal('-')) return want("\"-\"");
  if (!number(2, &month)) return want("a two-digit month");
  if (!literal('-')) return want("\"-\"");
  if (!number(2, &day)) return want("a two-digit day");
  if (!literal('T')) return want("\"T\"");
  if (!number(2, &hour)) return want("a two-digit hour");
  if (!literal(':')) return want("\":\"");
  if (!number(2, &minute)) return want("a two-digit minute");
  if (!literal(':')) return want("\":\"");
  if (!number(2, &second)) return want("a two-digit second");

  int nanos = 0;
  // A point without a digit after it stays in the text and is refused below as a missing zone.
  if (text.size() >= 2 && text[0] == '.' && text[1] >= '0' && text[1] <= '9') {
    text.remove_prefix(1);
    int digits = 0;
    // Nine digits fill the nanoseconds and still fit an int; a tenth stays in the text and fails
    // as a missing zone.
    while (digits < 9 && !text.empty() && text[0] >= '0' && text[0] <= '9') {
      nanos = nanos * 10 + (text[0] - '0');
      text.remove_prefix(1);
      ++digits;
    }
    // ".5" has one digit, so 5 is multiplied by ten eight times, to 500000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }

  int offset_seconds = 0;
  if (literal('Z')) {
    offset_seconds = 0;
  } else if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    // Kept for the message, since a failed attempt may have consumed part of the zone.
    const std::string_view zone = text;
    const bool west = text[0] == '-';
    text.remove_prefix(1);
    int zone_hour = 0, zone_minute = 0;
    if (!number(2, &zone_hour) || !literal(':') || !number(2, &zone_minute)) {
      text = zone;
      return want(kZoneExpected);
    }
    if (zone_hour >= 24) return fail("timezone hour out of range");
    if (zone_minute >= 60) return fail("timezone minute out of range");
    offset_seconds = (zone_hour * 60 + zone_minute) * 60 * (west ? -1 : 1);
  } else {
    return want(kZoneExpected);
  }
  if (!text.empty()) return fail("extra text: " + QuoteForTime(text));

  if (year < 1) return fail("year out of range");
  if (month < 1 || month > 12) return fail("month out of range");
  // Must follow the month test, because DaysInMonth indexes its table by month.
  if (day < 1 || day > DaysInMonth(year, month)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  // Local time minus its offset is UTC: 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
  const int64_t unix_seconds =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset_seconds;
  const int64_t since_year1 = unix_seconds + kUnixToYear1Seconds;
  // An offset can push a valid date past either end, as in 0001-01-01T00:00:00+01:00. Without this
  // test FromUnix would clamp it instead of reporting an error.
  if (since_year1 < 0 || since_year1 > kMaxSeconds) return fail("instant out of range");
  return Time::FromUnix(unix_seconds, nanos);
}

}  // namespace tavrik::base
