// SPDX-License-Identifier: Apache-2.0
// PEM blocks and Ed25519 public keys.
#include "attest/pem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "attest_testing.h"
#include "devservice/keys.h"
#include "support/error_matchers.h"

namespace tavrik::attest {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testsupport::FailsWith;
using testing::LoadVectors;
using testing::ToHex;

// Reduces the blocks to their types in order, so that one ElementsAre checks the number, order and
// types of the blocks together.
std::vector<std::string> TypesOf(const std::vector<PemBlock>& blocks) {
  std::vector<std::string> types;
  for (const PemBlock& block : blocks) types.push_back(block.type);
  return types;
}

TEST(FindPemBlocks, SkipsTextAndMalformedBlocks) {
  // The malformed blocks sit between good ones, so the test also shows that the search goes on
  // after a mismatched END line or a body that is not base64. The last block has no END line and
  // must not be reported.
  const std::string text =
      "leading words\n"
      "-----BEGIN ONE-----\n"
      "aGVs\n"
      "bG8=\n"
      "-----END ONE-----\n"
      "between\n"
      "-----BEGIN MISMATCH-----\n"
      "aGVsbG8=\n"
      "-----END OTHER-----\n"
      "-----BEGIN BAD BASE64-----\n"
      "!!!!\n"
      "-----END BAD BASE64-----\n"
      "-----BEGIN TWO-----\r\n"
      "Proc-Type: 4,ENCRYPTED\r\n"
      "Comment : kept as given \r\n"
      "\r\n"
      "d29y bGQ=\t\r\n"
      "-----END TWO-----   \r\n"
      "-----BEGIN EMPTY-----\n"
      "-----END EMPTY-----\n"
      "-----BEGIN UNFINISHED-----\n"
      "aGVsbG8=\n";
  std::vector<PemBlock> blocks = FindPemBlocks(text);
  ASSERT_THAT(TypesOf(blocks), ElementsAre("ONE", "TWO", "EMPTY"));
  // The body spans two lines, which are joined before decoding: "aGVs" and "bG8=" give "hello".
  EXPECT_EQ(blocks[0].bytes.view(), "hello");
  EXPECT_TRUE(blocks[0].headers.empty());
  // The space and the tab inside this body are ignored, as are the CRLF line ends and the blanks
  // after the END line.
  EXPECT_EQ(blocks[1].bytes.view(), "world");
  // Blanks around a header's name and value are dropped, so "Comment " loses its trailing space,
  // while the spaces within the value stay.
  EXPECT_THAT(blocks[1].headers, ElementsAre(Pair("Proc-Type", "4,ENCRYPTED"), Pair("Comment", "kept as given")));
  EXPECT_EQ(blocks[2].bytes.view(), "");
}

TEST(FindPemBlocks, NothingToFind) {
  // The inputs range from empty text to a BEGIN line without an END. In the last one a character
  // precedes the dashes, and a BEGIN marker counts only at the start of a line.
  for (std::string_view text : {"", "   \n\t", "-----BEGIN ", "-----BEGIN X-----", "-----BEGIN X-----\n",
                                "BEGIN X\nAAAA\nEND X\n", "x-----BEGIN X-----\nAAAA\n-----END X-----\n"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(FindPemBlocks(text).empty());
    std::string_view rest;
    EXPECT_FALSE(DecodePem(text, &rest).has_value());
    // On failure the rest is the whole input, so a caller that walks the text loses nothing.
    EXPECT_EQ(rest, text);
  }
}

// Inputs that repeat what starts a block: every BEGIN line would rescan the
// rest of the input for its headers, its END line or its body. Each input
// is 8 MiB, which a reader that rescans cannot get through in a test's
// lifetime; a linear one takes milliseconds.
TEST(FindPemBlocks, RepeatedBeginLinesAreReadInLinearTime) {
  constexpr size_t kSize = 8 << 20;
  // Repeats the line until the text reaches 8388608 bytes, then adds the tail once. The 18-byte
  // "BEGIN A" line is repeated about 466 thousand times, so work quadratic in the number of lines
  // would show at once.
  auto repeat = [](std::string_view line, std::string_view tail = "") {
    std::string text;
    text.reserve(kSize + tail.size());
    while (text.size() < kSize) text += line;
    text += tail;
    return text;
  };
  EXPECT_TRUE(FindPemBlocks(repeat("-----BEGIN A-----\n")).empty());
  // The colon in the type makes each BEGIN line look like a header of the block before it, so a
  // header scan could run on through all of them until the last line, which has no colon.
  EXPECT_TRUE(FindPemBlocks(repeat("-----BEGIN A:-----\n", "no colon\n")).empty());
  // Here an END line does exist, but only at the far end and for another type, so a search from
  // any of the BEGIN lines finds no match.
  EXPECT_TRUE(FindPemBlocks(repeat("-----BEGIN A-----\n", "-----END B-----\n")).empty());
  // Only the BEGIN line directly before the body forms a block; those above it are skipped. "AAAA"
  // decodes to three zero bytes.
  std::vector<PemBlock> last = FindPemBlocks(repeat("-----BEGIN A-----\n", "AAAA\n-----END A-----\n"));
  ASSERT_THAT(TypesOf(last), ElementsAre("A"));
  EXPECT_EQ(last[0].bytes.view(), std::string(3, '\0'));
}

TEST(EncodePem, ReencodedBlockDecodesToTheSameBlock) {
  std::string bytes(200, '\0');
  // Since 7 is odd, the 200 values modulo 256 are all different, and they include zero and bytes
  // above 127. They encode to 268 base64 characters, more than fit on one PEM line.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  PemBlock block{.type = "PUBLIC KEY", .headers = {{"Comment", "re-encoded"}}, .bytes = base::SecretBytes(bytes)};
  std::string pem = EncodePem(block);
  EXPECT_THAT(pem, ::testing::StartsWith("-----BEGIN PUBLIC KEY-----\nComment: re-encoded\n\n"));
  std::string_view rest;
  // The text needs a named string because `rest` is a view that is still read after the call
  // returns.
  const std::string followed = pem + "after";
  std::optional<PemBlock> decoded = DecodePem(followed, &rest);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->type, "PUBLIC KEY");
  EXPECT_EQ(decoded->headers, block.headers);
  EXPECT_EQ(decoded->bytes.view(), bytes);
  EXPECT_EQ(rest, "after");
}

// A header line that ends in "\r\r\n" keeps one carriage return on the
// line; it belongs to no name or value, so the block re-encodes to itself.
TEST(EncodePem, HeaderCarriageReturnsAreNotPartOfTheHeader) {
  // The first input has an empty type and a header whose name and value are both empty, and it
  // ends without a newline. The second puts carriage returns before and after both the name and
  // the value.
  for (std::string_view text : {"-----BEGIN -----\n:\r\r\n\n-----END -----",
                                "-----BEGIN X-----\r\n\rName\r: \rvalue\r\r\n\r\n-----END X-----\r\n"}) {
    SCOPED_TRACE(text);
    std::optional<PemBlock> block = DecodePem(text);
    ASSERT_TRUE(block.has_value());
    ASSERT_EQ(block->headers.size(), 1u);
    EXPECT_EQ(block->headers[0].second.find('\r'), std::string::npos);
    std::optional<PemBlock> again = DecodePem(EncodePem(*block));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->headers, block->headers);
  }
}

