// SPDX-License-Identifier: Apache-2.0
// The memory of a running agent, read as a debugger (or a core dump) would
// see it: once the agent sleeps, neither the session token, nor the
// broker's bearer token or the token of its answer, nor a spare copy of the
// private key is left in it, in use or in freed memory. The sidecar keeps its one key for renewals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <chrono>
#include <ctime>

#include "agent_fixture.h"
#include "support/process_memory.h"

namespace tavrik::e2e {
namespace {

// A secret and how often it may occur in the agent's memory.
struct Secret {
  std::string value;
  size_t most;
  const char* what;
};

// Each secret occurs at most its `most` times in the memory of `agent`,
// read once the agent sleeps (blocked in its wait: a log line it has just
// written does not mean that it has finished) and stopped while it is read.
void ExpectInMemoryAtMost(const ChildProcess& agent, const std::vector<Secret>& secrets) {
  ASSERT_TRUE(testsupport::WaitUntilBlockedIn(agent.pid(), SYS_ppoll, std::chrono::seconds(10)))
      << "the agent does not sleep";
  std::vector<std::string> values;
  for (const Secret& secret : secrets) values.push_back(secret.value);
  agent.Signal(SIGSTOP);
  auto counts = testsupport::CountInProcessMemory(agent.pid(), values);
  agent.Signal(SIGCONT);
  if (!counts) {
    ADD_FAILURE() << "cannot read the memory of process " << agent.pid() << " (run the tests as root)";
    return;
  }
  for (size_t i = 0; i < secrets.size(); ++i) EXPECT_LE((*counts)[i], secrets[i].most) << secrets[i].what;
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
  // A token that is due (it arrived 100 s ago): the sidecar renews it at
  // once, then sleeps for most of the new token's ten minutes.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string due = testsupport::UnsignedJwt(R"({"iat":)" + std::to_string(now - 100) + R"(,"exp":)" +
                                        std::to_string(now + 1) + "}");
  WriteFile(out_, due, 0400);
  std::filesystem::last_write_time(out_, std::filesystem::last_write_time(out_) - std::chrono::seconds(100));

  std::unique_ptr<ChildProcess> sidecar = StartAgent(Flags("sidecar"));
  ASSERT_TRUE(sidecar->WaitForErr("session token renewed", std::chrono::seconds(20))) << sidecar->ErrSoFar();
  ASSERT_TRUE(WaitFor([&] { return Occurrences(sidecar->ErrSoFar(), "token renewal scheduled") >= 2; }))
      << sidecar->ErrSoFar();

  const std::string renewed = ReadFileIfAny(out_).value_or("");
  const std::string key = ReadFileIfAny(key_file_).value_or("");
  ASSERT_NE(renewed, due);
  ASSERT_EQ(key.size(), 32u);
  ExpectInMemoryAtMost(*sidecar, {{renewed, 0, "the renewed token"},
                                  {due, 0, "the token read at the start"},
                                  {key, 1, "the private key, beyond the one the sidecar renews with"}});

  ProcessResult result = Terminate(*sidecar);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST_F(SecretsInMemoryTest, AdoptedBootstrapProcessWaitingToRenew) {
  const std::string bearer = "sa-" + base::Base64UrlEncodeRaw(std::string(30, '\x7b')) + "-memory";
  DevPeersOptions options;
  options.broker.token = bearer;
  StartPeers(std::move(options));
  RegisterRelease(base::kHour);
  WriteFile(bootstrap_dir_ + "/sa-token", bearer + "\n", 0400);
  devservice::Adoption adoption = AttestedAdoption();
  adoption.token = "bt-" + base::Base64UrlEncodeRaw(std::string(30, '\x5d')) + "-session";
  peers_->broker().Adopt(adoption);

  std::unique_ptr<ChildProcess> agent = StartAgent(BootstrapFlags(), BootstrapEnv());
  ASSERT_TRUE(agent->WaitForErr("token renewal scheduled", std::chrono::seconds(20))) << agent->ErrSoFar();

  const std::string token = ReadFileIfAny(out_).value_or("");
  const std::string key = ReadFileIfAny(key_file_).value_or("");
  ASSERT_TRUE(TokenClaims().has_value());
  ASSERT_EQ(key.size(), 32u);
  ExpectInMemoryAtMost(*agent, {{token, 0, "the session token"},
                                {key, 1, "the private key, beyond the one kept for renewals"},
                                {bearer, 0, "the broker's bearer token"},
                                {adoption.token, 0, "the session token of the broker's answer"}});

  ProcessResult result = Terminate(*agent);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace tavrik::e2e
