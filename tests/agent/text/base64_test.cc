// SPDX-License-Identifier: Apache-2.0
#include "text/base64.h"
#include "support/error_matchers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrik::base {
namespace {

using namespace std::string_literals;

// Each vector runs through both encoders and both decoders, so an error made alike in an encoder
// and its decoder still shows against the fixed text.
TEST(Base64, EncodesStandardAndURLForms) {
  struct Vector {
    std::string bytes, standard, url_raw;
  };
  // One leftover byte gives two characters and "==", two give three and "=", and the raw form
  // drops the padding. The bytes fb ff split into the six-bit values 62, 63 and 60, which reach
  // the two characters where the alphabets differ: "+/8=" against "-_8". The s suffix keeps the
  // NUL bytes in the last vector.
  for (const Vector& v : {Vector{"", "", ""}, Vector{"f", "Zg==", "Zg"}, Vector{"fo", "Zm8=", "Zm8"},
                          Vector{"foo", "Zm9v", "Zm9v"}, Vector{"foob", "Zm9vYg==", "Zm9vYg"},
                          Vector{"fooba", "Zm9vYmE=", "Zm9vYmE"}, Vector{"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                          Vector{"\xfb\xff", "+/8=", "-_8"}, Vector{"\0\0\0"s, "AAAA", "AAAA"}}) {
    EXPECT_EQ(Base64Encode(v.bytes), v.standard);
    EXPECT_EQ(Base64UrlEncodeRaw(v.bytes), v.url_raw);
    Result<std::string> standard = Base64Decode(v.standard);
    ASSERT_THAT(standard, testsupport::Succeeds()) << v.standard;
    EXPECT_EQ(*standard, v.bytes);
    Result<std::string> url = Base64UrlDecodeRaw(v.url_raw);
    ASSERT_THAT(url, testsupport::Succeeds()) << v.url_raw;
    EXPECT_EQ(*url, v.bytes);
  }
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (size_t length = 0; length <= 7; ++length) {
    // The prefix of 0 to 7 bytes makes slices of 256 to 263 bytes. That covers the three
    // remainders modulo 3 and moves each byte value through each position of a three-byte group.
    const std::string slice = bytes.substr(200, length) + bytes;
    EXPECT_EQ(Base64Decode(Base64Encode(slice)).value(), slice);
    EXPECT_EQ(Base64UrlDecodeRaw(Base64UrlEncodeRaw(slice)).value(), slice);
  }
}

struct DecodeCase {
  const char* text;
  std::optional<size_t> bad_offset;  // nullopt: accepted
};

// Named in test output by its input, not by its bytes.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << testing::PrintToString(c.text); }

class Base64DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64DecodeTest, StrictStandardDecoding) {
  Result<std::string> decoded = Base64Decode(GetParam().text);
  // Accepted cases check only that decoding succeeds; the decoded bytes are compared in the vector
  // test above.
  if (!GetParam().bad_offset) {
    EXPECT_THAT(decoded, testsupport::Succeeds()) << GetParam().text;
    return;
  }
  ASSERT_FALSE(decoded.ok()) << GetParam().text;
  EXPECT_EQ(decoded.error().message(), "illegal base64 data at input byte " + std::to_string(*GetParam().bad_offset));
}

// The offset is part of the contract. An unpadded last group is reported at its start, as 4 for
// "Zm9vY", but a missing second "=" at the end of the input, as 3 for "Zg=". Stray bits are
// reported at the first "=": in "Zh==" the h is 33, binary 100001, whose low four bits belong to
// no byte and must be zero, so the offset is 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64DecodeTest,
    testing::Values(DecodeCase{"Zm9vYg==", std::nullopt}, DecodeCase{"Zm8=", std::nullopt},
                    // Padding missing, short or misplaced.
                    DecodeCase{"Zg", 0}, DecodeCase{"Zm9", 0}, DecodeCase{"Zm9vY", 4}, DecodeCase{"Zg=", 3},
                    DecodeCase{"Zg=x", 2}, DecodeCase{"Z===", 1}, DecodeCase{"====", 0}, DecodeCase{"Zm9v====", 4},
                    // Anything after the padding.
                    DecodeCase{"Zg==Zg==", 4}, DecodeCase{"Zm8==", 4}, DecodeCase{"Zg==\n", 4},
                    // Bits set in the padding positions.
                    DecodeCase{"Zh==", 2}, DecodeCase{"Zm9=", 3}, DecodeCase{"Zm9vYh==", 6},
                    // Characters outside the alphabet, white space included.
                    DecodeCase{"Zm9v\n", 4}, DecodeCase{"Zm9v\r\nYg==", 4}, DecodeCase{"Zm 9v", 2},
                    DecodeCase{" Zm9v", 0}, DecodeCase{"Zm-_", 2}, DecodeCase{"Zm9v\xff", 4}));

// Decoded bytes can be secrets (a token's claims): the output is sized once,
// so no grown-out-of buffer is left behind unwiped.
TEST(Base64, DecodingNeverGrowsItsOutput) {
  // Four lengths in a row cover the three remainders modulo 3, and about a thousand bytes is far
  // beyond any small-string buffer, so capacity reflects a heap allocation.
  for (size_t length = 1000; length < 1004; ++length) {
    SCOPED_TRACE(length);
    const std::string bytes(length, '\x5a');
    Result<std::string> url = Base64UrlDecodeRaw(Base64UrlEncodeRaw(bytes));
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(*url, bytes);
    // The slack allows for a size worked out from the encoded length. For 1000 bytes the padded
    // text has 334 groups, which could hold 1002 bytes.
    EXPECT_LE(url->capacity(), url->size() + 4);
    Result<std::string> standard = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(standard.ok());
    EXPECT_LE(standard->capacity(), standard->size() + 4);
  }
}

TEST(Base64UrlDecodeRaw, RefusesPaddingAndStandardOnlyCharacters) {
  struct Case {
    const char* text;
    size_t bad_offset;
  };
  // Leftover bits must be zero here too, although no padding marks them: "Zh" fails at 0 and "Zm9"
  // at 2, where the padded forms above fail at 2 and 3. In "-/8" the "-" is valid, so the offset
  // moves on to the "/". A single trailing character, as in "Zm9vY", carries six bits and cannot
  // make a byte.
  for (const Case& c : {Case{"Zg==", 2}, Case{"Zm8=", 3}, Case{"+/8", 0}, Case{"-/8", 1}, Case{"Zm9vY", 4},
                        Case{"Zh", 0}, Case{"Zm9", 2}, Case{"Zm9v\n", 4}}) {
    Result<std::string> decoded = Base64UrlDecodeRaw(c.text);
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error().message(), "illegal base64 data at input byte " + std::to_string(c.bad_offset))
        << c.text;
  }
}

}  // namespace
}  // namespace tavrik::base
