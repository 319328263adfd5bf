// SPDX-License-Identifier: Apache-2.0
// The agent's command line as a user meets it: version query, usage
// listing, flag errors, unknown modes and trust loading failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "env/fs.h"
#include "support/jwt.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tavrik {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::AgentPath;
using testsupport::RunAgent;
using testsupport::UnsignedJwt;

// Runs the real executable on one command line after another and checks its exit status and what
// it writes to each stream. Flag errors are held against the full listing from ExpectedUsage,
// while failures past flag parsing go through ExpectAttestationFailed, which wants one JSON error
// record. The check subcommand is run on token files and special files made in a temporary
// directory, and answers with one plain line instead of a record. No test here starts a service,
// so the failures come from settings, keys or files on the local machine.
std::string ExpectedUsage() {
  // The listing is compared whole, so a new flag or a reworded help text must be entered here too,
  // in alphabetical order of the flag names. It describes a run without TAVRIK_ATTEST_MODE and
  // TAVRIK_ATTEST_URL, whose values would otherwise show up as defaults.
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
         "  -metrics-listen string\n"
         "    \tserve GET /metrics (Prometheus), /healthz and /readyz on this HOST:PORT, such as 127.0.0.1:9464 or "
         "[::1]:9464; off when unset\n"
         "  -mode string\n"
         "    \tinit (one-shot release) | sidecar (token renewal loop) | bootstrap (warm-pool native sidecar: wait "
         "for adoption, fetch the release from the identity broker's /v1/bootstrap (TAVRIK_BOOTSTRAP_URL), attest, "
         "then renew) (default \"init\")\n"
         "  -nonce string\n"
         "    \trelease nonce (env TAVRIK_RELEASE_NONCE)\n"
         "  -out string\n"
         "    \ttoken output path (written 0400, atomically) (default \"/var/run/tavrik/token\")\n"
         "  -out-mode string\n"
         "    \ttoken file mode: 0400, 0440 or 0444 (for a workload reading the token as the file's group or as "
         "anyone) (default \"0400\")\n"
         "  -out-owner string\n"
         "    \ttoken file owner as numeric UID[:GID], such as the workload's runAsUser and fsGroup (default: the "
         "agent's own user)\n"
         "  -release-id string\n"
         "    \trelease id (env TAVRIK_RELEASE_ID)\n"
         "  -renew-at float\n"
         "    \tsidecar: renew when this fraction of the token lifetime has elapsed (0 < f < 1) (default 0.8)\n"
         "  -renew-jitter float\n"
         "    \tsidecar: renew up to this fraction of the lifetime before --renew-at, at random, and wait a random "
         "part of each back-off (0 < f < renew-at; 0: off)\n"
         "  -sample-debug\n"
         "    \tclaim debug=true in a sample report (DEV ONLY, for negative tests)\n"
         "  -sample-dev-key string\n"
         "    \tEd25519 PKCS#8 PEM dev key for --tee sample (DEV ONLY)\n"
         "  -sample-measurement string\n"
         "    \tmeasurement (hex) to claim in a sample report (DEV ONLY)\n"
         "  -state-dir string\n"
         "    \tprivate state (renewal id, kept key); mount only into the attest containers (default "
         "\"/var/run/tavrik-attest\")\n"
         "  -stay-alive\n"
         "    \tsidecar, bootstrap: when the renewal period has ended, keep running until SIGINT or SIGTERM, then "
         "exit 0 (for a Kubernetes native sidecar, which is restarted whenever it exits)\n"
         "  -tee string\n"
         "    \tauto | snp | tdx | sample (DEV ONLY) (default \"auto\")\n"
         "  -tsm-root string\n"
         "    \tconfigfs-tsm report directory (default \"/sys/kernel/config/tsm/report\")\n";
}

// The bare word and both dashed spellings give the same answer, on standard output only, so that a
// script can capture it.
TEST(Entry, VersionQueryAlone) {
  for (const char* query : {"version", "--version", "-version"}) {
    auto result = RunAgent({query});
    EXPECT_EQ(result.exit_code, 0) << query;
    EXPECT_EQ(result.out, "v0.1.0\n");
    EXPECT_EQ(result.err, "");
  }
}

