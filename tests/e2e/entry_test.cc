// The agent's command line as a user meets it: version query, usage
// listing, flag errors, unknown modes and trust loading failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tavrik {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::AgentPath;
using testsupport::RunAgent;

std::string ExpectedUsage() {
  return "Usage of " + AgentPath() +
         ":\n"
         "  -attest-response-pubkey string\n"
         "    \tEd25519 PEM public key of tavrik-attest's -response-signing-key; responses must be signed (env "
         "TAVRIK_ATTEST_RESPONSE_PUBKEY_FILE, or inline PEM in TAVRIK_ATTEST_RESPONSE_PUBKEY)\n"
         "  -attest-url string\n"
         "    \ttavrik-attest base URL (env TAVRIK_ATTEST_URL)\n"
         "  -ca-file string\n"
         "    \tPEM CA bundle pinned for an https --attest-url (env TAVRIK_ATTEST_CA_FILE)\n"
         "  -keep-key-for-renewal\n"
         "    \tinit: persist the ephemeral private key to <state-dir>/key (0400) for the renewal sidecar\n"
         "  -max-wait duration\n"
         "    \tmaximum total time spent retrying (default 1m0s)\n"
         "  -mode string\n"
         "    \tinit (one-shot release) | sidecar (token renewal loop) | bootstrap (warm-pool native sidecar: wait "
         "for adoption, fetch the release from the identity broker's /v1/bootstrap (TAVRIK_BOOTSTRAP_URL), attest, "
         "then renew) (default \"init\")\n"
         "  -nonce string\n"
         "    \trelease nonce (env TAVRIK_RELEASE_NONCE)\n"
         "  -out string\n"
         "    \ttoken output path (written 0400, atomically) (default \"/var/run/tavrik/token\")\n"
         "  -release-id string\n"
         "    \trelease id (env TAVRIK_RELEASE_ID)\n"
         "  -renew-at float\n"
         "    \tsidecar: renew when this fraction of the token lifetime has elapsed (0 < f < 1) (default 0.8)\n"
         "  -sample-debug\n"
         "    \tclaim debug=true in a sample report (DEV ONLY, for negative tests)\n"
         "  -sample-dev-key string\n"
         "    \tEd25519 PKCS#8 PEM dev key for --tee sample (DEV ONLY)\n"
         "  -sample-measurement string\n"
         "    \tmeasurement (hex) to claim in a sample report (DEV ONLY)\n"
         "  -state-dir string\n"
         "    \tprivate state (renewal id, kept key); mount only into the attest containers (default "
         "\"/var/run/tavrik-attest\")\n"
         "  -tee string\n"
         "    \tauto | snp | tdx | sample (DEV ONLY) (default \"auto\")\n"
         "  -tsm-root string\n"
         "    \tconfigfs-tsm report directory (default \"/sys/kernel/config/tsm/report\")\n";
}

