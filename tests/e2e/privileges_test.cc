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

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>

#include "agent_fixture.h"

namespace tavrik::e2e {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kUnshare[] = "/usr/bin/unshare";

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
  // The agent behind `prefix` (a command that ends by running setpriv with
  // the rest) in a private mount namespace.
  ProcessResult RunUnshared(const std::vector<std::string>& prefix, const std::vector<std::string>& args,
                            Env env = {}) const {
    std::vector<std::string> command = {kUnshare, "-m", "--propagation", "private"};
    command.insert(command.end(), prefix.begin(), prefix.end());
    command.push_back(testsupport::AgentPath());
    command.insert(command.end(), args.begin(), args.end());
    return ChildProcess(std::move(command), std::move(env)).Wait(std::chrono::seconds(30));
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

// Whether this process may give a child a mount namespace of its own.
bool CanMountPrivately() {
  return ::access(kUnshare, X_OK) == 0 && std::system("/usr/bin/unshare -m --propagation private true 2>/dev/null") == 0;
}

// A directory that the agent, as it runs, could not write is refused
// before any request, in every mode: no release spent, no renewal state
// left behind for a token that was never written.
TEST_F(PrivilegesTest, DirectoriesTheAgentCannotWriteAreRefusedBeforeAnyRequest) {
  StartPeers();
  RegisterRelease(base::kHour);
  peers_->broker().Adopt(AttestedAdoption());
  const bool can_mount = CanMountPrivately();
  constexpr uid_t kNobody = 65534;
  const std::vector<std::string> nobody = {"--reuid=65534", "--regid=65534", "--clear-groups", "--bounding-set=-all",
                                           "--inh-caps=-all", "--ambient-caps=-all", "--"};
  const std::string not_writable_token = "token directory " + out_dir_ + " cannot be written by the agent (uid ";
  const std::string not_writable_state = "state directory " + state_dir_ + " cannot be written by the agent (uid ";
  struct Case {
    const char* name;
    std::string mode;
    std::vector<std::string> privileges;
    std::optional<uid_t> out_dir_owner;   // chown of the token directory (mode 0755)
    std::optional<uid_t> agent_owner;     // chown of the state directory (the agent's user)
    std::string read_only;                // bind-mounted read-only for the agent
    std::string out;                      // --out; empty: the fixture's
    std::string refusal;
    bool state_missing = false;           // no state directory (in root's, mode 0755)
  } cases[] = {
      {"uid 0 without capabilities, another user's directory", "init", Privileges("", ""), 1000, std::nullopt, "", "",
       not_writable_token + "0): permission denied; make it writable for uid 0"},
      {"the same in the sidecar", "sidecar", Privileges("", ""), 1000, std::nullopt, "", "",
       not_writable_token + "0): permission denied"},
      {"the same in bootstrap", "bootstrap", Privileges("", ""), 1000, std::nullopt, "", "",
       not_writable_token + "0): permission denied"},
      {"nobody, root's directory", "init", nobody, 0, kNobody, "", "",
       not_writable_token + "65534): permission denied"},
      {"read-only token directory", "init", Privileges("", ""), std::nullopt, std::nullopt, out_dir_, "",
       not_writable_token + "0): read-only file system"},
      {"read-only token directory in bootstrap", "bootstrap", Privileges("", ""), std::nullopt, std::nullopt, out_dir_,
       "", not_writable_token + "0): read-only file system"},
      {"read-only state directory", "init", Privileges("", ""), std::nullopt, std::nullopt, state_dir_, "",
       not_writable_state + "0): read-only file system; make it writable for uid 0"},
      {"--out a directory", "init", Privileges("", ""), std::nullopt, std::nullopt, "", out_dir_ + "/dir",
       "token path " + out_dir_ + "/dir is a directory; give --out the path of a file"},
      {"nobody, a missing state directory in root's", "init", nobody, kNobody, std::nullopt, "", "",
       "state directory " + state_dir_ + " cannot be created by the agent (uid 65534): permission denied in " +
           dir_.path().string() + "; create it for uid 65534",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.read_only.empty() && !can_mount) {
      std::cerr << "skipped " << c.name << ": no private mount namespace here\n";
      continue;
    }
    std::filesystem::remove_all(out_dir_);
    std::filesystem::remove_all(state_dir_);
    std::filesystem::create_directories(out_dir_ + "/dir");
    if (!c.state_missing) {
      std::filesystem::create_directory(state_dir_);
      ::chmod(state_dir_.c_str(), 0700);
    }
    ::chmod(dir_.path().c_str(), 0755);
    // The evidence key readable by whoever the agent runs as, so that only
    // the directory stands between it and the service.
    ::chmod(sample_key_file_.c_str(), 0444);
    if (c.mode == "sidecar") {
      // What an earlier release left: the renewal state and a token due.
      WriteFile(renewal_file_, kRenewalId, 0400);
      WriteFile(key_file_, std::string(32, '\x07'), 0400);
      WriteFile(out_, testsupport::UnsignedJwt(R"({"iat":1,"exp":)" + std::to_string(std::time(nullptr) + 3600) + "}"), 0444);
    }
    if (c.out_dir_owner) {
      ASSERT_EQ(::chown(out_dir_.c_str(), *c.out_dir_owner, *c.out_dir_owner), 0);
    }
    ::chmod(out_dir_.c_str(), 0755);
    if (c.agent_owner) {
      ASSERT_EQ(::chown(state_dir_.c_str(), *c.agent_owner, *c.agent_owner), 0);
    }
    const size_t requests_before = peers_->service().requests().size() + peers_->broker().requests().size();

    std::vector<std::string> flags =
        c.mode == "bootstrap" ? BootstrapFlags() : Plus(Flags(c.mode), {"--keep-key-for-renewal"});
    if (!c.out.empty()) flags.push_back("--out=" + c.out);
    std::vector<std::string> privileges = c.privileges;
    if (!c.read_only.empty()) {
      // The agent in a mount namespace of its own, the directory a
      // read-only bind mount of itself there.
      privileges.insert(privileges.begin(),
                        {"/bin/sh", "-c", "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"",
                         c.read_only, kSetpriv});
    }
    ProcessResult result = c.read_only.empty() ? RunWith(privileges, flags, BootstrapEnv())
                                               : RunUnshared(privileges, flags, BootstrapEnv());
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_THAT(FailureOf(result), StartsWith(c.refusal)) << result.err;
    EXPECT_EQ(peers_->service().requests().size() + peers_->broker().requests().size(), requests_before);
    if (c.mode != "sidecar") {
      EXPECT_FALSE(ReadFileIfAny(out_).has_value());
      EXPECT_FALSE(ReadFileIfAny(renewal_file_).has_value());
      EXPECT_FALSE(ReadFileIfAny(key_file_).has_value());
    }
  }
}

}  // namespace
}  // namespace tavrik::e2e
