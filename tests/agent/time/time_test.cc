// SPDX-License-Identifier: Apache-2.0
#include "time/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "support/error_matchers.h"
#include "support/scoped_env.h"

namespace tavrik::base {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// --- Durations ----------------------------------------------------------

struct FormatDurationCase {
  // Kept as a plain count so that the table can name the extreme values directly; the test body
  // makes the Duration.
  int64_t nanos;
  const char* text;
};

// Named in test output by its input, not by its bytes.
void PrintTo(const FormatDurationCase& c, std::ostream* out) { *out << c.nanos << "ns"; }

class FormatDurationTest : public testing::TestWithParam<FormatDurationCase> {};

TEST_P(FormatDurationTest, WritesCompactForm) {
  EXPECT_EQ(FormatDuration(Duration(GetParam().nanos)), GetParam().text);
}

// Under a second a single unit is used, with a fraction if needed: 2,200,000 ns is "2.2ms". From a
// second up the text runs from the largest unit in use down to seconds, keeping zeros, so 120 s is
// "2m0s" and three hours is "3h0m0s". Trailing zeros of a fraction are dropped. The smallest count
// has no positive counterpart in 64 bits, so its digits, ending in 808, cannot come from simply
// negating it.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatDurationTest,
    testing::Values(FormatDurationCase{0, "0s"}, FormatDurationCase{1, "1ns"}, FormatDurationCase{3, "3ns"},
                    FormatDurationCase{999, "999ns"}, FormatDurationCase{1'000, "1\u00b5s"},
                    FormatDurationCase{1'500, "1.5\u00b5s"}, FormatDurationCase{2'200'000, "2.2ms"},
                    FormatDurationCase{500'000'000, "500ms"}, FormatDurationCase{999'999'999, "999.999999ms"},
                    FormatDurationCase{1'000'000'000, "1s"}, FormatDurationCase{1'500'000'000, "1.5s"},
                    FormatDurationCase{1'000'000'001, "1.000000001s"}, FormatDurationCase{64'000'000'000, "1m4s"},
                    FormatDurationCase{120'000'000'000, "2m0s"}, FormatDurationCase{3'723'500'000'000, "1h2m3.5s"},
                    FormatDurationCase{10'800'000'000'000, "3h0m0s"}, FormatDurationCase{-1'500'000'000, "-1.5s"},
                    FormatDurationCase{-1, "-1ns"},
                    FormatDurationCase{kInt64Max, "2562047h47m16.854775807s"},
                    FormatDurationCase{kInt64Min, "-2562047h47m16.854775808s"}));

// One table type serves the accepted, rejected and overflowing suites; an empty nanos means the
// text has to fail.
struct ParseDurationCase {
  const char* text;
  std::optional<int64_t> nanos;  // nullopt: rejected
};

// Named in test output by its input, not by its bytes.
void PrintTo(const ParseDurationCase& c, std::ostream* out) { *out << testing::PrintToString(c.text); }

class ParseDurationTest : public testing::TestWithParam<ParseDurationCase> {};

// Rejected texts are checked here only for failing; their exact messages are pinned in ErrorTexts.
TEST_P(ParseDurationTest, ReadsOrRejects) {
  const ParseDurationCase& c = GetParam();
  Result<Duration> parsed = ParseDuration(c.text);
  if (c.nanos) {
    ASSERT_THAT(parsed, testsupport::Succeeds()) << c.text;
    EXPECT_EQ(parsed->count(), *c.nanos) << c.text;
  } else {
    // The streamed part runs only when the expectation fails, that is when parsing succeeded, so
    // parsed holds a value whenever count() is called.
    EXPECT_FALSE(parsed.ok()) << c.text << " read as " << parsed->count();
  }
}

// One second in nanoseconds, to keep the expected values in the tables short.
constexpr int64_t kS = 1'000'000'000;

// One leading sign covers the whole sum: "-2m3.4s" is -(120 + 3.4) s. Units may come in any order,
// so "10.5s4m" is 250.5 s, and a bare zero needs no unit. Both Unicode spellings of the micro
// prefix are read. Long fractions must not overflow, and what is left below a nanosecond is
// dropped: 0.830103483285477580700h is about 2,988,372,539,827.7 ns and reads as ...827.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseDurationTest,
    testing::Values(ParseDurationCase{"0", 0}, ParseDurationCase{"-0", 0}, ParseDurationCase{"+0", 0},
                    ParseDurationCase{"0s", 0}, ParseDurationCase{"5s", 5 * kS}, ParseDurationCase{"+5s", 5 * kS},
                    ParseDurationCase{"-5s", -5 * kS}, ParseDurationCase{"90s", 90 * kS},
                    ParseDurationCase{"1m30s", 90 * kS}, ParseDurationCase{"1.5h", 5400 * kS},
                    ParseDurationCase{"-500ms", -500'000'000}, ParseDurationCase{"1.s", kS},
                    ParseDurationCase{".5s", kS / 2}, ParseDurationCase{"1.004s", 1'004'000'000},
                    ParseDurationCase{"100.00100s", 100'001'000'000}, ParseDurationCase{"10ns", 10},
                    ParseDurationCase{"11us", 11'000}, ParseDurationCase{"12\u00b5s", 12'000},
                    ParseDurationCase{"12\u03bcs", 12'000}, ParseDurationCase{"13ms", 13'000'000},
                    ParseDurationCase{"15m", 900 * kS}, ParseDurationCase{"16h", 57'600 * kS},
                    ParseDurationCase{"10.5s4m", 250'500'000'000}, ParseDurationCase{"-2m3.4s", -123'400'000'000},
                    ParseDurationCase{"1h2m3s4ms5us6ns", 3'723'004'005'006},
                    ParseDurationCase{"0.3333333333333333333h", 1'200 * kS},
                    ParseDurationCase{"0.830103483285477580700h", 2'988'372'539'827},
                    ParseDurationCase{"9223372036854775807ns", kInt64Max},
                    ParseDurationCase{"9223372036s854ms775us807ns", kInt64Max},
                    ParseDurationCase{"-9223372036854775808ns", kInt64Min},
                    ParseDurationCase{"2562047h", int64_t{2'562'047} * 3'600 * kS}));

// A sign is allowed only at the front, units are case-sensitive and there is no unit for days. The
// limits are exact: 9223372036854775808ns fails without a minus sign although it is accepted with
// one, and adding 1ns to the largest value fails even though both terms fit on their own.
INSTANTIATE_TEST_SUITE_P(
    Rejected, ParseDurationTest,
    testing::Values(ParseDurationCase{"", std::nullopt}, ParseDurationCase{"1", std::nullopt},
                    ParseDurationCase{"-", std::nullopt}, ParseDurationCase{"s", std::nullopt},
                    ParseDurationCase{".", std::nullopt}, ParseDurationCase{".s", std::nullopt},
                    ParseDurationCase{"-.s", std::nullopt}, ParseDurationCase{"1d", std::nullopt},
                    ParseDurationCase{"1S", std::nullopt}, ParseDurationCase{"1 s", std::nullopt},
                    ParseDurationCase{" 1s", std::nullopt}, ParseDurationCase{"1s ", std::nullopt},
                    ParseDurationCase{"--1s", std::nullopt}, ParseDurationCase{"1s-1s", std::nullopt},
                    ParseDurationCase{"9223372036854775808ns", std::nullopt},
                    ParseDurationCase{"9223372036854775807ns1ns", std::nullopt},
                    ParseDurationCase{"-9223372036854775809ns", std::nullopt},
                    ParseDurationCase{"99999999999999999999ns", std::nullopt},
                    ParseDurationCase{"2562048h", std::nullopt}, ParseDurationCase{"\x85\x85", std::nullopt}));

// Sums whose terms each fit but whose total wraps past 2^64.
INSTANTIATE_TEST_SUITE_P(
    OverflowingSums, ParseDurationTest,
    testing::Values(ParseDurationCase{"9223372036854775808ns9223372036854775808ns", std::nullopt},
                    ParseDurationCase{"9223372036854775808ns9223372036854775808ns1s", std::nullopt},
                    ParseDurationCase{"-9223372036854775808ns9223372036854775808ns3s", std::nullopt},
                    ParseDurationCase{"+9223372036854775808ns9223372036854775808ns1ns", std::nullopt}));

// There are three kinds of failure: text with no readable number or a value out of range, a number
// with no unit, and a unit that is not known. The messages repeat the whole input, not only the
// part that failed.
TEST(ParseDuration, ErrorTexts) {
  EXPECT_EQ(ParseDuration("").error().message(), "invalid duration \"\"");
  EXPECT_EQ(ParseDuration(".s").error().message(), "invalid duration \".s\"");
  EXPECT_EQ(ParseDuration("2562048h").error().message(), "invalid duration \"2562048h\"");
  EXPECT_EQ(ParseDuration("9223372036854775808ns9223372036854775808ns1s").error().message(),
            "invalid duration \"9223372036854775808ns9223372036854775808ns1s\"");
  EXPECT_EQ(ParseDuration("1").error().message(), "missing unit in duration \"1\"");
  EXPECT_EQ(ParseDuration("1m30").error().message(), "missing unit in duration \"1m30\"");
  EXPECT_EQ(ParseDuration("1d").error().message(), "unknown unit \"d\" in duration \"1d\"");
  // The unit is taken to run up to the next digit, so the quotation mark belongs to it and both x
  // and the mark are reported, with the mark escaped.
  EXPECT_EQ(ParseDuration("1m2x\"3s").error().message(), "unknown unit \"x\\\"\" in duration \"1m2x\\\"3s\"");
  // Bytes outside printable ASCII are written as \x escapes, even in valid UTF-8.
  EXPECT_EQ(ParseDuration("3\u00b5").error().message(), "unknown unit \"\\xc2\\xb5\" in duration \"3\\xc2\\xb5\"");
  // The tab is written as \x09, where Quote would write \t, so the two kinds of quoting cannot be
  // swapped without changing these messages.
  EXPECT_EQ(ParseDuration("\x85\tx").error().message(), "invalid duration \"\\x85\\x09x\"");
}

TEST(Duration, FormatReadsBack) {
  // The braces give each element the type int64_t; a braced list of mixed integer types would not
  // compile in a range-based for.
  for (int64_t nanos : {int64_t{0}, int64_t{1}, int64_t{1'500}, int64_t{3'723'500'000'000}, int64_t{-90'000'000'001},
                        kInt64Max, kInt64Min}) {
    Result<Duration> parsed = ParseDuration(FormatDuration(Duration(nanos)));
    ASSERT_TRUE(parsed.ok()) << nanos;
    // The count must match to the nanosecond, including the smallest value, whose size is one more
    // than the largest.
    EXPECT_EQ(parsed->count(), nanos);
  }
}

TEST(Duration, SaturatingArithmetic) {
  EXPECT_EQ(AddSaturating(kSecond, kMillisecond), Duration(1'001'000'000));
  EXPECT_EQ(AddSaturating(kMaxDuration, kNanosecond), kMaxDuration);
  EXPECT_EQ(AddSaturating(kMinDuration, -kNanosecond), kMinDuration);
  // The smallest duration is one nanosecond further from zero than the largest, so the sum is -1
  // and nothing is clamped.
  EXPECT_EQ(AddSaturating(kMaxDuration, kMinDuration), Duration(-1));
  EXPECT_EQ(MulSaturating(kSecond, 120), 2 * kMinute);
  EXPECT_EQ(MulSaturating(kSecond, -3), -3 * kSecond);
  // An hour is 3.6e12 ns and 2^40 is about 1.1e12, so the product is near 4e24, far above the
  // limit of about 9.2e18. The sign of the true product decides which end is returned, as the next
  // two lines show.
  EXPECT_EQ(MulSaturating(kHour, int64_t{1} << 40), kMaxDuration);
  EXPECT_EQ(MulSaturating(kHour, -(int64_t{1} << 40)), kMinDuration);
  EXPECT_EQ(MulSaturating(-kHour, -(int64_t{1} << 40)), kMaxDuration);
  // The exact product is one more than the largest duration, so it is clamped. This pair also
  // overflows in plain 64-bit arithmetic, although neither factor looks large.
  EXPECT_EQ(MulSaturating(kMinDuration, -1), kMaxDuration);
  EXPECT_EQ(MulSaturating(kMaxDuration, 0), Duration(0));
}

// --- Instants -----------------------------------------------------------

TEST(Time, FromUnixNormalisesNanoseconds) {
  // A negative nanosecond part borrows from the seconds: 1 s less 1 ns is 0 s and 999,999,999 ns.
  EXPECT_EQ(Time::FromUnix(1, -1), Time::FromUnix(0, 999'999'999));
  // The seconds round towards the past, so that the nanosecond part is not negative: -1.5 s is
  // kept as -2 s plus 500,000,000 ns.
  Time t = Time::FromUnix(0, -1'500'000'000);
  EXPECT_EQ(t.UnixSeconds(), -2);
  EXPECT_EQ(t.Nanosecond(), 500'000'000);
  // More than a second of nanoseconds carries over: 5 s plus 2.5 s is 7 s and 500,000,000 ns.
  t = Time::FromUnix(5, 2'500'000'000);
  EXPECT_EQ(t.UnixSeconds(), 7);
  EXPECT_EQ(t.Nanosecond(), 500'000'000);
  t = Time::FromUnixNanos(-1);
  EXPECT_EQ(t.UnixSeconds(), -1);
  EXPECT_EQ(t.Nanosecond(), 999'999'999);
}

TEST(Time, RangeEndsAndClamping) {
  // A default Time is the start of year 1, which is also the lower end of the range, and not the
  // Unix epoch. The last check in this test guards that difference.
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time::Min(), Time());
  EXPECT_EQ(Time().UnixSeconds(), -62'135'596'800);
  EXPECT_EQ(Time::FromUnix(-62'135'596'800), Time());
  EXPECT_EQ(Time::Max().UnixSeconds(), 253'402'300'799);
  EXPECT_EQ(Time::Max().Nanosecond(), 999'999'999);
  // Both arguments are at their limit, so carrying nanoseconds into the seconds must not overflow
  // before the result is clamped.
  EXPECT_EQ(Time::FromUnix(kInt64Max, kInt64Max), Time::Max());
  EXPECT_EQ(Time::FromUnix(kInt64Min, kInt64Min), Time::Min());
  // One second past the end gives Max, including its nanosecond part of 999,999,999.
  EXPECT_EQ(Time::FromUnix(253'402'300'800), Time::Max());
  EXPECT_EQ(Time::FromUnix(-62'135'596'801), Time::Min());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(Time, UnixNanosRoundTripsAndClamps) {
  for (int64_t nanos : {int64_t{0}, int64_t{-1}, int64_t{1'700'000'000'123'456'789}, kInt64Max, kInt64Min}) {
    // A 64-bit count of nanoseconds reaches about 292 years either side of 1970, far less than a
    // Time can hold. Values inside that span come back exactly.
    EXPECT_EQ(Time::FromUnixNanos(nanos).UnixNanos(), nanos);
  }
  // Years 9999 and 1 lie outside what the count can express, so reading them gives the nearest
  // limit.
  EXPECT_EQ(Time::Max().UnixNanos(), kInt64Max);
  EXPECT_EQ(Time::Min().UnixNanos(), kInt64Min);
  // The Time itself moves on by a nanosecond here; it is the conversion to a count that is
  // clamped.
  EXPECT_EQ(Time::FromUnixNanos(kInt64Max).Add(kNanosecond).UnixNanos(), kInt64Max);
}

TEST(Time, AddSaturatesWithinRange) {
  const Time t = Time::FromUnix(100, 999'999'999);
  // The added nanosecond fills up the second, so the nanosecond part returns to zero and the
  // seconds rise by one.
  EXPECT_EQ(t.Add(kNanosecond), Time::FromUnix(101));
  // 100.999999999 s less 1.000000001 s is 99.999999998 s.
  EXPECT_EQ(t.Add(-kSecond - kNanosecond), Time::FromUnix(99, 999'999'998));
  // Two of the largest durations add up to about 584 years, which still fits in a Time. The
  // difference no longer fits in a Duration, so Sub returns its limit.
  EXPECT_EQ(t.Add(kMaxDuration).Add(kMaxDuration).Sub(t), kMaxDuration);
  EXPECT_EQ(Time::Max().Add(kNanosecond), Time::Max());
  EXPECT_EQ(Time::Max().Add(kMaxDuration), Time::Max());
  EXPECT_EQ(Time::Min().Add(-kNanosecond), Time::Min());
  EXPECT_EQ(Time::Min().Add(kMinDuration), Time::Min());
  // Max is an ordinary instant and not a marker for infinity: stepping back from it gives the
  // exact neighbour.
  EXPECT_EQ(Time::Max().Add(-kNanosecond), Time::FromUnix(253'402'300'799, 999'999'998));
}

TEST(Time, SubClampsToDurationRange) {
  const Time a = Time::FromUnix(10, 100);
  const Time b = Time::FromUnix(8, 200);
  // The nanosecond part of a is smaller than that of b, so a second is borrowed: 10.000000100 s
  // less 8.000000200 s is 1.999999900 s.
  EXPECT_EQ(a.Sub(b), Duration(1'999'999'900));
  EXPECT_EQ(b.Sub(a), Duration(-1'999'999'900));
  EXPECT_EQ(a.Sub(a), Duration(0));
  // The whole range spans nearly ten thousand years, against about 292 for a Duration, so both
  // directions are clamped.
  EXPECT_EQ(Time::Max().Sub(Time::Min()), kMaxDuration);
  EXPECT_EQ(Time::Min().Sub(Time::Max()), kMinDuration);
  // The edge of the range: exactly the largest and smallest durations.
  const Time epoch = Time::FromUnix(0);
  // These differences are exactly the limits and need no clamping, so they catch a range check
  // that is off by one.
  EXPECT_EQ(Time::FromUnixNanos(kInt64Max).Sub(epoch), kMaxDuration);
  EXPECT_EQ(Time::FromUnixNanos(kInt64Min).Sub(epoch), kMinDuration);
  EXPECT_TRUE(b.Before(a));
  EXPECT_TRUE(a.After(b));
  EXPECT_FALSE(a.Before(a));
}

// --- RFC 3339 -----------------------------------------------------------

struct FormatCase {
  // The instant to write; offset_seconds changes how it is shown and not which instant it is.
  Time time;
  int offset_seconds;
  const char* text;
};

// Named in test output by its input, not by its bytes.
void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.text; }

class FormatRfc3339Test : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatRfc3339Test, Writes) {
  EXPECT_EQ(FormatRfc3339(GetParam().time, GetParam().offset_seconds), GetParam().text);
}

// The local time is the instant plus the offset, and the date follows: 22:13:20 with 5 h 30 min
// added is 03:43:20 on the next day. A fraction loses its trailing zeros, so 100 ns is ".0000001",
// and is left out when it is zero. An hour west of the earliest instant is written with year 0000,
// which ParseRfc3339 would not read back.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatRfc3339Test,
    testing::Values(FormatCase{Time::FromUnix(0), 0, "1970-01-01T00:00:00Z"},
                    FormatCase{Time::FromUnix(0, 500'000'000), 0, "1970-01-01T00:00:00.5Z"},
                    FormatCase{Time::FromUnix(1'700'000'000, 123'456'789), 0, "2023-11-14T22:13:20.123456789Z"},
                    FormatCase{Time::FromUnix(1'700'000'000, 100), 0, "2023-11-14T22:13:20.0000001Z"},
                    FormatCase{Time::FromUnix(1'700'000'000), 5 * 3600 + 1800, "2023-11-15T03:43:20+05:30"},
                    FormatCase{Time::FromUnix(1'700'000'000), -8 * 3600, "2023-11-14T14:13:20-08:00"},
                    FormatCase{Time::FromUnix(1'709'208'000), 0, "2024-02-29T12:00:00Z"},
                    FormatCase{Time::FromUnix(-2'203'891'200), 0, "1900-03-01T00:00:00Z"},
                    FormatCase{Time::FromUnix(-1), 0, "1969-12-31T23:59:59Z"},
                    FormatCase{Time(), 0, "0001-01-01T00:00:00Z"},
                    FormatCase{Time(), -3600, "0000-12-31T23:00:00-01:00"},
                    FormatCase{Time::Max(), 0, "9999-12-31T23:59:59.999999999Z"},
                    // Seconds of an offset are not shown.
                    FormatCase{Time::FromUnix(0), 3600 + 59, "1970-01-01T01:00:59+01:00"}));

// The expected instant is given in UTC, after the offset in the text has been applied.
struct ParseCase {
  const char* text;
  std::optional<int64_t> unix_seconds;  // nullopt: rejected
  int32_t nanos = 0;
};

// Named in test output by its input, not by its bytes.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << testing::PrintToString(c.text); }

class ParseRfc3339Test : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseRfc3339Test, ReadsOrRejects) {
  const ParseCase& c = GetParam();
  Result<Time> parsed = ParseRfc3339(c.text);
  if (c.unix_seconds) {
    ASSERT_THAT(parsed, testsupport::Succeeds()) << c.text;
    EXPECT_EQ(parsed->UnixSeconds(), *c.unix_seconds) << c.text;
    EXPECT_EQ(parsed->Nanosecond(), c.nanos) << c.text;
  } else {
    ASSERT_FALSE(parsed.ok()) << c.text;
    // Only the common start of the message is checked for each rejected text; the reasons are
    // pinned in ErrorTexts.
    EXPECT_TRUE(parsed.error().message().starts_with("parsing time \"")) << parsed.error().message();
  }
}

// The offset is subtracted to reach UTC: 00:59:59 is 3,599 s and +23:59 is 86,340 s, which gives
// -82,741. An offset of -00:00 counts as UTC. The year 2000 has a 29 February because it is
// divisible by 400; 1900, among the rejected texts, does not.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseRfc3339Test,
    testing::Values(ParseCase{"1970-01-01T00:00:00Z", 0}, ParseCase{"2023-11-14T22:13:20.123456789Z", 1'700'000'000, 123'456'789},
                    ParseCase{"2023-11-14T22:13:20.5Z", 1'700'000'000, 500'000'000},
                    ParseCase{"2023-11-15T03:43:20.5+05:30", 1'700'000'000, 500'000'000},
                    ParseCase{"2023-11-14T14:13:20-08:00", 1'700'000'000},
                    ParseCase{"1970-01-01T00:00:00-00:00", 0}, ParseCase{"2024-02-29T12:00:00Z", 1'709'208'000},
                    ParseCase{"2000-02-29T00:00:00Z", 951'782'400}, ParseCase{"0001-01-01T00:00:00Z", -62'135'596'800},
                    ParseCase{"9999-12-31T23:59:59.999999999Z", 253'402'300'799, 999'999'999},
                    ParseCase{"1970-01-01T00:59:59+23:59", -82'741}));

// The reader is strict: capital T and Z, two digits in each field, a colon in the offset, a point
// and not a comma, at most nine fraction digits, and no leap second. The last two texts have valid
// fields but fall a minute outside the range once the offset is applied, so the range has to be
// checked after that step.
INSTANTIATE_TEST_SUITE_P(
    Rejected, ParseRfc3339Test,
    testing::Values(ParseCase{"", std::nullopt}, ParseCase{"2023-02-29T00:00:00Z", std::nullopt},
                    ParseCase{"1900-02-29T00:00:00Z", std::nullopt}, ParseCase{"2023-04-31T00:00:00Z", std::nullopt},
                    ParseCase{"2023-01-00T00:00:00Z", std::nullopt}, ParseCase{"2023-00-10T00:00:00Z", std::nullopt},
                    ParseCase{"2023-13-01T00:00:00Z", std::nullopt}, ParseCase{"2023-01-01T24:00:00Z", std::nullopt},
                    ParseCase{"2023-01-01T23:60:00Z", std::nullopt}, ParseCase{"2016-12-31T23:59:60Z", std::nullopt},
                    ParseCase{"2023-01-01t00:00:00Z", std::nullopt}, ParseCase{"2023-01-01T00:00:00z", std::nullopt},
                    ParseCase{"2023-01-01 00:00:00Z", std::nullopt}, ParseCase{"2023-1-01T00:00:00Z", std::nullopt},
                    ParseCase{"2023-01-01T0:00:00Z", std::nullopt}, ParseCase{"2023-01-01T00:00:00", std::nullopt},
                    ParseCase{"2023-01-01T00:00Z", std::nullopt}, ParseCase{"2023-01-01T00:00:00+0530", std::nullopt},
                    ParseCase{"2023-01-01T00:00:00+05", std::nullopt}, ParseCase{"2023-01-01T00:00:00+24:00", std::nullopt},
                    ParseCase{"2023-01-01T00:00:00+05:60", std::nullopt}, ParseCase{"2023-01-01T00:00:00.Z", std::nullopt},
                    ParseCase{"2023-01-01T00:00:00,5Z", std::nullopt},
                    ParseCase{"2023-01-01T00:00:00.1234567890Z", std::nullopt},
                    ParseCase{"2023-01-01T00:00:00ZZ", std::nullopt}, ParseCase{" 2023-01-01T00:00:00Z", std::nullopt},
                    ParseCase{"+2023-01-01T00:00:00Z", std::nullopt}, ParseCase{"0000-01-01T00:00:00Z", std::nullopt},
                    ParseCase{"10000-01-01T00:00:00Z", std::nullopt},
                    ParseCase{"0001-01-01T00:00:00+00:01", std::nullopt},
                    ParseCase{"9999-12-31T23:59:59-00:01", std::nullopt}));

TEST(ParseRfc3339, ErrorTexts) {
  EXPECT_EQ(ParseRfc3339("2023-02-29T00:00:00Z").error().message(),
            "parsing time \"2023-02-29T00:00:00Z\": day out of range");
  EXPECT_EQ(ParseRfc3339("2016-12-31T23:59:60Z").error().message(),
            "parsing time \"2016-12-31T23:59:60Z\": second out of range");
  // A layout error also shows the rest of the text from the place where reading stopped, while a
  // field out of range names just the field.
  EXPECT_EQ(ParseRfc3339("2023-01-01t00:00:00Z").error().message(),
            "parsing time \"2023-01-01t00:00:00Z\": want \"T\" at \"t00:00:00Z\"");
  EXPECT_EQ(ParseRfc3339("2023-01-01T00:00:00z").error().message(),
            "parsing time \"2023-01-01T00:00:00z\": want \"Z\" or a zone offset such as \"+02:00\" at \"z\"");
  EXPECT_EQ(ParseRfc3339("2023-01-01T00:00:00+24:00").error().message(),
            "parsing time \"2023-01-01T00:00:00+24:00\": timezone hour out of range");
  // The newline appears as \x0a in both places, so the message stays on one line.
  EXPECT_EQ(ParseRfc3339("2023-01-01T00:00:00Z\n").error().message(),
            "parsing time \"2023-01-01T00:00:00Z\\x0a\": extra text: \"\\x0a\"");
}

TEST(Rfc3339, FormatReadsBack) {
  // Both ends of the range, a fraction that ends in zeros, and an instant before 1970 with a
  // nanosecond part.
  for (Time t : {Time(), Time::Max(), Time::FromUnix(1'700'000'000, 120'000), Time::FromUnix(-1, 1)}) {
    for (int offset : {0, 3600, -(9 * 3600 + 30 * 60)}) {
      // With a negative offset the earliest instant is written with a date in year 0, which the
      // parser refuses.
      if (t == Time() && offset < 0) continue;  // year 0 is outside the range
      // An hour east of the last instant would fall in year 10000, which does not fit the four
      // digits of the year.
      if (t == Time::Max() && offset > 0) continue;
      Result<Time> parsed = ParseRfc3339(FormatRfc3339(t, offset));
      ASSERT_THAT(parsed, testsupport::Succeeds());
      EXPECT_EQ(*parsed, t) << FormatRfc3339(t, offset);
    }
  }
}

TEST(FormatRfc3339Local, UsesTheProcessTimeZone) {
  {
    // A POSIX rule: five and a half hours east of UTC, no data files needed.
    testsupport::ScopedTimeZone zone("XST-5:30");
    // In a POSIX rule the offset is what is added to local time to reach UTC, so the -5:30 in the
    // name comes out as +05:30 here. The 5,000 ns show as six decimals.
    EXPECT_EQ(FormatRfc3339Local(Time::FromUnix(1'700'000'000, 5'000)), "2023-11-15T03:43:20.000005+05:30");
    // The earliest instant works as well, since a zone east of UTC moves it forward and the date
    // stays in year 1.
    EXPECT_EQ(FormatRfc3339Local(Time()), "0001-01-01T05:30:00+05:30");
  }
  {
    // The previous zone object has gone out of scope by now, so the two settings do not overlap.
    // UTC is used for the last instant because a zone to the east would push its local date into
    // year 10000.
    testsupport::ScopedTimeZone zone("UTC0");
    // A local offset of zero is written as "Z" and not as "+00:00".
    EXPECT_EQ(FormatRfc3339Local(Time::Max()), "9999-12-31T23:59:59.999999999Z");
  }
}

}  // namespace
}  // namespace tavrik::base