TEST(ParseEd25519PublicPem, KeysWrittenByTheIndependentImplementation) {
  base::Json vectors = LoadVectors("keys.json");
  // Without this minimum, a missing or shortened vector file would let the loop pass with little
  // or nothing checked.
  ASSERT_GE(vectors["public"].size(), 12u);
  for (const base::Json& vector : vectors["public"]) {
    SCOPED_TRACE(vector["name"].get<std::string>());
    base::Result<std::string> key = ParseEd25519PublicPem(vector["pem"].get<std::string>());
    if (vector.contains("rawHex")) {
      ASSERT_THAT(key, testsupport::Succeeds());
      EXPECT_EQ(ToHex(*key), vector["rawHex"].get<std::string>());
    } else if (vector.contains("error")) {
      EXPECT_THAT(key, FailsWith(vector["error"].get<std::string>()));
    } else {
      // Vectors with neither a key nor an error text must still fail, but the wording is left
      // open. The two checks on the message only rule out failing for the wrong reason: no block
      // found, or a key of another type.
      ASSERT_FALSE(key.ok());
      EXPECT_NE(key.error().message(), "attest: no PEM block");
      EXPECT_EQ(key.error().message().find("want ed25519"), std::string::npos) << key.error().message();
    }
  }
}

TEST(ParseEd25519PublicPem, EveryBlockOfAKeyFileReencodesAndParses) {
  // The way the trusted-key loader walks a file of several keys.
  base::Result<devservice::Ed25519KeyPair> first = devservice::GenerateEd25519();
  base::Result<devservice::Ed25519KeyPair> second = devservice::GenerateEd25519();
  ASSERT_TRUE(first.ok() && second.ok());
  base::Result<std::string> first_pem = devservice::Ed25519PublicPem(first->public_key);
  base::Result<std::string> second_pem = devservice::Ed25519PublicPem(second->public_key);
  ASSERT_TRUE(first_pem.ok() && second_pem.ok());

  std::vector<std::string> keys;
  // The label lines are plain text outside the blocks and must be skipped. Each block is encoded
  // again because the parser takes PEM text, not a block.
  for (const PemBlock& block : FindPemBlocks("primary:\n" + *first_pem + "\nalternate:\n" + *second_pem)) {
    base::Result<std::string> key = ParseEd25519PublicPem(EncodePem(block));
    ASSERT_THAT(key, testsupport::Succeeds());
    keys.push_back(*key);
  }
  EXPECT_THAT(keys, ElementsAre(first->public_key, second->public_key));
}

