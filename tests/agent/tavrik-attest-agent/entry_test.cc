// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/entry.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace tavrik::agent {
namespace {

Config Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "agent");
  CommandLine command_line;
  std::string output;
  EXPECT_EQ(ParseCommandLine(args, command_line, &output), base::FlagSet::Outcome::kParsed) << output;
  return command_line.cfg;
}

TEST(CommandLine, BuiltInDefaults) {
  testsupport::ScopedEnv env;
  for (const char* name : {"TAVRIK_ATTEST_MODE", "TAVRIK_ATTEST_STATE_DIR", "TAVRIK_ATTEST_URL", "TAVRIK_RELEASE_ID",
                           "TAVRIK_RELEASE_NONCE", "TAVRIK_NONCE", "TAVRIK_SAMPLE_MEASUREMENT",
                           "TAVRIK_ATTEST_RESPONSE_PUBKEY_FILE", "TAVRIK_ATTEST_CA_FILE"}) {
    env.Unset(name);
  }
  Config cfg = Parse({});
  EXPECT_EQ(cfg.mode, "init");
  EXPECT_EQ(cfg.state_dir, "/var/run/tavrik-attest");
  EXPECT_FALSE(cfg.keep_key);
  EXPECT_EQ(cfg.renew_at, 0.8);
  EXPECT_EQ(cfg.out, "/var/run/tavrik/token");
  EXPECT_EQ(cfg.tee, "auto");
  EXPECT_EQ(cfg.tsm_root, "/sys/kernel/config/tsm/report");
  EXPECT_EQ(cfg.max_wait, 60 * base::kSecond);
}

TEST(CommandLine, NonceComesFromTheReleaseNonceFirst) {
  struct Case {
    const char* release_nonce;  // nullptr: unset
    const char* nonce;
    std::vector<std::string> flags;
    const char* want;
  } cases[] = {
      {nullptr, "from-nonce", {}, "from-nonce"},
      {"", "from-nonce", {}, "from-nonce"},
      {"from-release", "from-nonce", {}, "from-release"},
      {"from-release", "from-nonce", {"--nonce=flag"}, "flag"},
  };
  for (const Case& c : cases) {
    testsupport::ScopedEnv env;
    if (c.release_nonce) {
      env.Set("TAVRIK_RELEASE_NONCE", c.release_nonce);
    } else {
      env.Unset("TAVRIK_RELEASE_NONCE");
    }
    env.Set("TAVRIK_NONCE", c.nonce);
    EXPECT_EQ(Parse(c.flags).nonce, c.want);
  }
}

TEST(CommandLine, EnvironmentDefaultsAndFlagsWin) {
  testsupport::ScopedEnv env;
  env.Set("TAVRIK_ATTEST_MODE", "");  // empty counts as unset
  env.Set("TAVRIK_ATTEST_STATE_DIR", "/state");
  env.Set("TAVRIK_ATTEST_URL", "http://env");
  env.Set("TAVRIK_RELEASE_ID", "env-id");
  env.Set("TAVRIK_SAMPLE_MEASUREMENT", "abcd");
  env.Set("TAVRIK_ATTEST_CA_FILE", "/ca.pem");
  Config cfg = Parse({"--release-id", "flag-id", "-keep-key-for-renewal", "--renew-at=0.5", "--max-wait=90s"});
  EXPECT_EQ(cfg.mode, "init");
  EXPECT_EQ(cfg.state_dir, "/state");
  EXPECT_EQ(cfg.attest_url, "http://env");
  EXPECT_EQ(cfg.release_id, "flag-id");
  EXPECT_EQ(cfg.sample_measurement, "abcd");
  EXPECT_EQ(cfg.ca_file, "/ca.pem");
  EXPECT_TRUE(cfg.keep_key);
  EXPECT_EQ(cfg.renew_at, 0.5);
  EXPECT_EQ(cfg.max_wait, 90 * base::kSecond);
}

TEST(CommandLine, BooleanFormsAndLastValueWins) {
  EXPECT_FALSE(Parse({"--keep-key-for-renewal", "--keep-key-for-renewal=false"}).keep_key);
  // A boolean takes no separate value: "false" ends parsing.
  Config cfg = Parse({"--keep-key-for-renewal", "false", "--mode=sidecar"});
  EXPECT_TRUE(cfg.keep_key);
  EXPECT_EQ(cfg.mode, "init");
  EXPECT_EQ(Parse({"--mode=a", "--mode", "b"}).mode, "b");
}

}  // namespace
}  // namespace tavrik::agent
