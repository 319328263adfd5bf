// SPDX-License-Identifier: Apache-2.0
// One release from end to end (--mode=init): over HTTP and HTTPS, with and
// without a trusted response key, renewable or not, keeping the key or not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "support/test_tls.h"

namespace tavrik::e2e {
namespace {

using ::testing::ElementsAre;

// Each case starts fresh peers, runs the agent once in init mode, and derives what it expects from
// four switches: transport, source of the response key, renewable, and key kept. The token, file
// modes, state directory, evidence sent and log records are then compared with that. Order matters
// in the preparation: the TLS identity must be in the options before StartPeers takes them, and
// the response key can be read only from running peers.
enum class Trust { kNone, kFile, kInline };

struct ReleaseCase {
  const char* name;
  bool https;
  Trust trust;
  bool renewable;
  bool keep_key;
};

class ReleaseTest : public AgentTest, public ::testing::WithParamInterface<ReleaseCase> {};

// Expectations are computed from the switches and not listed per row, so a new row needs no change
// here unless it brings a new kind of behavior.
TEST_P(ReleaseTest, WritesTheIssuedTokenAndTheRenewalState) {
  const ReleaseCase& c = GetParam();
  testsupport::TestCertificateAuthority authority;
  DevPeersOptions options;
  std::vector<std::string> flags;
  Env env;
  if (c.https) {
    // A TLS client checks the certificate's name against the host it connects to, so this name has
    // to match the host in the service's URL.
    testsupport::TlsIdentity identity = authority.IssueServer({"localhost"});
    options.tls = devservice::TlsCredentials{identity.certificate_pem, identity.key_pem};
  }
  StartPeers(std::move(options));
  RegisterRelease(c.renewable ? base::kHour : base::Duration{});
  flags = Flags("init");
  if (c.https) {
    // The authority is made up for this run and known to no system trust store, so the agent has
    // to be given its certificate.
    WriteFile(dir_ / "keys/ca.pem", authority.certificate_pem());
    flags.push_back("--ca-file=" + dir_ / "keys/ca.pem");
  }
  // The response key reaches the agent in one of two ways: as a file path in a flag, or as PEM
  // text in the environment with no flag at all.
  if (c.trust == Trust::kFile) flags.push_back("--attest-response-pubkey=" + response_key_file_);
  if (c.trust == Trust::kInline) env["TAVRIK_ATTEST_RESPONSE_PUBKEY"] = peers_->ResponsePublicKeyPem();
  if (c.keep_key) flags.push_back("--keep-key-for-renewal");

  ProcessResult result = Run(flags, env);
  ASSERT_EQ(result.exit_code, 0) << result.err;

  // The token the service issued for this release, readable by its owner only.
  std::optional<base::Json> claims = TokenClaims();
  ASSERT_TRUE(claims.has_value()) << ReadFileIfAny(out_).value_or("(no token file)");
  EXPECT_EQ((*claims)["sub"], kReleaseId);
  // The lifetime is the difference between two claims of the same token, so the check does not
  // depend on the clock or on how long the run took.
  EXPECT_EQ((*claims)["exp"].get<int64_t>() - (*claims)["iat"].get<int64_t>(), 600);
  EXPECT_EQ(ModeOf(out_), 0400u);
  EXPECT_THAT(DirEntries(out_dir_), ElementsAre("token"));
  EXPECT_EQ(ModeOf(out_dir_), 0700u);  // created by the agent

  // The renewal state: the id when renewable, the key only when also kept,
  // and the key is the one whose public half went out with the evidence.
  std::vector<attest::Evidence> sent = EvidenceSent("/attest");
  // Fatal because sent[0] is used below; it also shows that the release took a single attempt.
  ASSERT_EQ(sent.size(), 1u);
  // Filled in the order DirEntries is compared in, "key" before "renewal". A kept key alone leaves
  // nothing: without a renewable release the list stays empty.
  std::vector<std::string> state;
  if (c.renewable && c.keep_key) state.push_back("key");
  if (c.renewable) state.push_back("renewal");
  EXPECT_EQ(DirEntries(state_dir_), state);
  if (c.renewable) {
    EXPECT_EQ(ModeOf(state_dir_), 0700u);
    EXPECT_EQ(ReadFileIfAny(renewal_file_), kRenewalId);
    EXPECT_EQ(ModeOf(renewal_file_), 0400u);
  }
  if (c.renewable && c.keep_key) {
    // The key file holds 32 bytes and nothing else, so a trailing newline or a text encoding would
    // fail here.
    EXPECT_EQ(ReadFileIfAny(key_file_).value_or("").size(), 32u);
    EXPECT_EQ(ModeOf(key_file_), 0400u);
    EXPECT_EQ(KeptPublicKey(), sent[0].runtime_data.ephemeral_pub_key);
  }

  // Exactly the records of the release flow, in order.
  ExpectWellFormedRecords(result);
  std::vector<std::string> expected;
  // Either HTTPS or a response key is enough to silence this warning; it is expected only when
  // both are absent.
  if (!c.https && c.trust == Trust::kNone) expected.push_back("WARN " + std::string(kUnauthenticatedWarning));
  expected.push_back("WARN " + std::string(kSampleWarning));
  expected.push_back("INFO evidence collected");
  // At most one of these two lines applies, and neither does when the switches agree. For example,
  // plain HTTP with an inline key, not renewable but key kept, gives four records: the sample
  // warning, evidence collected, the key not persisted warning, and the release.
  if (c.renewable && !c.keep_key) expected.push_back("INFO " + std::string(kKeyNotKept));
  if (!c.renewable && c.keep_key) expected.push_back("WARN " + std::string(kKeyNotPersisted));
  expected.push_back("INFO session token released");
  EXPECT_EQ(LevelsAndMessages(result), expected);

  // Whole attribute objects are compared, so an added attribute fails as well as a missing one;
  // the warnings and key notices must carry none.
  for (const base::Json& record : result.LogRecords()) {
    base::Json attributes = Attributes(record);
    if (record["msg"] == "evidence collected") {
      EXPECT_EQ(attributes, (base::Json{{"tee", "sample"}, {"reportBytes", sent[0].report.size()}}));
    } else if (record["msg"] == "session token released") {
      EXPECT_EQ(attributes, (base::Json{{"out", out_}, {"releaseId", kReleaseId}, {"renewable", c.renewable}}));
    } else {
      EXPECT_EQ(attributes, base::Json::object()) << record.dump();
    }
  }
}

// Nine of the 24 combinations, chosen so that each transport meets each source of the response key
// and, separately, each pairing of renewable with key kept.
INSTANTIATE_TEST_SUITE_P(
    Releases, ReleaseTest,
    ::testing::Values(ReleaseCase{.name = "HttpUnauthenticated",
                                  .https = false, .trust = Trust::kNone, .renewable = false, .keep_key = false},
                      ReleaseCase{.name = "HttpUnauthenticatedRenewableKeptKey",
                                  .https = false, .trust = Trust::kNone, .renewable = true, .keep_key = true},
                      ReleaseCase{.name = "HttpKeyFileRenewableKeyNotKept",
                                  .https = false, .trust = Trust::kFile, .renewable = true, .keep_key = false},
                      ReleaseCase{.name = "HttpInlineKeyNotRenewableKeepKey",
                                  .https = false, .trust = Trust::kInline, .renewable = false, .keep_key = true},
                      ReleaseCase{.name = "HttpsRenewableKeptKey",
                                  .https = true, .trust = Trust::kNone, .renewable = true, .keep_key = true},
                      ReleaseCase{.name = "HttpsKeyFile",
                                  .https = true, .trust = Trust::kFile, .renewable = false, .keep_key = false},
                      ReleaseCase{.name = "HttpsInlineKeyRenewableKeyNotKept",
                                  .https = true, .trust = Trust::kInline, .renewable = true, .keep_key = false},
                      ReleaseCase{.name = "HttpsInlineKeyRenewableKeptKey",
                                  .https = true, .trust = Trust::kInline, .renewable = true, .keep_key = true},
                      ReleaseCase{.name = "HttpsNotRenewableKeepKey",
                                  .https = true, .trust = Trust::kNone, .renewable = false, .keep_key = true}),
    [](const ::testing::TestParamInfo<ReleaseCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tavrik::e2e
