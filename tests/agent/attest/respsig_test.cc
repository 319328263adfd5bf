// SPDX-License-Identifier: Apache-2.0
// The response signature: digests and signatures against an independent
// implementation, and every change that must break verification.
#include "attest/respsig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "attest_testing.h"
#include "devservice/keys.h"
#include "sealing/sign.h"
#include "support/error_matchers.h"
#include "time/time.h"

namespace tavrik::attest {
namespace {

using testsupport::FailsWith;
using testing::Hex;
using testing::LoadVectors;
using testing::ToHex;
using testing::Unbase64;

// A null deadline becomes the zero time, which the signing input uses for "no deadline". Text that
// does not parse is recorded as a test failure and also yields the zero time, so the caller can go
// on.
base::Time ParseInstant(const base::Json& text) {
  if (text.is_null()) return base::Time();
  base::Result<base::Time> instant = base::ParseRfc3339(text.get<std::string>());
  EXPECT_TRUE(instant.ok()) << text;
  return instant.ok() ? *instant : base::Time();
}

// Compares the errors' rep() and not their text, so it checks more than a match on the message
// does.
bool IsBareSentinel(const base::Error& error) { return error.rep() == ErrResponseSignature().rep(); }

// Loads the vectors afresh for each test and derives the signer's keys from them. The cases differ
// in kind, id, challenge, renewal id and deadline, while the agent's key and the sealed envelope
// are shared by all of them.
class ResponseVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    vectors_ = LoadVectors("response.json");
    public_key_ = Hex(vectors_["signerPublicHex"].get<std::string>());
    // The private key is the seed followed by the public key, so the public key has to be decoded
    // first.
    private_key_ = Hex(vectors_["signerSeedHex"].get<std::string>()) + public_key_;
  }

  ResponseSigningInput InputOf(const base::Json& vector) const {
    const base::Json& sealed = vectors_["sealed"];
    ResponseSigningInput input;
    input.kind = vector["kind"].get<std::string>();
    input.id = vector["id"].get<std::string>();
    // This is the agent's key from the top level of the file; the envelope below carries an
    // ephemeral key of its own under the same name.
    input.ephemeral_pub = Unbase64(vectors_["ephemeralPub"]);
    input.challenge = vector["challenge"].get<std::string>();
    input.sealed = Envelope{Unbase64(sealed["ephemeralPub"]), Unbase64(sealed["nonce"]),
                            Unbase64(sealed["ciphertext"])};
    input.renewal_id = vector["renewalId"].get<std::string>();
    input.renew_until = ParseInstant(vector["renewUntil"]);
    return input;
  }

  base::Json vectors_;
  std::string public_key_;
  std::string private_key_;
};

TEST_F(ResponseVectors, DigestAndSignatureMatchTheIndependentImplementation) {
  // Other tests pick cases 1 and 3 by position, so the order of the file matters as well as its
  // length.
  ASSERT_EQ(vectors_["cases"].size(), 6u);
  for (const base::Json& vector : vectors_["cases"]) {
    SCOPED_TRACE(vector["name"].get<std::string>());
    ResponseSigningInput input = InputOf(vector);
    EXPECT_EQ(ToHex(Message(input)), vector["digestHex"].get<std::string>());
    std::string signature = Unbase64(vector["signature"]);
    EXPECT_TRUE(VerifyResponse(public_key_, input, signature).ok());
    // Signing again can be compared byte for byte because Ed25519 signatures are deterministic:
    // the same key and message give the same 64 bytes.
    base::Result<std::string> signed_here = attest::SignResponse(private_key_, input);
    ASSERT_THAT(signed_here, testsupport::Succeeds());
    EXPECT_EQ(*signed_here, signature);
  }
}

// One way to spoil a valid response. `apply` edits the caller's copies in place and may touch the
// input, the key or the signature, so a single loop serves all of them.
struct Tamper {
  const char* name;
  std::function<void(ResponseSigningInput&, std::string& key, std::string& signature)> apply;
};

