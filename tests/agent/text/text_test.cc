// SPDX-License-Identifier: Apache-2.0
#include "text/text.h"
#include "support/error_matchers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace tavrik::base {
namespace {

using namespace std::string_literals;

// Both members are std::string so that a case can hold a NUL byte; a plain character pointer would
// end the text there.
struct QuoteCase {
  std::string text;
  std::string quoted;
};

// Named in test output by its input, not by its bytes.
void PrintTo(const QuoteCase& c, std::ostream* out) { *out << c.quoted; }

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, Escapes) { EXPECT_EQ(Quote(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    testing::Values(QuoteCase{"", R"("")"}, QuoteCase{"plain text", R"("plain text")"},
                    QuoteCase{R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
                    QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"}, QuoteCase{"\0"s, R"("\x00")"},
                    QuoteCase{"\x1b[0m", R"("\x1b[0m")"}, QuoteCase{"\x7f", R"("\x7f")"},
                    // Bytes that are not UTF-8: stray, truncated, overlong, surrogate.
                    QuoteCase{"a\xff", R"("a\xff")"}, QuoteCase{"\xe2\x82", R"("\xe2\x82")"},
                    QuoteCase{"\xc0\xaf", R"("\xc0\xaf")"}, QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},
                    QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
                    // Printable Unicode stays as it is, U+FFFD included.
                    QuoteCase{"caf\u00e9 \u65e5\u672c \U0001f600 \ufffd", "\"caf\u00e9 \u65e5\u672c \U0001f600 \ufffd\""},
                    // Non-printable code points from 0x80 up.
                    QuoteCase{"\u0085", R"("\u0085")"}, QuoteCase{"\u00a0", R"("\u00a0")"},
                    QuoteCase{"\u00ad", R"("\u00ad")"}, QuoteCase{"\u200b", R"("\u200b")"},
                    QuoteCase{"a\u2028b\u2029", R"("a\u2028b\u2029")"}, QuoteCase{"\u202e", R"("\u202e")"},
                    QuoteCase{"\ufeff", R"("\ufeff")"}, QuoteCase{"\ue000", R"("\ue000")"},
                    QuoteCase{"\U000f0000", R"("\U000f0000")"}, QuoteCase{"\U000e0041", R"("\U000e0041")"}));

// The text is compared exactly, so a case pins the digits, the sign and the choice between plain
// and exponent form.
struct FormatFloatCase {
  double value;
  const char* text;
};

// Named in test output by its input, not by its bytes.
void PrintTo(const FormatFloatCase& c, std::ostream* out) { *out << c.text; }

class FormatFloatTest : public testing::TestWithParam<FormatFloatCase> {};

TEST_P(FormatFloatTest, WritesShortestForm) { EXPECT_EQ(FormatFloat(GetParam().value), GetParam().text); }

// Plain digits are used up to 1e20 and an exponent from 1e21; on the small side 0.0001 is still
// plain and 1e-07 is not. The exponent has a sign and at least two digits. Negative zero keeps its
// sign, and 0.1 + 0.2 needs 17 digits because fewer would read back as a different double.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatFloatTest,
    testing::Values(FormatFloatCase{0.8, "0.8"}, FormatFloatCase{1.5, "1.5"}, FormatFloatCase{-0.5, "-0.5"},
                    FormatFloatCase{100, "100"}, FormatFloatCase{0, "0"}, FormatFloatCase{-0.0, "-0"},
                    FormatFloatCase{123456, "123456"}, FormatFloatCase{1e6, "1000000"},
                    FormatFloatCase{1234567, "1234567"}, FormatFloatCase{1e20, "100000000000000000000"}, FormatFloatCase{1e21, "1e+21"},
                    FormatFloatCase{1e-07, "1e-07"}, FormatFloatCase{0.0001, "0.0001"},
                    FormatFloatCase{0.00012, "0.00012"}, FormatFloatCase{0.1 + 0.2, "0.30000000000000004"},
                    FormatFloatCase{1.5e300, "1.5e+300"}, FormatFloatCase{-2.5e-100, "-2.5e-100"},
                    FormatFloatCase{5e-324, "5e-324"},
                    FormatFloatCase{std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
                    FormatFloatCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                    FormatFloatCase{std::numeric_limits<double>::infinity(), "+Inf"},
                    FormatFloatCase{-std::numeric_limits<double>::infinity(), "-Inf"}));

TEST(FormatFloat, ReadsBack) {
  // The list takes in the smallest normal double and the smallest subnormal. The literal
  // 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so the value under test is already
  // 9007199254740992.
  for (double value : {0.8, 1.0 / 3, -1e-300, 123456.789, 9007199254740993.0, 2.2250738585072014e-308, 4.9e-324}) {
    Result<double> parsed = ParseFloat(FormatFloat(value));
    ASSERT_TRUE(parsed.ok()) << FormatFloat(value);
    // The comparison is exact on purpose: the shortest form may drop digits only as long as the
    // same double comes back.
    EXPECT_EQ(*parsed, value) << FormatFloat(value);
  }
}

struct ParseFloatCase {
  const char* text;
  std::optional<double> value;  // nullopt: invalid syntax
};

// Named in test output by its input, not by its bytes.
void PrintTo(const ParseFloatCase& c, std::ostream* out) { *out << testing::PrintToString(c.text); }

class ParseFloatTest : public testing::TestWithParam<ParseFloatCase> {};

TEST_P(ParseFloatTest, ReadsOrRejects) {
  const ParseFloatCase& c = GetParam();
  Result<double> parsed = ParseFloat(c.text);
  if (c.value) {
    ASSERT_THAT(parsed, testsupport::Succeeds()) << c.text;
    EXPECT_EQ(*parsed, *c.value) << c.text;
    // -0.0 == 0.0 holds, so the equality above cannot tell them apart; the sign bit is what
    // separates "-0" and "-1e-400" from plain zero.
    EXPECT_EQ(std::signbit(*parsed), std::signbit(*c.value)) << c.text;
  } else {
    ASSERT_FALSE(parsed.ok()) << c.text;
    // The input appears in the message in quoted form, so a byte such as ff is shown as an escape.
    EXPECT_EQ(parsed.error().message(), "not a decimal number: " + Quote(c.text));
    // Callers can tell bad syntax from a number out of range by this error value, without
    // comparing message text.
    EXPECT_TRUE(parsed.error().Is(ErrParseSyntax()));
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// A point needs digits on one side only, so ".5" and "1." are both read. A zero mantissa stays
// zero however large the exponent is. Results too small for a double become zero and keep their
// sign. Infinity is read in either spelling and in any letter case.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseFloatTest,
    testing::Values(ParseFloatCase{"1", 1}, ParseFloatCase{"+1", 1}, ParseFloatCase{"-1.5", -1.5},
                    ParseFloatCase{"0.8", 0.8}, ParseFloatCase{".5", 0.5}, ParseFloatCase{"1.", 1},
                    ParseFloatCase{"-.5", -0.5}, ParseFloatCase{"00012", 12}, ParseFloatCase{"1e3", 1000},
                    ParseFloatCase{"1E-3", 0.001}, ParseFloatCase{"1e+3", 1000}, ParseFloatCase{"-0", -0.0},
                    ParseFloatCase{"0e999999999999999999", 0}, ParseFloatCase{"5e-324", 5e-324},
                    ParseFloatCase{"1.7976931348623157e308", 1.7976931348623157e308},
                    // Below the smallest subnormal: zero, not an error.
                    ParseFloatCase{"1e-400", 0}, ParseFloatCase{"-1e-400", -0.0},
                    ParseFloatCase{"0.000000000000000000000000000001e-350", 0}, ParseFloatCase{"Inf", kInf},
                    ParseFloatCase{"+Inf", kInf}, ParseFloatCase{"-Inf", -kInf}, ParseFloatCase{"inf", kInf},
                    ParseFloatCase{"INFINITY", kInf}, ParseFloatCase{"-infinity", -kInf}));

// The whole text must be a number: spaces, digit separators, hexadecimal and a suffix such as "1f"
// are refused. Infinity has to be spelled in its short or its full form, so "infin" fails. NaN is
// accepted without a sign only.
INSTANTIATE_TEST_SUITE_P(
    Rejected, ParseFloatTest,
    testing::Values(ParseFloatCase{"", std::nullopt}, ParseFloatCase{" 1", std::nullopt},
                    ParseFloatCase{"1 ", std::nullopt}, ParseFloatCase{"1_0", std::nullopt},
                    ParseFloatCase{"0x1p3", std::nullopt}, ParseFloatCase{"0x10", std::nullopt},
                    ParseFloatCase{"+nan", std::nullopt}, ParseFloatCase{"-NaN", std::nullopt},
                    ParseFloatCase{"infin", std::nullopt}, ParseFloatCase{"infinityy", std::nullopt},
                    ParseFloatCase{"1e", std::nullopt}, ParseFloatCase{"1e+", std::nullopt},
                    ParseFloatCase{".", std::nullopt}, ParseFloatCase{"-", std::nullopt},
                    ParseFloatCase{"+", std::nullopt}, ParseFloatCase{"e5", std::nullopt},
                    ParseFloatCase{"1.2.3", std::nullopt}, ParseFloatCase{"--1", std::nullopt},
                    ParseFloatCase{"+-1", std::nullopt}, ParseFloatCase{"1f", std::nullopt},
                    ParseFloatCase{"1e5.5", std::nullopt}, ParseFloatCase{"\xff", std::nullopt}));

// NaN has a test of its own because it compares unequal to itself, so the equality check in the
// table above could not pass for it.
TEST(ParseFloat, NaNInAnyCase) {
  for (const char* text : {"NaN", "nan", "NAN"}) {
    Result<double> parsed = ParseFloat(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_TRUE(std::isnan(*parsed)) << text;
  }
}

TEST(ParseFloat, OutOfRange) {
  // Overflow is an error, unlike underflow, which gives zero. 1.7976931348623159e308 differs from
  // the largest double only in its last digit, yet it lies close enough to the next step to round
  // up past the range.
  for (const char* text : {"1e400", "-1e400", "1.7976931348623159e308", "123456789e999999999999"}) {
    Result<double> parsed = ParseFloat(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().message(), "number out of range: \""s + text + "\"");
    EXPECT_TRUE(parsed.error().Is(ErrParseRange()));
  }
  // The literal is in two parts because a \x escape takes as many hex digits as follow and would
  // swallow the "1e400". The control character makes the text malformed, so the syntax error is
  // reported and not the range error.
  EXPECT_EQ(ParseFloat("\x01" "1e400").error().message(), R"(not a decimal number: "\x011e400")");
}

// Rounding and range at the edges of a double, as the JSON reader and
// ParseFloat see them.
TEST(ReadDecimalDouble, EdgesOfTheRange) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  // 17 significant digits and 292 zeros write the largest double as a plain integer. One more zero
  // multiplies it by ten and overflows without any exponent in the text.
  const std::string max_digits = "17976931348623157" + std::string(292, '0');  // 309 digits
  struct Case {
    std::string text;
    double value;
    // Set for overflow and for underflow alike, and value is still filled in: an infinity, or a
    // zero with the sign of the input. ParseFloat is milder with underflow: it accepts "1e-400" as
    // zero, while this flag is true for the same text.
    bool out_of_range;
  } cases[] = {
      {"1e308", 1e308, false},
      {"1.7976931348623158e308", kMax, false},  // rounds down to the largest
      {max_digits, kMax, false},
      {max_digits + "0", kInf, true},
      {"1e309", kInf, true},
      {"-1e309", -kInf, true},
      {"4.9e-324", kTiny, false},  // the smallest subnormal: in range
      {"2.4703282292062328e-324", kTiny, false},  // just above half of it rounds up
      {"2.4703282292062327e-324", 0, true},  // just below rounds to zero
      {"2e-324", 0, true},
      {"1e-310", 1e-310, false},
      {"1e-400", 0, true},
      {"-1e-400", -0.0, true},
      {"-0", -0.0, false},
      {"0e999999999", 0, false},
      {"9007199254740993", 9007199254740992.0, false},  // a tie: to even
      {"0." + std::string(400, '0') + "1e401", 1, false},
  };
  // In the last case the digits alone stand for 1e-401 and the exponent alone would overflow, yet
  // together they make 1. The range can therefore be judged only after the position of the point
  // and the exponent have been combined.
  for (const Case& c : cases) {
    const std::optional<DecimalDouble> read = ReadDecimalDouble(c.text);
    // An ASSERT, because read is dereferenced on the lines below.
    ASSERT_TRUE(read.has_value()) << c.text;
    EXPECT_EQ(read->value, c.value) << c.text;
    // Needed for the negative zeros, which equal positive zero in the check above.
    EXPECT_EQ(std::signbit(read->value), std::signbit(c.value)) << c.text;
    EXPECT_EQ(read->out_of_range, c.out_of_range) << c.text;
  }
  // Text that is not a complete number gives no value at all, which keeps it apart from a number
  // that is merely out of range.
  for (std::string_view bad : {"", "1e", "1x"}) EXPECT_FALSE(ReadDecimalDouble(bad).has_value()) << bad;
  // The explicit length of 3 keeps the NUL inside the view, so reading must not stop at it and
  // return 1. The literal is split because "\02" would be a single octal escape.
  EXPECT_FALSE(ReadDecimalDouble(std::string_view("1\0" "2", 3)).has_value());
}

TEST(IsValidUtf8, AcceptsOnlyShortestScalarEncodings) {
  EXPECT_TRUE(IsValidUtf8(""));
  // DEL is valid UTF-8 even though Quote escapes it: validity and printability are separate
  // questions.
  EXPECT_TRUE(IsValidUtf8("ascii \x7f"));
  EXPECT_TRUE(IsValidUtf8("caf\u00e9 \u65e5\u672c \U0001f600 \U0010ffff \ufffd"));
  EXPECT_TRUE(IsValidUtf8("\0"s));
  // These sit on the edges of the rules. e0 9f bf and f0 8f bf bf are the last overlong three-byte
  // and four-byte forms, ed a0 80 and ed bf bf are the first and last surrogates, and f4 90 80 80
  // would be U+110000, one past the end. One case has a valid three-byte character before a
  // cut-off one, so the check has to run to the end of the text.
  for (const std::string& bad : {"\x80"s, "\xff"s, "\xc0\x80"s, "\xc1\xbf"s, "\xe0\x80\x80"s, "\xe0\x9f\xbf"s,
                                "\xf0\x8f\xbf\xbf"s, "\xed\xa0\x80"s, "\xed\xbf\xbf"s, "\xf4\x90\x80\x80"s,
                                "\xf5\x80\x80\x80"s, "\xe2\x82"s, "a\xe2\x82\xac" "b\xe2"s, "\xc3\x28"s}) {
    EXPECT_FALSE(IsValidUtf8(bad)) << Quote(bad);
  }
}

TEST(TrimSpaceAndToLower, Basics) {
  // All six ASCII white space characters are stripped at the ends, while the space inside the text
  // stays.
  EXPECT_EQ(TrimSpace(" \t\n\v\f\rx y\r\n"), "x y");
  EXPECT_EQ(TrimSpace(" \n "), "");
  // The bytes c3 89 are a capital E with an acute accent in UTF-8. They come back unchanged, so
  // lowering applies to ASCII letters and leaves multi-byte characters intact.
  EXPECT_EQ(ToLower("MiXeD-123\xc3\x89"), "mixed-123\xc3\x89");
}

}  // namespace
}  // namespace tavrik::base
