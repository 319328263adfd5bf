// SPDX-License-Identifier: Apache-2.0
// The init run killed at many instants, as a node failure or an OOM kill
// would: the state directory never pairs a renewal id with a key of
// another release, the token file always holds a whole token, and the next
// complete run leaves no temporary files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "agent_fixture.h"

namespace tavrik::e2e {
namespace {

using ::testing::IsEmpty;

constexpr int kKills = 120;

std::string ReleaseOf(int run) { return "rel-crash-" + std::to_string(run); }
std::string RenewalOf(int run) { return "rn-crash-" + std::to_string(run); }

// The inode of a path (0 when missing): WriteAtomic replaces the file.
ino_t InodeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Names of temporary files in a directory.
std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : DirEntries(dir)) {
    if (name.starts_with(".token-")) found.push_back(name);
  }
  return found;
}

class KilledInitTest : public AgentTest {
 protected:
  std::vector<std::string> FlagsOf(int run) const {
    return Plus(Flags("init"), {"--release-id=" + ReleaseOf(run), "--keep-key-for-renewal"});
  }

  // A renewal id in the state directory belongs with the key that its own
  // release sent in its evidence.
  void ExpectMatchingPairOrNone(int run) {
    auto renewal = ReadFileIfAny(renewal_file_);
    if (!renewal) return;
    ASSERT_TRUE(renewal->starts_with("rn-crash-")) << *renewal;
    const int owner = std::stoi(renewal->substr(9));
    std::vector<attest::Evidence> sent = EvidenceSent("/v1/releases/" + ReleaseOf(owner) + "/attest");
    ASSERT_FALSE(sent.empty()) << *renewal;
    EXPECT_EQ(KeptPublicKey(), sent.back().runtime_data.ephemeral_pub_key)
        << "after kill " << run << ": renewal id of release " << owner << " beside the key of another release";
  }
};

TEST_F(KilledInitTest, StateIsTheOldPairTheNewPairOrNoRenewalId) {
  StartPeers();
  for (int run = 0; run <= kKills + 1; ++run) {
    peers_->service().RegisterRelease(
        devservice::Release{ReleaseOf(run), std::string(kNonce), base::kHour, RenewalOf(run)});
  }
  const auto start = std::chrono::steady_clock::now();
  ProcessResult first = Run(FlagsOf(0));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto whole_run = std::chrono::steady_clock::now() - start;

  for (int run = 1; run <= kKills; ++run) {
    const ino_t old_key = InodeOf(key_file_);
    std::unique_ptr<ChildProcess> agent = StartAgent(FlagsOf(run));
    if (run % 2 == 0) {
      // The moment the new key has landed: the old renewal id must be gone.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (InodeOf(key_file_) == old_key && std::chrono::steady_clock::now() < deadline) {
      }
    } else {
      // Anywhere in the run.
      std::this_thread::sleep_for(whole_run * (run % 16) / 16);
    }
    agent->Signal(SIGKILL);
    agent->Wait(std::chrono::seconds(10));
    ExpectMatchingPairOrNone(run);
    // The token file holds a whole token: the last run's or this one's.
    EXPECT_TRUE(TokenClaims().has_value()) << "after kill " << run << ": " << ReadFileIfAny(out_).value_or("");
    if (HasFailure()) return;
  }

  ProcessResult last = Run(FlagsOf(kKills + 1));
  ASSERT_EQ(last.exit_code, 0) << last.err;
  ExpectMatchingPairOrNone(kKills + 1);
  EXPECT_EQ(ReadFileIfAny(renewal_file_), RenewalOf(kKills + 1));
  EXPECT_THAT(Temporaries(state_dir_), IsEmpty());
  EXPECT_THAT(Temporaries(out_dir_), IsEmpty());
}

}  // namespace
}  // namespace tavrik::e2e
