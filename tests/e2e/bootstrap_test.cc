// SPDX-License-Identifier: Apache-2.0
// Bootstrap mode: wait for the broker to adopt the pod, take the release
// from its answer, then release and renew in one process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "support/closed_port.h"

namespace tavrik::e2e {
namespace {

using devservice::Adoption;
using devservice::Fault;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class BootstrapModeTest : public AgentTest {
 protected:
  void SetUp() override {
    WriteFile(bootstrap_dir_ + "/sa-token", std::string(testsupport::kBrokerToken) + "\n", 0400);
  }
};

TEST_F(BootstrapModeTest, ReleasesAndRenewsOnceAdopted) {
  DevPeersOptions options;
  options.token_lifetime = 2 * base::kSecond;
  StartPeers(std::move(options));
  RegisterRelease(4 * base::kSecond);
  peers_->broker().faults().Push(Fault::Status(425, R"({"error":"not_adopted","error_description":"wait"})"));
  peers_->broker().faults().Push(Fault::Status(425));
  peers_->broker().Adopt(AttestedAdoption());

  ProcessResult result = Run(BootstrapFlags(), BootstrapEnv());
  ASSERT_EQ(result.exit_code, 0) << result.err;

  // Three long polls with the service-account token, the third adopted.
  std::vector<devservice::Request> polls = peers_->broker().requests();
  ASSERT_EQ(polls.size(), 3u);
  for (const devservice::Request& poll : polls) {
    EXPECT_EQ(poll.method, "POST");
    EXPECT_EQ(poll.target, "/v1/bootstrap?wait=20");
    EXPECT_EQ(poll.Header("Authorization"), "Bearer " + std::string(testsupport::kBrokerToken));
  }

  // The release the broker named, then renewals with the key kept for them.
  std::optional<base::Json> claims = TokenClaims();
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ((*claims)["sub"], kReleaseId);
  EXPECT_THAT(DirEntries(state_dir_), ElementsAre("key", "renewal"));
  std::vector<std::string> messages = LevelsAndMessages(result);
  ASSERT_GE(messages.size(), 8u) << result.err;
  EXPECT_EQ(
      std::vector<std::string>(messages.begin(), messages.begin() + 6),
      (std::vector<std::string>{"WARN " + std::string(kUnauthenticatedWarning), "WARN " + std::string(kSampleWarning),
                                "INFO evidence collected", "INFO session token released",
                                "WARN " + std::string(kUnauthenticatedWarning), "INFO token renewal scheduled"}));
  EXPECT_EQ(Attributes(*result.Record("session token released")),
            (base::Json{{"out", out_}, {"releaseId", kReleaseId}, {"renewable", true}}));
  EXPECT_GE(RecordsOf(result, "session token renewed").size(), 1u);
  EXPECT_EQ(messages.back(), "INFO renewal period ended; sidecar done");
  std::vector<attest::Evidence> renewals = EvidenceSent("/v1/renewals/" + std::string(kRenewalId));
  ASSERT_FALSE(renewals.empty());
  for (const attest::Evidence& evidence : renewals) EXPECT_EQ(evidence.runtime_data.ephemeral_pub_key, KeptPublicKey());
}

TEST_F(BootstrapModeTest, UnattestedSessionIsRefusedBeforeAnyRelease) {
  StartPeers();
  RegisterRelease(base::kHour);
  Adoption adoption = AttestedAdoption();
  adoption.attested = false;
  peers_->broker().Adopt(adoption);

  ProcessResult result = Run(BootstrapFlags(), BootstrapEnv());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(FailureOf(result),
            "session team-a/session-7 is not attested: its token comes from bootstrap, not from attestation");
  EXPECT_THAT(peers_->service().requests(), IsEmpty());
  EXPECT_FALSE(ReadFileIfAny(out_).has_value());
  EXPECT_THAT(DirEntries(state_dir_), IsEmpty());
}

// The renewal flags are the agent's own: a bad one is refused before the
// pod is adopted and its release spent.
TEST_F(BootstrapModeTest, BadRenewalFlagIsRefusedBeforeAdoption) {
  StartPeers();
  RegisterRelease(base::kHour);
  peers_->broker().Adopt(AttestedAdoption());

  ProcessResult result = Run(Plus(BootstrapFlags(), {"--renew-at=1"}), BootstrapEnv());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(FailureOf(result), "--renew-at must be in (0,1), got 1");
  EXPECT_THAT(peers_->broker().requests(), IsEmpty());
  EXPECT_THAT(peers_->service().requests(), IsEmpty());
  EXPECT_FALSE(ReadFileIfAny(out_).has_value());
}

// The command line's --attest-url wins over the broker's; its release id
// and nonce do not.
TEST_F(BootstrapModeTest, CommandLineAttestUrlWins) {
  StartPeers();
  RegisterRelease(base::kHour);
  Adoption adoption = AttestedAdoption();
  adoption.env["TAVRIK_ATTEST_URL"] = "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort());
  peers_->broker().Adopt(adoption);

  auto agent = StartAgent(
      Plus(BootstrapFlags(), {"--attest-url=" + peers_->url(), "--release-id=other", "--nonce=other"}), BootstrapEnv());
  ASSERT_TRUE(agent->WaitForErr("token renewal scheduled", std::chrono::seconds(10))) << agent->ErrSoFar();
  ProcessResult result = Terminate(*agent);

  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(Targets(), ElementsAre("/v1/releases/rel-e2e/attest"));
  std::optional<base::Json> claims = TokenClaims();
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ((*claims)["sub"], kReleaseId);
  EXPECT_EQ(LevelsAndMessages(result).back(), "INFO shutting down renewal sidecar");
}

TEST_F(BootstrapModeTest, SigtermWhileWaitingForTheBrokerIsAnError) {
  StartPeers();  // never adopts: every poll is held, then answered 425
  auto agent = StartAgent(BootstrapFlags(), BootstrapEnv());
  ASSERT_TRUE(WaitFor([&] { return !peers_->broker().requests().empty(); })) << agent->ErrSoFar();
  ProcessResult result = ExpectCancelledBySigterm(*agent);
  EXPECT_EQ(result.Record("attestation failed")->value("mode", ""), "bootstrap");
  EXPECT_THAT(peers_->service().requests(), IsEmpty());
  EXPECT_FALSE(ReadFileIfAny(out_).has_value());
}

// A release without renewal leaves nothing to renew: without --stay-alive
// the mode ends with the renewal loop's error; with it, a native sidecar
// keeps the token and stays up until it is stopped, instead of being
// restarted in a loop.
TEST_F(BootstrapModeTest, NonRenewableReleaseWithStayAliveStaysUp) {
  StartPeers();
  RegisterRelease(base::Duration::zero());
  peers_->broker().Adopt(AttestedAdoption());

  ProcessResult ends = Run(BootstrapFlags(), BootstrapEnv());
  EXPECT_EQ(ends.exit_code, 1);
  EXPECT_THAT(FailureOf(ends), testing::StartsWith("renewal id: open " + renewal_file_));

  auto agent = StartAgent(Plus(BootstrapFlags(), {"--stay-alive"}), BootstrapEnv());
  ASSERT_TRUE(agent->WaitForErr("release is not renewable; staying alive until stopped", std::chrono::seconds(20)))
      << agent->ErrSoFar();
  ProcessResult result = Terminate(*agent);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(LevelsAndMessages(result).back(), "INFO release is not renewable; staying alive until stopped");
  EXPECT_EQ(Attributes(*result.Record("session token released"))["renewable"], false);
  EXPECT_TRUE(TokenClaims().has_value());
}

// A state directory that cannot be one is refused before the pod is
// adopted and its release spent.
TEST_F(BootstrapModeTest, UnusableStateDirectoryIsRefusedBeforeAdoption) {
  StartPeers();
  RegisterRelease(base::kHour);
  peers_->broker().Adopt(AttestedAdoption());
  WriteFile(state_dir_, "a file");
  ProcessResult result = Run(BootstrapFlags(), BootstrapEnv());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(FailureOf(result), "state directory " + state_dir_ + ": not a directory");
  EXPECT_THAT(peers_->broker().requests(), IsEmpty());
  EXPECT_THAT(peers_->service().requests(), IsEmpty());
}

}  // namespace
}  // namespace tavrik::e2e
