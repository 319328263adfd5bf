// SPDX-License-Identifier: Apache-2.0
// The development service executable and the README's demo, run as a
// developer would run them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tavrik {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::ChildProcess;

// Runs the service executable to its end, for flags that make it exit by itself. The path goes in
// front as the program name, and the child is given no environment variables.
testsupport::ProcessResult RunDev(std::vector<std::string> flags) {
  flags.insert(flags.begin(), TAVRIK_DEV_PATH);
  ChildProcess child(std::move(flags), {});
  return child.Wait(std::chrono::seconds(30));
}

TEST(DevService, HelpDocumentsEveryFlag) {
  auto result = RunDev({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(result.err, StartsWith("tavrik-attest-dev: DEVELOPMENT ONLY."));
  for (const char* flag :
       {"-adopt-after", "-allow-debug", "-broker-path", "-broker-token", "-challenge-lifetime", "-listen",
        "-measurement", "-nonce", "-print-token-public-key", "-release-id", "-renewal-period", "-request-log",
        "-response-signing-key", "-sample-public-key", "-tls-cert", "-tls-key", "-token-key", "-token-lifetime"}) {
    // The newline and two spaces tie the match to the start of a line in the flag list, so a flag
    // mentioned only inside another one's description does not count.
    EXPECT_THAT(result.err, HasSubstr("\n  " + std::string(flag))) << flag;
  }
}

// Two kinds of failure are told apart: an unknown flag gives exit status 2 and plain text on
// stderr, while a missing or unusable value gives exit status 1 and a JSON log record.
TEST(DevService, BadFlagsAndKeyFilesGiveClearErrors) {
  auto bad_flag = RunDev({"--no-such-flag"});
  EXPECT_EQ(bad_flag.exit_code, 2);
  EXPECT_THAT(bad_flag.err, StartsWith("flag provided but not defined: -no-such-flag\n"));

  testsupport::TempDir dir;
  std::ofstream(dir / "garbage.pem") << "not a key";
  // Files that a reader without a bound would wait on or read without end.
  ASSERT_EQ(::mkfifo((dir / "fifo.pem").c_str(), 0600), 0);
  // resize_file works only on an existing file, so an empty one is created and closed first.
  std::ofstream(dir / "huge.pem").close();
  // 1048577 bytes, one more than the limit of 1048576 named in the expected error, so the case
  // sits right at the boundary.
  std::filesystem::resize_file(dir / "huge.pem", (1 << 20) + 1);
  // err is a prefix of the logged error, which lets the /nonexistent.pem case leave out the
  // system's own wording after the colon.
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {{}, "--sample-public-key and --measurement are required"},
      {{"--sample-public-key", "/nonexistent.pem", "--measurement", "aa"}, "open /nonexistent.pem: "},
      {{"--sample-public-key", dir / "garbage.pem", "--measurement", "aa"},
       "--sample-public-key: attest: no PEM block"},
      {{"--print-token-public-key"}, "--print-token-public-key needs --token-key"},
      {{"--print-token-public-key", "--token-key", dir / "garbage.pem"}, "--token-key: attest: no PEM block"},
      {{"--sample-public-key", "/dev/zero", "--measurement", "aa"}, "read /dev/zero: not a regular file"},
      {{"--print-token-public-key", "--token-key", dir / "fifo.pem"},
       "--token-key: read " + dir / "fifo.pem" + ": not a regular file"},
      {{"--token-key", dir / "huge.pem", "--print-token-public-key"},
       "--token-key: read " + dir / "huge.pem" + ": larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    auto result = RunDev(c.flags);
    EXPECT_EQ(result.exit_code, 1) << c.err;
    auto record = result.Record("tavrik-attest-dev failed");
    // ASSERT, since the record is dereferenced next; a missing one ends the whole test, not just
    // this case.
    ASSERT_TRUE(record.has_value()) << result.err;
    EXPECT_THAT((*record)["err"].get<std::string>(), StartsWith(c.err));
  }
}

TEST(Demo, RunsTheMainJobFromStartToEnd) {
  // The demo gets the directory that holds the agent under test, so it runs the binaries already
  // built there.
  std::filesystem::path bin = std::filesystem::path(testsupport::AgentPath()).parent_path();
  ChildProcess demo({"/bin/bash", std::string(TAVRIK_SOURCE_DIR) + "/scripts/demo.sh"},
                    {{"TAVRIK_DEMO_SKIP_BUILD", "1"}, {"TAVRIK_DEMO_BIN", bin.string()}, {"TAVRIK_DEMO_QUICK", "1"}});
  auto result = demo.Wait(std::chrono::seconds(120));
  // Both streams are printed on failure, because the script's progress lines go to stdout and the
  // JSON log records checked below are on stderr.
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("token written, mode 400, signature verified"));
  EXPECT_THAT(result.out, HasSubstr("renewal period ended; the sidecar stopped with status 0"));
  EXPECT_THAT(result.out, HasSubstr("adopted, released and renewed until the renewal period ended"));
  EXPECT_THAT(result.err, HasSubstr("\"msg\":\"session token renewed\""));
  // Off a terminal the demo writes no colour codes, so that a log of it reads as text.
  EXPECT_THAT(result.out, Not(HasSubstr("\033")));
}

}  // namespace
}  // namespace tavrik