TEST(ParseEd25519PublicPem, GarbageNeverCrashes) {
  base::Result<devservice::Ed25519KeyPair> pair = devservice::GenerateEd25519();
  ASSERT_TRUE(pair.ok());
  base::Result<std::string> pem = devservice::Ed25519PublicPem(pair->public_key);
  ASSERT_TRUE(pem.ok());
  // The string copies the bytes within this statement, as the decoded block is a temporary that
  // ends with it.
  std::string der(DecodePem(*pem)->bytes.view());

  // Tries every proper prefix, from no bytes to all but the last, so no cut in the encoding may be
  // accepted.
  for (size_t size = 0; size < der.size(); ++size) {
    PemBlock truncated{.type = "PUBLIC KEY", .bytes = base::SecretBytes(std::string_view(der).substr(0, size))};
    EXPECT_FALSE(ParseEd25519PublicPem(EncodePem(truncated)).ok()) << size;
  }
  // One byte after a complete key must be refused too, not ignored.
  PemBlock longer{.type = "PUBLIC KEY", .bytes = base::SecretBytes(der + "\x05")};
  EXPECT_FALSE(ParseEd25519PublicPem(EncodePem(longer)).ok());

  // The fixed seed gives the same noise on every run, so a failure can be repeated. Sizes run from
  // 0 to 299 bytes, and each noise is tried both inside a well-formed PEM block and as the raw
  // text.
  std::mt19937 random(11);
  for (int round = 0; round < 500; ++round) {
    std::string noise(random() % 300, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    PemBlock block{.type = "PUBLIC KEY", .bytes = base::SecretBytes(noise)};
    base::Result<std::string> key = ParseEd25519PublicPem(EncodePem(block));
    EXPECT_FALSE(key.ok());
    EXPECT_FALSE(ParseEd25519PublicPem(noise).ok());
  }
}

}  // namespace
}  // namespace tavrik::attest