TEST(Entry, VersionQueryAlone) {
  for (const char* query : {"version", "--version", "-version"}) {
    auto result = RunAgent({query});
    EXPECT_EQ(result.exit_code, 0) << query;
    EXPECT_EQ(result.out, "v0.1.0\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST(Entry, VersionFollowedByAnythingIsParsedAsFlags) {
  auto result = RunAgent({"--version", "x"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "flag provided but not defined: -version\n" + ExpectedUsage());
}

TEST(Entry, HelpPrintsTheUsageListing) {
  for (const char* help : {"-h", "-help", "--h", "--help"}) {
    auto result = RunAgent({help});
    EXPECT_EQ(result.exit_code, 0) << help;
    EXPECT_EQ(result.err, ExpectedUsage()) << help;
    EXPECT_EQ(result.out, "");
  }
}

TEST(Entry, UsageDefaultsComeFromTheEnvironment) {
  auto result = RunAgent({"--help"}, {{"TAVRIK_ATTEST_MODE", "sidecar"}, {"TAVRIK_ATTEST_URL", "http://x"}});
  EXPECT_THAT(result.err, HasSubstr("(default \"sidecar\")"));
  EXPECT_THAT(result.err, HasSubstr("tavrik-attest base URL (env TAVRIK_ATTEST_URL) (default \"http://x\")"));
}

TEST(Entry, BadCommandLinesExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"--no-such-flag"}, "flag provided but not defined: -no-such-flag"},
      {{"--max-wait=soon"}, "invalid value \"soon\" for flag -max-wait: invalid duration \"soon\""},
      {{"--renew-at", "x"}, "invalid value \"x\" for flag -renew-at: not a decimal number: \"x\""},
      {{"--keep-key-for-renewal=maybe"}, "invalid boolean value \"maybe\" for -keep-key-for-renewal: want true or false"},
      {{"--out"}, "flag needs an argument: -out"},
      {{"---mode=init"}, "bad flag syntax: ---mode=init"},
  };
  for (const Case& c : cases) {
    auto result = RunAgent(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.first_line;
    EXPECT_EQ(result.err, c.first_line + "\n" + ExpectedUsage());
  }
}

void ExpectAttestationFailed(const testsupport::ProcessResult& result, const std::string& mode,
                             const std::string& err_prefix) {
  EXPECT_EQ(result.exit_code, 1);
  auto records = result.LogRecords();
  ASSERT_EQ(records.size(), 1u) << result.err;
  const base::Json& record = records[0];
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "version", "mode", "err"}));
  EXPECT_EQ(record["level"], "ERROR");
  EXPECT_EQ(record["msg"], "attestation failed");
  EXPECT_THAT(record["version"].get<std::string>(), StartsWith("v0.1.0"));
  EXPECT_EQ(record["mode"], mode);
  EXPECT_THAT(record["err"].get<std::string>(), StartsWith(err_prefix));
}

TEST(Entry, UnknownModesFail) {
  ExpectAttestationFailed(RunAgent({"--mode=Init"}), "Init", "unknown --mode \"Init\" (init | sidecar | bootstrap)");
  ExpectAttestationFailed(RunAgent({"--mode="}), "", "unknown --mode \"\" (init | sidecar | bootstrap)");
}

TEST(Entry, EmptyModeVariableMeansInit) {
  // The release flow then reports its missing settings.
  ExpectAttestationFailed(RunAgent({}, {{"TAVRIK_ATTEST_MODE", ""}}), "init",
                          "--attest-url, --release-id and --nonce are required");
}

TEST(Entry, ParsingStopsAtTheFirstNonFlag) {
  // "false" is not a flag: it and everything after it are ignored.
  ExpectAttestationFailed(RunAgent({"--keep-key-for-renewal", "false", "--mode=bogus"}), "init",
                          "--attest-url, --release-id and --nonce are required");
  ExpectAttestationFailed(RunAgent({"--", "--mode=bogus"}), "init",
                          "--attest-url, --release-id and --nonce are required");
}

TEST(Entry, MissingTrustedKeyFileStopsBeforeAnyFlow) {
  for (const char* mode : {"init", "sidecar", "bootstrap", "bogus"}) {
    auto result = RunAgent({"--mode", mode}, {{"TAVRIK_ATTEST_RESPONSE_PUBKEY_FILE", "/nonexistent/key.pem"}});
    ExpectAttestationFailed(result, mode, "--attest-response-pubkey: open /nonexistent/key.pem: ");
  }
}

TEST(Entry, BadInlineKeyFails) {
  auto result = RunAgent({}, {{"TAVRIK_ATTEST_RESPONSE_PUBKEY", "   "}});
  ExpectAttestationFailed(result, "init", "TAVRIK_ATTEST_RESPONSE_PUBKEY: attest: no PEM block");
}

TEST(Entry, BootstrapWithoutBrokerUrlFails) {
  ExpectAttestationFailed(RunAgent({"--mode=bootstrap"}), "bootstrap", "--mode=bootstrap needs TAVRIK_BOOTSTRAP_URL");
}

}  // namespace
}  // namespace tavrik