TEST_F(ResponseVectors, EveryChangeFailsWithTheOneError) {
  const base::Json& renewal = vectors_["cases"][3];  // fractional deadline, challenge set
  // Lengths are tried one byte below and one above the valid 64 and 32, and content changes are
  // often a single flipped bit. The fixed indexes need a long enough field: position 40 of the
  // ciphertext requires at least 41 bytes.
  const std::vector<Tamper> tampers = {
      {"signature missing", [](auto&, auto&, std::string& s) { s.clear(); }},
      {"signature 63 bytes", [](auto&, auto&, std::string& s) { s.pop_back(); }},
      {"signature 65 bytes", [](auto&, auto&, std::string& s) { s += '\0'; }},
      {"signature changed", [](auto&, auto&, std::string& s) { s[10] ^= 1; }},
      {"key 31 bytes", [](auto&, std::string& k, auto&) { k.pop_back(); }},
      {"key 33 bytes", [](auto&, std::string& k, auto&) { k += 'k'; }},
      {"key empty", [](auto&, std::string& k, auto&) { k.clear(); }},
      {"another key", [](auto&, std::string& k, auto&) { k[0] ^= 1; }},
      {"kind release", [](ResponseSigningInput& i, auto&, auto&) { i.kind = "release"; }},
      {"another renewal id in the path", [](ResponseSigningInput& i, auto&, auto&) { i.id = "rn-8"; }},
      {"another challenge", [](ResponseSigningInput& i, auto&, auto&) { i.challenge = "c-5e1e"; }},
      {"no challenge", [](ResponseSigningInput& i, auto&, auto&) { i.challenge.clear(); }},
      {"another agent key", [](ResponseSigningInput& i, auto&, auto&) { i.ephemeral_pub[31] ^= 1; }},
      {"sealed key changed", [](ResponseSigningInput& i, auto&, auto&) { i.sealed.ephemeral_pub[0] ^= 1; }},
      {"sealed nonce changed", [](ResponseSigningInput& i, auto&, auto&) { i.sealed.nonce[11] ^= 1; }},
      {"sealed ciphertext changed", [](ResponseSigningInput& i, auto&, auto&) { i.sealed.ciphertext[40] ^= 1; }},
      {"renewal id changed", [](ResponseSigningInput& i, auto&, auto&) { i.renewal_id = "rn-90"; }},
      {"deadline a nanosecond later",
       [](ResponseSigningInput& i, auto&, auto&) { i.renew_until = i.renew_until.Add(base::kNanosecond); }},
      {"deadline removed", [](ResponseSigningInput& i, auto&, auto&) { i.renew_until = base::Time(); }},
  };
  for (const Tamper& tamper : tampers) {
    SCOPED_TRACE(tamper.name);
    // Input, key and signature are rebuilt for every entry, so that changes do not add up.
    ResponseSigningInput input = InputOf(renewal);
    std::string key = public_key_;
    std::string signature = Unbase64(renewal["signature"]);
    // The untouched values must verify first; only then does the failure below prove that the
    // change caused it.
    ASSERT_TRUE(VerifyResponse(key, input, signature).ok());
    tamper.apply(input, key, signature);
    base::Error error = VerifyResponse(key, input, signature);
    EXPECT_THAT(error, FailsWith("attest: response signature missing or invalid"));
    // Whatever was changed, the caller gets the same error, with no detail about which part did
    // not match.
    EXPECT_TRUE(IsBareSentinel(error));
  }
}

TEST_F(ResponseVectors, ReleaseSignatureDoesNotVerifyARenewal) {
  const base::Json& release = vectors_["cases"][1];
  ResponseSigningInput input = InputOf(release);
  std::string signature = Unbase64(release["signature"]);
  // Only the kind changes, so a failure shows that the kind itself is covered by the signature.
  input.kind = "renewal";
  EXPECT_TRUE(IsBareSentinel(VerifyResponse(public_key_, input, signature)));
}

TEST(ResponseDigest, ItemsCannotRunIntoEachOther) {
  // Plain joining would give "abc" for both inputs and hence the same digest, so the boundary
  // between items has to be part of what is hashed.
  ResponseSigningInput ab_c{.kind = "ab", .id = "c"};
  ResponseSigningInput a_bc{.kind = "a", .id = "bc"};
  EXPECT_NE(Message(ab_c), Message(a_bc));

  ResponseSigningInput sealed_split;
  // The same holds inside the envelope, where "xy" with "z" and "x" with "yz" both join to "xyz".
  sealed_split.sealed = Envelope{"xy", "z", ""};
  ResponseSigningInput sealed_moved;
  sealed_moved.sealed = Envelope{"x", "yz", ""};
  EXPECT_NE(Message(sealed_split), Message(sealed_moved));
}

TEST(ResponseDigest, DeadlineIsTheInstantNotItsSpelling) {
  auto digest_at = [](std::string_view text) {
    ResponseSigningInput input{.kind = "release", .id = "r1"};
    base::Result<base::Time> instant = base::ParseRfc3339(text);
    EXPECT_TRUE(instant.ok()) << text;
    input.renew_until = *instant;
    return Message(input);
  };
  ResponseSigningInput absent{.kind = "release", .id = "r1"};
  // The first instant of year 1 is the zero time, so stating it gives the same digest as leaving
  // the deadline out.
  EXPECT_EQ(digest_at("0001-01-01T00:00:00Z"), Message(absent));
  // 14:00 at +02:00 is 12:00 UTC, and 06:30:00.5 at -05:30 is 12:00:00.5 UTC. Neither the offset
  // nor trailing zeros in the fraction may reach the digest, but a real difference of a quarter
  // second must.
  EXPECT_EQ(digest_at("2030-05-01T14:00:00+02:00"), digest_at("2030-05-01T12:00:00Z"));
  EXPECT_EQ(digest_at("2030-05-01T06:30:00.5-05:30"), digest_at("2030-05-01T12:00:00.500000000Z"));
  EXPECT_NE(digest_at("2030-05-01T12:00:00.25Z"), digest_at("2030-05-01T12:00:00Z"));
}

TEST(ResponseDigest, IsThirtyTwoBytesForAnEmptyRecord) {
  // No field is required for a digest: empty strings and a zero deadline still hash to the full 32
  // bytes.
  EXPECT_EQ(Message(ResponseSigningInput{}).size(), 32u);
}

}  // namespace
}  // namespace tavrik::attest
