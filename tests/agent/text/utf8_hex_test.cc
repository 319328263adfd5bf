// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text/hex.h"
#include "text/utf8.h"

namespace tavrik::base {
namespace {

// The expected result of decoding the first character of bytes; size is how many bytes that
// character takes up.
struct RuneCase {
  std::string_view bytes;
  char32_t rune;
  size_t size;
  bool valid;
};

TEST(DecodeRuneTest, AcceptsShortestFormsAndRefusesTheRest) {
  // A refused sequence has size 1 whatever its length, so a caller can step over one byte and try
  // again at the next. For the truncated e2 80 that means one replacement rune and an advance of
  // one byte, not two.
  const RuneCase cases[] = {
      {.bytes = "A", .rune = 'A', .size = 1, .valid = true},
      {.bytes = "\xC2\x80", .rune = 0x80, .size = 2, .valid = true},
      {.bytes = "\xE2\x80\xA8", .rune = 0x2028, .size = 3, .valid = true},
      {.bytes = "\xF4\x8F\xBF\xBF", .rune = 0x10FFFF, .size = 4, .valid = true},
      {.bytes = "\xC0\xAF", .rune = kReplacementRune, .size = 1, .valid = false},          // overlong
      {.bytes = "\xE0\x9F\xBF", .rune = kReplacementRune, .size = 1, .valid = false},      // overlong
      {.bytes = "\xED\xA0\x80", .rune = kReplacementRune, .size = 1, .valid = false},      // surrogate
      {.bytes = "\xF4\x90\x80\x80", .rune = kReplacementRune, .size = 1, .valid = false},  // above U+10FFFF
      {.bytes = "\xE2\x80", .rune = kReplacementRune, .size = 1, .valid = false},          // truncated
      {.bytes = "\x80", .rune = kReplacementRune, .size = 1, .valid = false},              // continuation byte
  };
  for (const RuneCase& c : cases) {
    const DecodedRune decoded = DecodeRune(c.bytes);
    // The inputs include bytes that are not text, so failures name them in hex.
    EXPECT_EQ(decoded.rune, c.rune) << HexEncode(c.bytes);
    EXPECT_EQ(decoded.size, c.size) << HexEncode(c.bytes);
    EXPECT_EQ(decoded.valid, c.valid) << HexEncode(c.bytes);
    // Only valid input can be encoded back. For a refused byte, rune is the replacement character,
    // whose encoding differs from the input.
    if (c.valid) {
      std::string encoded;
      AppendRune(encoded, decoded.rune);
      EXPECT_EQ(encoded, c.bytes);
    }
  }
  // Decoding starts at the offset given.
  EXPECT_EQ(DecodeRune("x\xC3\xA9", 1).rune, 0xE9u);
}

TEST(HexTest, EncodesAndReadsDigits) {
  // The length is given because the first byte is NUL and would otherwise end the view at once.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x0f\xab\xff", 4)), "000fabff");
  std::string out;
  // The last number is the count of digits to write. Both calls append, so out ends up holding the
  // two results side by side.
  AppendHex(out, 0x2028, 4);
  AppendHex(out, 0xe9, 2, HexCase::kUpper);
  EXPECT_EQ(out, "2028E9");
  EXPECT_EQ(HexDigitValue('7'), 7);
  EXPECT_EQ(HexDigitValue('b'), 11);
  EXPECT_EQ(HexDigitValue('F'), 15);
  // -1 marks a character that is not a hex digit; zero could not, being the value of '0'.
  EXPECT_EQ(HexDigitValue('g'), -1);
}

}  // namespace
}  // namespace tavrik::base