// The version query counts only as the sole argument. With "x" behind it the flag parser gets
// "--version", which is not among its flags, and the error names it with one dash however many
// were typed.
TEST(Entry, VersionFollowedByAnythingIsParsedAsFlags) {
  auto result = RunAgent({"--version", "x"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "flag provided but not defined: -version\n" + ExpectedUsage());
}

// Asked-for help is a success with status 0, yet the listing still goes to standard error, without
// an error line before it. The same listing after a bad flag comes with status 2.
TEST(Entry, HelpPrintsTheUsageListing) {
  for (const char* help : {"-h", "-help", "--h", "--help"}) {
    auto result = RunAgent({help});
    EXPECT_EQ(result.exit_code, 0) << help;
    EXPECT_EQ(result.err, ExpectedUsage()) << help;
    EXPECT_EQ(result.out, "");
  }
}

// A flag whose default is empty shows no "(default ...)" part, as -attest-url does in
// ExpectedUsage. Setting its variable adds that part, and the mode's variable replaces "init" in
// the same place.
TEST(Entry, UsageDefaultsComeFromTheEnvironment) {
  auto result = RunAgent({"--help"}, {{"TAVRIK_ATTEST_MODE", "sidecar"}, {"TAVRIK_ATTEST_URL", "http://x"}});
  EXPECT_THAT(result.err, HasSubstr("(default \"sidecar\")"));
  EXPECT_THAT(result.err, HasSubstr("tavrik-attest base URL (env TAVRIK_ATTEST_URL) (default \"http://x\")"));
}

// The standard error of each row must be the one error line followed by the whole usage listing,
// with nothing in between.
TEST(Entry, BadCommandLinesExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    // Held without its newline, which the comparison adds. Flag names appear here with one dash
    // even if typed with two; only the syntax error for "---mode=init" quotes the argument as it
    // was given.
    std::string first_line;
  } cases[] = {
      {{"--no-such-flag"}, "flag provided but not defined: -no-such-flag"},
      {{"--max-wait=soon"}, "invalid value \"soon\" for flag -max-wait: invalid duration \"soon\""},
      {{"--renew-at", "x"}, "invalid value \"x\" for flag -renew-at: not a decimal number: \"x\""},
      {{"--keep-key-for-renewal=maybe"}, "invalid boolean value \"maybe\" for -keep-key-for-renewal: want true or false"},
      {{"--out"}, "flag needs an argument: -out"},
      {{"---mode=init"}, "bad flag syntax: ---mode=init"},
      {{"--out-mode=0640"}, "invalid value \"0640\" for flag -out-mode: want 0400, 0440 or 0444"},
      {{"--out-mode", "0600", "--out-owner=1000"}, "invalid value \"0600\" for flag -out-mode: want 0400, 0440 or 0444"},
      {{"--out-owner=nobody"}, "invalid value \"nobody\" for flag -out-owner: want UID or UID:GID, numeric ids"},
      {{"--out-owner", "1000:"}, "invalid value \"1000:\" for flag -out-owner: want UID or UID:GID, numeric ids"},
  };
  for (const Case& c : cases) {
    auto result = RunAgent(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.first_line;
    EXPECT_EQ(result.err, c.first_line + "\n" + ExpectedUsage());
  }
}

// Checks the one record of a run that failed after flag parsing. The mode must match exactly,
// while the error is compared by its start, so callers can leave out a tail that depends on the
// system, such as the reason a file did not open.
void ExpectAttestationFailed(const testsupport::ProcessResult& result, const std::string& mode,
                             const std::string& err_prefix) {
  EXPECT_EQ(result.exit_code, 1);
  auto records = result.LogRecords();
  // The size must be fatal because records[0] is read next. It ends only this helper, not the
  // calling test, so a test with several calls goes on to its next one.
  ASSERT_EQ(records.size(), 1u) << result.err;
  const base::Json& record = records[0];
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  // The order of the keys is part of the check. It is not alphabetical, so the comparison can hold
  // only while base::Json keeps members in the order they were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "version", "mode", "err"}));
  EXPECT_EQ(record["level"], "ERROR");
  EXPECT_EQ(record["msg"], "attestation failed");
  // Only the start is fixed here, so the record may carry more after the number, whereas the
  // version query must print exactly "v0.1.0".
  EXPECT_THAT(record["version"].get<std::string>(), StartsWith("v0.1.0"));
  EXPECT_EQ(record["mode"], mode);
  EXPECT_THAT(record["err"].get<std::string>(), StartsWith(err_prefix));
}

// Mode names are case-sensitive, and an empty value given on the command line is an error of its
// own rather than a request for the default.
TEST(Entry, UnknownModesFail) {
  ExpectAttestationFailed(RunAgent({"--mode=Init"}), "Init", "unknown --mode \"Init\" (init | sidecar | bootstrap)");
  ExpectAttestationFailed(RunAgent({"--mode="}), "", "unknown --mode \"\" (init | sidecar | bootstrap)");
}

// An empty variable acts like an unset one, unlike the explicit "--mode=" above. Reaching the
// complaint about missing release settings shows that init was chosen, since an unknown mode would
// have been reported instead.
TEST(Entry, EmptyModeVariableMeansInit) {
  // The release flow then reports its missing settings.
  ExpectAttestationFailed(RunAgent({}, {{"TAVRIK_ATTEST_MODE", ""}}), "init",
                          "--attest-url, --release-id and --nonce are required");
}

// A boolean flag takes a value only after "=", so a separate word ends the flags. Had
// "--mode=bogus" been read, the record would carry that mode and the unknown mode error.
TEST(Entry, ParsingStopsAtTheFirstNonFlag) {
  // "false" is not a flag: it and everything after it are ignored.
  ExpectAttestationFailed(RunAgent({"--keep-key-for-renewal", "false", "--mode=bogus"}), "init",
                          "--attest-url, --release-id and --nonce are required");
  // A bare "--" ends the flags as well, even when what follows looks like one.
  ExpectAttestationFailed(RunAgent({"--", "--mode=bogus"}), "init",
                          "--attest-url, --release-id and --nonce are required");
}

TEST(Entry, MissingTrustedKeyFileStopsBeforeAnyFlow) {
  // "bogus" is in the list to fix the order of the checks: the key file is loaded before the mode
  // is judged, so even an unknown mode reports the key error.
  for (const char* mode : {"init", "sidecar", "bootstrap", "bogus"}) {
    auto result = RunAgent({"--mode", mode}, {{"TAVRIK_ATTEST_RESPONSE_PUBKEY_FILE", "/nonexistent/key.pem"}});
    // The expected text stops before the system's own reason for the failed open.
    ExpectAttestationFailed(result, mode, "--attest-response-pubkey: open /nonexistent/key.pem: ");
  }
}

// Three spaces are not an empty value: they go to the PEM parser and stop the run, instead of
// passing for a key that was never configured. The error names the variable, not the flag, because
// the text came from there.
TEST(Entry, BadInlineKeyFails) {
  auto result = RunAgent({}, {{"TAVRIK_ATTEST_RESPONSE_PUBKEY", "   "}});
  ExpectAttestationFailed(result, "init", "TAVRIK_ATTEST_RESPONSE_PUBKEY: attest: no PEM block");
}

// Each row puts one token file, or none, at the same path and runs the check on it. Expiry is
// judged from the payload alone, as these tokens carry no real signature.
TEST(Check, SaysWhetherAnUnexpiredTokenIsThere) {
  testsupport::TempDir dir;
  const std::string token = dir / "token";
  // Read once for the whole table. The valid rows expire 3600 seconds later, which leaves ample
  // time for all the runs before them.
  const int64_t now = std::time(nullptr);
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    // Also selects the stream: 0 means the verdict is expected on standard output, 1 on standard
    // error.
    int exit_code;
    // Compared as a prefix, since the expiry of a token made from the current time differs on each
    // run. Where "exp" is fixed the row can name the instant: -5 is five seconds before the start
    // of 1970, so it reads as expired and not as malformed.
    std::string line;  // the start of the one line written
  } cases[] = {
      {"no file", std::nullopt, 1, "not ready: open " + token + ": no such file or directory"},
      {"empty", "", 1, "not ready: token is not a JWT"},
      {"no exp", UnsignedJwt(R"({"iat":1})"), 1, "not ready: token has no exp"},
      {"bad payload", "a.%%%.b", 1, "not ready: token payload: "},
      {"expired", UnsignedJwt(R"({"exp":1700000000})"), 1, "not ready: token expired at 2023-11-14T22:13:20Z"},
      {"valid", UnsignedJwt("{\"exp\":" + std::to_string(now + 3600) + "}"), 0, "ready: token expires at "},
      // "exp" is read as the renewal loop reads it: a JSON number or a
      // string holding one; no claim text is ever written back (probe
      // output lands in pod events).
      {"exp a string of digits", UnsignedJwt(R"({"exp":"4102444800"})"), 0, "ready: token expires at 2100-01-01T00:00:00Z"},
      {"exp a secret text", UnsignedJwt(R"({"sub":"secret-claim","exp":"secret-claim"})"), 1,
       "not ready: token exp is not a JSON number"},
      {"exp an object", UnsignedJwt(R"({"exp":{"secret-claim":1}})"), 1, "not ready: token exp is not a JSON number"},
      {"exp null", UnsignedJwt(R"({"exp":null})"), 1, "not ready: token has no exp"},
      {"exp negative", UnsignedJwt(R"({"exp":-5})"), 1, "not ready: token expired at 1969-12-31T23:59:55Z"},
      {"exp zero", UnsignedJwt(R"({"exp":0})"), 1, "not ready: token expired at 1970-01-01T00:00:00Z"},
      {"exp beyond range", UnsignedJwt(R"({"exp":1e400})"), 1, "not ready: token exp is out of range"},
      {"payload not JSON", UnsignedJwt("secret-claim"), 1, "not ready: token payload: not a JSON object"},
      {"payload an array", UnsignedJwt(R"(["secret-claim"])"), 1, "not ready: token payload: not a JSON object"},
      {"upper-case EXP", UnsignedJwt("{\"EXP\":" + std::to_string(now + 3600) + "}"), 0, "ready: token expires at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous row, so that a row without content really has none. Removing
    // a path that does not exist is no error, which covers the first row.
    std::filesystem::remove(token);
    // An empty string still counts as content and makes an empty file; only nullopt leaves the
    // path absent. The temporary stream closes at the end of the statement, so the bytes are on
    // disk before the agent starts.
    if (c.content) std::ofstream(token) << *c.content;
    auto result = RunAgent({"check", "--out", token});
    EXPECT_EQ(result.exit_code, c.exit_code);
    const std::string& line = c.exit_code == 0 ? result.out : result.err;
    EXPECT_THAT(line, StartsWith(c.line));
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ((c.exit_code == 0 ? result.err : result.out), "");
    if (c.content) {
      EXPECT_THAT(result.out + result.err, Not(HasSubstr(".c2ln")));
      // Several rows plant this word as a claim value, a claim name or the raw payload. The two
      // streams are joined so that it is caught on either one.
      EXPECT_THAT(result.out + result.err, Not(HasSubstr("secret-claim")));
    }
  }
}

// What is not a regular file, or is larger than any token, is refused
// without waiting and without reading more than a token's worth.
TEST(Check, RefusesWhatCannotBeATokenFileAtOnce) {
  testsupport::TempDir dir;
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A device that never reaches its end, so a check that read the file whole would not finish.
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  // The link itself is harmless; the row shows that the file it leads to is what gets judged.
  std::filesystem::create_symlink(dir / "fifo", dir / "link-to-fifo");
  { std::ofstream(dir / "big") << std::string(64, 'x'); }
  // Grows the 64 bytes to 100 MB without writing them. The other oversized file is a short token
  // followed by 1048576 spaces, so it passes the limit by just the length of that token.
  std::filesystem::resize_file(dir / "big", 100'000'000);
  { std::ofstream(dir / "just-over") << UnsignedJwt("{}") << std::string(1 << 20, ' '); }
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir / "fifo", "not a regular file"},
      {dir / "zero", "not a regular file"},
      {dir / "link-to-fifo", "not a regular file"},
      {"/dev/null", "not a regular file"},
      {dir.path().string(), "not a regular file"},
      {dir / "big", "larger than 1048576 bytes"},
      {dir / "just-over", "larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A probe that blocked would be killed here and fail the exit status.
    auto result = RunAgent({"check", "--out", c.path}, {}, std::chrono::seconds(10));
    EXPECT_EQ(result.exit_code, 1);
    // The path is reported as it was given, so a symbolic link appears under its own name and not
    // its target's.
    EXPECT_EQ(result.err, "not ready: read " + c.path + ": " + c.reason + "\n");
    EXPECT_EQ(result.out, "");
  }
}

