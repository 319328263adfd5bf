// SPDX-License-Identifier: Apache-2.0
// The agent with exactly the privileges it is given where it runs: uid 0
// with every capability dropped (a pod's "drop: [ALL]", a unit's empty
// bounding set), set with setpriv. The token is shared through a group
// (a pod's fsGroup); what the agent could not hand over or read back is
// refused before anything is released.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_fixture.h"

namespace tavrik::e2e {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kSetpriv[] = "/usr/bin/setpriv";

// setpriv's options: no capability but `keep` (e.g. "+chown"), and the
// supplementary groups (e.g. "1000"; empty: none).
std::vector<std::string> Privileges(const std::string& keep, const std::string& groups) {
  return {"--bounding-set=-all" + (keep.empty() ? "" : "," + keep), "--inh-caps=-all", "--ambient-caps=-all",
          groups.empty() ? "--clear-groups" : "--groups=" + groups, "--"};
}

class PrivilegesTest : public AgentTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to the declared privileges";
    if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
    WriteFile(bootstrap_dir_ + "/sa-token", std::string(testsupport::kBrokerToken) + "\n", 0400);
  }

  // The agent with `privileges` (Privileges()) and `args`.
  std::unique_ptr<ChildProcess> StartWith(const std::vector<std::string>& privileges,
                                          const std::vector<std::string>& args, Env env = {}) const {
    std::vector<std::string> command = {kSetpriv};
    command.insert(command.end(), privileges.begin(), privileges.end());
    command.push_back(testsupport::AgentPath());
    command.insert(command.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(std::move(command), std::move(env));
  }
  ProcessResult RunWith(const std::vector<std::string>& privileges, const std::vector<std::string>& args,
                        Env env = {}) const {
    return StartWith(privileges, args, std::move(env))->Wait(std::chrono::seconds(30));
  }
};

TEST_F(PrivilegesTest, WhatCouldNotBeHandedOverOrReadBackIsRefusedBeforeTheRelease) {
  StartPeers();
  RegisterRelease(base::kHour);
  peers_->broker().Adopt(AttestedAdoption());
  struct Case {
    const char* name;
    std::vector<std::string> privileges;
    std::string mode;
    std::vector<std::string> token_flags;
    std::string refusal;
  } cases[] = {
      // The earlier pod example: CHOWN only, the token given to the workload.
      {"given away, unreadable", Privileges("+chown", ""), "init", {"--out-owner=1000:1000", "--out-mode=0440"},
       "--out-owner=1000:1000 --out-mode=0440: the agent (uid 0) could not read back the token file it writes"},
      {"given away in the sidecar", Privileges("+chown", ""), "sidecar", {"--out-owner=1000:1000", "--out-mode=0440"},
       "--out-owner=1000:1000 --out-mode=0440: the agent (uid 0) could not read back"},
      {"given away in bootstrap", Privileges("+chown", ""), "bootstrap", {"--out-owner=1000:1000", "--out-mode=0440"},
       "--out-owner=1000:1000 --out-mode=0440: the agent (uid 0) could not read back"},
      {"another owner without CAP_CHOWN", Privileges("", "1000"), "init", {"--out-owner=1000:1000", "--out-mode=0444"},
       "--out-owner=1000:1000: giving the token file to uid 1000 needs CAP_CHOWN"},
      {"a group the agent is not in", Privileges("", ""), "init", {"--out-owner=0:1000", "--out-mode=0440"},
       "--out-owner=0:1000: group 1000 is not one of the agent's groups and the agent has no CAP_CHOWN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> flags =
        c.mode == "bootstrap" ? BootstrapFlags() : Plus(Flags(c.mode), {"--keep-key-for-renewal"});
    ProcessResult result = RunWith(c.privileges, Plus(flags, c.token_flags), BootstrapEnv());
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_THAT(FailureOf(result), StartsWith(c.refusal));
    EXPECT_EQ(result.LogRecords().size(), 1u) << result.err;
  }
  EXPECT_THAT(peers_->broker().requests(), IsEmpty());
  EXPECT_THAT(peers_->service().requests(), IsEmpty());
  EXPECT_FALSE(ReadFileIfAny(out_).has_value());
}

// The group form, as a pod with fsGroup 1000 and no capability runs it:
// the token stays the agent's, readable by the group; the probe answers
// ready and the sidecar renews until the renewal period ends.
TEST_F(PrivilegesTest, GroupFormReleasesProbesAndRenewsWithoutCapabilities) {
  DevPeersOptions options;
  options.token_lifetime = 2 * base::kSecond;
  StartPeers(std::move(options));
  RegisterRelease(4 * base::kSecond);
  const std::vector<std::string> pod = Privileges("", "1000");
  const std::vector<std::string> group_form = {"--out-owner=0:1000", "--out-mode=0440"};

  ProcessResult init = RunWith(pod, Plus(Plus(Flags("init"), {"--keep-key-for-renewal"}), group_form));
  ASSERT_EQ(init.exit_code, 0) << init.err;
  struct stat info{};
  ASSERT_EQ(::stat(out_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 1000u);
  EXPECT_EQ(info.st_mode & 07777, 0440u);

  ProcessResult probe = RunWith(pod, {"check", "--out", out_});
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_THAT(probe.out, StartsWith("ready: token expires at "));

  ProcessResult sidecar = RunWith(pod, Plus(Flags("sidecar"), group_form));
  EXPECT_EQ(sidecar.exit_code, 0) << sidecar.err;
  EXPECT_GE(RecordsOf(sidecar, "session token renewed").size(), 1u) << sidecar.err;
  EXPECT_EQ(LevelsAndMessages(sidecar).back(), "INFO renewal period ended; sidecar done");
  ASSERT_EQ(::stat(out_.c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, 1000u);
  EXPECT_EQ(info.st_mode & 07777, 0440u);
  EXPECT_TRUE(TokenClaims().has_value());
}

}  // namespace
}  // namespace tavrik::e2e
