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

std::vector<std::string> TypesOf(const std::vector<PEMBlock>& blocks) {
  std::vector<std::string> types;
  for (const PEMBlock& block : blocks) types.push_back(block.Type);
  return types;
}

TEST(FindPEMBlocks, SkipsTextAndMalformedBlocks) {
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
  std::vector<PEMBlock> blocks = FindPEMBlocks(text);
  ASSERT_THAT(TypesOf(blocks), ElementsAre("ONE", "TWO", "EMPTY"));
  EXPECT_EQ(blocks[0].Bytes.view(), "hello");
  EXPECT_TRUE(blocks[0].Headers.empty());
  EXPECT_EQ(blocks[1].Bytes.view(), "world");
  EXPECT_THAT(blocks[1].Headers, ElementsAre(Pair("Proc-Type", "4,ENCRYPTED"), Pair("Comment", "kept as given")));
  EXPECT_EQ(blocks[2].Bytes.view(), "");
}

TEST(FindPEMBlocks, NothingToFind) {
  for (std::string_view text : {"", "   \n\t", "-----BEGIN ", "-----BEGIN X-----", "-----BEGIN X-----\n",
                                "BEGIN X\nAAAA\nEND X\n", "x-----BEGIN X-----\nAAAA\n-----END X-----\n"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(FindPEMBlocks(text).empty());
    std::string_view rest;
    EXPECT_FALSE(DecodePEM(text, &rest).has_value());
    EXPECT_EQ(rest, text);
  }
}

// Inputs that repeat what starts a block: every BEGIN line would rescan the
// rest of the input for its headers, its END line or its body. Each input
// is 8 MiB, which a reader that rescans cannot get through in a test's
// lifetime; a linear one takes milliseconds.
TEST(FindPEMBlocks, RepeatedBeginLinesAreReadInLinearTime) {
  constexpr size_t kSize = 8 << 20;
  auto repeat = [](std::string_view line, std::string_view tail = "") {
    std::string text;
    text.reserve(kSize + tail.size());
    while (text.size() < kSize) text += line;
    text += tail;
    return text;
  };
  EXPECT_TRUE(FindPEMBlocks(repeat("-----BEGIN A-----\n")).empty());
  EXPECT_TRUE(FindPEMBlocks(repeat("-----BEGIN A:-----\n", "no colon\n")).empty());
  EXPECT_TRUE(FindPEMBlocks(repeat("-----BEGIN A-----\n", "-----END B-----\n")).empty());
  std::vector<PEMBlock> last = FindPEMBlocks(repeat("-----BEGIN A-----\n", "AAAA\n-----END A-----\n"));
  ASSERT_THAT(TypesOf(last), ElementsAre("A"));
  EXPECT_EQ(last[0].Bytes.view(), std::string(3, '\0'));
}

TEST(EncodePEM, ReencodedBlockDecodesToTheSameBlock) {
  std::string bytes(200, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  PEMBlock block{.Type = "PUBLIC KEY", .Headers = {{"Comment", "re-encoded"}}, .Bytes = base::SecretBytes(bytes)};
  std::string pem = EncodePEM(block);
  EXPECT_THAT(pem, ::testing::StartsWith("-----BEGIN PUBLIC KEY-----\nComment: re-encoded\n\n"));
  std::string_view rest;
  const std::string followed = pem + "after";
  std::optional<PEMBlock> decoded = DecodePEM(followed, &rest);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->Type, "PUBLIC KEY");
  EXPECT_EQ(decoded->Headers, block.Headers);
  EXPECT_EQ(decoded->Bytes.view(), bytes);
  EXPECT_EQ(rest, "after");
}

// A header line that ends in "\r\r\n" keeps one carriage return on the
// line; it belongs to no name or value, so the block re-encodes to itself.
TEST(EncodePEM, HeaderCarriageReturnsAreNotPartOfTheHeader) {
  for (std::string_view text : {"-----BEGIN -----\n:\r\r\n\n-----END -----",
                                "-----BEGIN X-----\r\n\rName\r: \rvalue\r\r\n\r\n-----END X-----\r\n"}) {
    SCOPED_TRACE(text);
    std::optional<PEMBlock> block = DecodePEM(text);
    ASSERT_TRUE(block.has_value());
    ASSERT_EQ(block->Headers.size(), 1u);
    EXPECT_EQ(block->Headers[0].second.find('\r'), std::string::npos);
    std::optional<PEMBlock> again = DecodePEM(EncodePEM(*block));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->Headers, block->Headers);
  }
}

