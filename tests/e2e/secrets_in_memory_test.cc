// The memory of a running agent, read as a debugger (or a core dump) would
// see it: once the agent sleeps, neither the session token, nor the
// broker's bearer token, nor a spare copy of the private key is left in it,
// in use or in freed memory. The sidecar keeps its one key for renewals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>

#include "agent_fixture.h"
#include "support/process_memory.h"

namespace tavrik::e2e {
namespace {

using devservice::Adoption;

// Counts of each secret in the memory of `agent`, stopped while it is read.
std::vector<size_t> SecretsIn(const ChildProcess& agent, const std::vector<std::string>& secrets) {
  agent.Signal(SIGSTOP);
  auto counts = testsupport::CountInProcessMemory(agent.pid(), secrets);
  agent.Signal(SIGCONT);
  if (!counts) {
    ADD_FAILURE() << "cannot read the memory of process " << agent.pid() << " (run the tests as root)";
    return std::vector<size_t>(secrets.size(), 0);
  }
  return *counts;
}

size_t Occurrences(const std::string& text, std::string_view needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

class SecretsInMemoryTest : public AgentTest {};

TEST_F(SecretsInMemoryTest, SleepingSidecarAfterARenewal) {
  StartPeers();
  RegisterRelease(base::kHour);
  ProcessResult init = Run(Plus(Flags("init"), {"--keep-key-for-renewal"}));
  ASSERT_EQ(init.exit_code, 0) << init.err;
  // A token that is due: the sidecar renews it at once, then sleeps for
  // most of the new token's ten minutes.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string due = testsupport::UnsignedJwt(R"({"iat":)" + std::to_string(now - 100) + R"(,"exp":)" +
                                        std::to_string(now + 1) + "}");
  WriteFile(out_, due, 0400);

  std::unique_ptr<ChildProcess> sidecar = StartAgent(Flags("sidecar"));
  ASSERT_TRUE(sidecar->WaitForErr("session token renewed", std::chrono::seconds(20))) << sidecar->ErrSoFar();
  ASSERT_TRUE(WaitFor([&] { return Occurrences(sidecar->ErrSoFar(), "token renewal scheduled") >= 2; }))
      << sidecar->ErrSoFar();

  const std::string renewed = ReadFileIfAny(out_).value_or("");
  const std::string key = ReadFileIfAny(key_file_).value_or("");
  ASSERT_NE(renewed, due);
  ASSERT_EQ(key.size(), 32u);
  std::vector<size_t> counts = SecretsIn(*sidecar, {renewed, due, key});
  EXPECT_EQ(counts[0], 0u) << "the renewed token";
  EXPECT_EQ(counts[1], 0u) << "the token read at the start";
  EXPECT_LE(counts[2], 1u) << "the private key, beyond the one the sidecar renews with";

  sidecar->Signal(SIGTERM);
  ProcessResult result = sidecar->Wait(std::chrono::seconds(20));
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST_F(SecretsInMemoryTest, AdoptedBootstrapProcessWaitingToRenew) {
  const std::string bearer = "sa-" + base::Base64URLEncodeRaw(std::string(30, '\x7b')) + "-memory";
  DevPeersOptions options;
  options.broker.token = bearer;
  StartPeers(std::move(options));
  RegisterRelease(base::kHour);
  const std::string bootstrap_dir = dir_ / "bootstrap";
  WriteFile(bootstrap_dir + "/sa-token", bearer + "\n", 0400);
  Adoption adoption;
  adoption.namespace_name = "team-a";
  adoption.session = "session-7";
  adoption.env = {{"TAVRIK_RELEASE_ID", std::string(kReleaseId)},
                  {"TAVRIK_NONCE", std::string(kNonce)},
                  {"TAVRIK_ATTEST_URL", peers_->url()}};
  peers_->broker().Adopt(adoption);

  std::unique_ptr<ChildProcess> agent =
      StartAgent({"--mode=bootstrap", "--out=" + out_, "--state-dir=" + state_dir_, "--tee=sample",
                  "--sample-dev-key=" + sample_key_file_,
                  "--sample-measurement=" + std::string(testsupport::kSampleMeasurement)},
                 {{"TAVRIK_BOOTSTRAP_URL", peers_->url() + "/v1/bootstrap"}, {"TAVRIK_BOOTSTRAP_DIR", bootstrap_dir}});
  ASSERT_TRUE(agent->WaitForErr("token renewal scheduled", std::chrono::seconds(20))) << agent->ErrSoFar();

  const std::string token = ReadFileIfAny(out_).value_or("");
  const std::string key = ReadFileIfAny(key_file_).value_or("");
  ASSERT_TRUE(TokenClaims().has_value());
  ASSERT_EQ(key.size(), 32u);
  std::vector<size_t> counts = SecretsIn(*agent, {token, key, bearer});
  EXPECT_EQ(counts[0], 0u) << "the session token";
  EXPECT_LE(counts[1], 1u) << "the private key, beyond the one kept for renewals";
  EXPECT_EQ(counts[2], 0u) << "the broker's bearer token";

  agent->Signal(SIGTERM);
  ProcessResult result = agent->Wait(std::chrono::seconds(20));
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace tavrik::e2e
