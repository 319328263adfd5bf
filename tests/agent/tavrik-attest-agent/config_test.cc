// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devservice/keys.h"
#include "sealing/sign.h"
#include "support/error_matchers.h"
#include "support/scoped_env.h"

namespace tavrik::agent {
namespace {

using testsupport::FailsWithSentinel;
using testsupport::Succeeds;

attest::ResponseSigningInput ReleaseInput() {
  return attest::ResponseSigningInput{
      .kind = "release",
      .id = "rel-1",
      .ephemeral_pub = std::string(32, 'e'),
      .challenge = "",
      .sealed = attest::Envelope{std::string(32, 'p'), std::string(12, 'n'), "ciphertext"},
      .renewal_id = "ren-1",
      .renew_until = base::Time::FromUnix(1'900'000'000),
  };
}

class VerifyResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) keys_.push_back(devservice::GenerateEd25519().value());
  }
  std::string Sign(int key) { return attest::SignResponse(keys_[key].private_key.view(), ReleaseInput()).value(); }

  std::vector<devservice::Ed25519KeyPair> keys_;
};

TEST_F(VerifyResponseTest, AcceptsASignatureOfAnyTrustedKey) {
  Config cfg;
  Runtime runtime;
  cfg.response_pub = keys_[0].public_key;
  cfg.response_pub_alt = {keys_[1].public_key, keys_[2].public_key};
  for (int signer : {0, 1, 2}) {
    EXPECT_THAT(runtime.VerifyResponse(cfg.TrustedKeys(), ReleaseInput(), Sign(signer)), Succeeds()) << signer;
  }
  EXPECT_THAT(runtime.VerifyResponse(cfg.TrustedKeys(), ReleaseInput(), Sign(3)),
              FailsWithSentinel(attest::ErrResponseSignature()));
  EXPECT_THAT(runtime.VerifyResponse(cfg.TrustedKeys(), ReleaseInput(), ""),
              FailsWithSentinel(attest::ErrResponseSignature()));

  attest::ResponseSigningInput other = ReleaseInput();
  other.id = "rel-2";
  EXPECT_THAT(runtime.VerifyResponse(cfg.TrustedKeys(), other, Sign(1)),
              FailsWithSentinel(attest::ErrResponseSignature()));
}

TEST_F(VerifyResponseTest, ABadPrimaryKeyIsPassedOver) {
  Config cfg;
  Runtime runtime;
  cfg.response_pub = keys_[0].public_key.substr(0, 31);
  cfg.response_pub_alt = {"", keys_[1].public_key};
  EXPECT_THAT(runtime.VerifyResponse(cfg.TrustedKeys(), ReleaseInput(), Sign(1)), Succeeds());
  EXPECT_THAT(runtime.VerifyResponse(cfg.TrustedKeys(), ReleaseInput(), Sign(0)),
              FailsWithSentinel(attest::ErrResponseSignature()));

  Config primary_only;
  Runtime primary_runtime;
  primary_only.response_pub = keys_[2].public_key;
  EXPECT_THAT(primary_runtime.VerifyResponse(primary_only.TrustedKeys(), ReleaseInput(), Sign(2)), Succeeds());
  EXPECT_THAT(primary_runtime.VerifyResponse(primary_only.TrustedKeys(), ReleaseInput(), Sign(1)),
              FailsWithSentinel(attest::ErrResponseSignature()));
}

TEST(EnvOr, EmptyCountsAsUnset) {
  testsupport::ScopedEnv env;
  env.Unset("TAVRIK_TEST_ENV_OR");
  EXPECT_EQ(EnvOr("TAVRIK_TEST_ENV_OR", "fallback"), "fallback");
  env.Set("TAVRIK_TEST_ENV_OR", "");
  EXPECT_EQ(EnvOr("TAVRIK_TEST_ENV_OR", "fallback"), "fallback");
  env.Set("TAVRIK_TEST_ENV_OR", " value ");
  EXPECT_EQ(EnvOr("TAVRIK_TEST_ENV_OR", "fallback"), " value ");
}

TEST(TokenFileFlags, ModesAreReadOnlyChoices) {
  EXPECT_EQ(ParseOutMode("0400").value(), 0400u);
  EXPECT_EQ(ParseOutMode("0440").value(), 0440u);
  EXPECT_EQ(ParseOutMode("0444").value(), 0444u);
  for (const char* bad : {"", "400", "0600", "0644", "0440 ", "00440", "0o440", "288"}) {
    auto mode = ParseOutMode(bad);
    ASSERT_FALSE(mode.ok()) << bad;
    EXPECT_EQ(mode.error().message(), "want 0400, 0440 or 0444");
  }
}

TEST(TokenFileFlags, OwnersAreNumericIds) {
  struct Case {
    const char* text;
    uid_t uid;
    std::optional<gid_t> gid;
  } good[] = {
      {"1000", 1000, std::nullopt},
      {"0:0", 0, 0},
      {"65532:2000", 65532, 2000},
      {"4294967294:4294967294", 4294967294u, 4294967294u},
  };
  for (const Case& c : good) {
    auto owner = ParseOutOwner(c.text);
    ASSERT_TRUE(owner.ok()) << c.text;
    EXPECT_EQ(owner->uid, c.uid) << c.text;
    EXPECT_EQ(owner->gid, c.gid) << c.text;
  }
  // Names, signs, blanks, empty parts, -1 (chown's "unchanged") and
  // values beyond 32 bits are refused.
  for (const char* bad : {"", "nobody", "1000:", ":1000", "-1", "+5", " 1000", "1000:2000:3000", "4294967295",
                          "4294967296", "1000:users", "99999999999999999999"}) {
    auto owner = ParseOutOwner(bad);
    ASSERT_FALSE(owner.ok()) << bad;
    EXPECT_EQ(owner.error().message(), "want UID or UID:GID, numeric ids");
  }
}

}  // namespace
}  // namespace tavrik::agent