// When standard error is the journal's stream (JOURNAL_STREAM names its
// device and inode), every line starts with its syslog priority; anywhere
// else the lines are exactly the JSON records.
TEST(Entry, SyslogPriorityOnlyWhenStandardErrorIsTheJournal) {
  testsupport::TempDir dir;
  // The file must exist before it is examined, because its device and inode numbers make up the
  // variable's value.
  const std::string log = dir / "journal";
  { std::ofstream created(log); }
  struct stat info{};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  const std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  // Same device, next inode: a match on the device alone must not switch the prefix on.
  const std::string other = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1);
  struct Case {
    std::optional<std::string> journal_stream;
    // In the matching case "<3>" is the syslog priority for errors, fitting the ERROR record that
    // an unknown mode produces.
    std::string start;
  } cases[] = {{stream, "<3>{\"time\":"}, {other, "{\"time\":"}, {std::nullopt, "{\"time\":"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal_stream.value_or("unset"));
    // Emptying the file keeps its inode, so the value computed above stays right for each row.
    // Deleting and recreating it could change the number.
    std::filesystem::resize_file(log, 0);
    std::map<std::string, std::string> env = {{"LOG", log}};
    if (c.journal_stream) env["JOURNAL_STREAM"] = *c.journal_stream;
    // The shell only redirects standard error: "$0" is the agent's path and "$@" its flag. Since
    // exec replaces the shell, the status that Wait returns is the agent's own. The log path
    // travels in LOG and so needs no quoting in the script.
    testsupport::ChildProcess agent({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>\"$LOG\"", AgentPath(), "--mode=bogus"},
                                    env);
    EXPECT_EQ(agent.Wait().exit_code, 1);
    auto written = base::ReadFile(log);
    ASSERT_TRUE(written.ok());
    EXPECT_THAT(*written, StartsWith(c.start));
    EXPECT_EQ(std::count(written->begin(), written->end(), '\n'), 1) << *written;
    EXPECT_THAT(*written, HasSubstr(R"("msg":"attestation failed")"));
  }
}

// The subcommand has a flag set and a usage title of its own. The flag -mode, valid for the main
// command, is therefore undefined after "check".
TEST(Check, HasFlagsOfItsOwn) {
  auto help = RunAgent({"check", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "Usage of " + AgentPath() +
                          " check:\n  -out string\n    \ttoken file to check (default \"/var/run/tavrik/token\")\n");
  auto bad = RunAgent({"check", "--mode=init"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.err, StartsWith("flag provided but not defined: -mode\n"));
  // The default path, absent here.
  auto missing = RunAgent({"check"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, StartsWith("not ready: open /var/run/tavrik/token: "));
}

// The mode itself is known here, so the failure is about its missing setting and the record
// carries "bootstrap".
TEST(Entry, BootstrapWithoutBrokerUrlFails) {
  ExpectAttestationFailed(RunAgent({"--mode=bootstrap"}), "bootstrap", "--mode=bootstrap needs TAVRIK_BOOTSTRAP_URL");
}

}  // namespace
}  // namespace tavrik