TEST(ParseEd25519PublicPEM, KeysWrittenByTheIndependentImplementation) {
  base::Json vectors = LoadVectors("keys.json");
  ASSERT_GE(vectors["public"].size(), 12u);
  for (const base::Json& vector : vectors["public"]) {
    SCOPED_TRACE(vector["name"].get<std::string>());
    base::Result<std::string> key = ParseEd25519PublicPEM(vector["pem"].get<std::string>());
    if (vector.contains("rawHex")) {
      ASSERT_THAT(key, testsupport::Succeeds());
      EXPECT_EQ(ToHex(*key), vector["rawHex"].get<std::string>());
    } else if (vector.contains("error")) {
      EXPECT_THAT(key, FailsWith(vector["error"].get<std::string>()));
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_NE(key.error().message(), "attest: no PEM block");
      EXPECT_EQ(key.error().message().find("want ed25519"), std::string::npos) << key.error().message();
    }
  }
}

TEST(ParseEd25519PublicPEM, EveryBlockOfAKeyFileReencodesAndParses) {
  // The way the trusted-key loader walks a file of several keys.
  base::Result<devservice::Ed25519KeyPair> first = devservice::GenerateEd25519();
  base::Result<devservice::Ed25519KeyPair> second = devservice::GenerateEd25519();
  ASSERT_TRUE(first.ok() && second.ok());
  base::Result<std::string> first_pem = devservice::Ed25519PublicPEM(first->Public);
  base::Result<std::string> second_pem = devservice::Ed25519PublicPEM(second->Public);
  ASSERT_TRUE(first_pem.ok() && second_pem.ok());

  std::vector<std::string> keys;
  for (const PEMBlock& block : FindPEMBlocks("primary:\n" + *first_pem + "\nalternate:\n" + *second_pem)) {
    base::Result<std::string> key = ParseEd25519PublicPEM(EncodePEM(block));
    ASSERT_THAT(key, testsupport::Succeeds());
    keys.push_back(*key);
  }
  EXPECT_THAT(keys, ElementsAre(first->Public, second->Public));
}

TEST(ParseEd25519PublicPEM, GarbageNeverCrashes) {
  base::Result<devservice::Ed25519KeyPair> pair = devservice::GenerateEd25519();
  ASSERT_TRUE(pair.ok());
  base::Result<std::string> pem = devservice::Ed25519PublicPEM(pair->Public);
  ASSERT_TRUE(pem.ok());
  std::string der(DecodePEM(*pem)->Bytes.view());

  for (size_t size = 0; size < der.size(); ++size) {
    PEMBlock truncated{.Type = "PUBLIC KEY", .Bytes = base::SecretBytes(std::string_view(der).substr(0, size))};
    EXPECT_FALSE(ParseEd25519PublicPEM(EncodePEM(truncated)).ok()) << size;
  }
  PEMBlock longer{.Type = "PUBLIC KEY", .Bytes = base::SecretBytes(der + "\x05")};
  EXPECT_FALSE(ParseEd25519PublicPEM(EncodePEM(longer)).ok());

  std::mt19937 random(11);
  for (int round = 0; round < 500; ++round) {
    std::string noise(random() % 300, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    PEMBlock block{.Type = "PUBLIC KEY", .Bytes = base::SecretBytes(noise)};
    base::Result<std::string> key = ParseEd25519PublicPEM(EncodePEM(block));
    EXPECT_FALSE(key.ok());
    EXPECT_FALSE(ParseEd25519PublicPEM(noise).ok());
  }
}

}  // namespace
}  // namespace tavrik::attest
