// SPDX-License-Identifier: Apache-2.0
#include "log/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "env/fs.h"
#include "env/unique_fd.h"
#include "json/json.h"
#include "support/error_matchers.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"

namespace tavrik::base {
namespace {

// Gives the tests a logger with a fixed time and zone whose output stays in memory. The logger is
// declared last, so it is built after the clock and the line store it uses and destroyed before
// them.
class LoggerTest : public ::testing::Test {
 protected:
  // 2023-11-14T22:13:20.1234Z, which is 03:43:20.1234 on the 15th at +05:30.
  testsupport::FakeClock clock_{Time::FromUnix(1'700'000'000, 123'400'000)};
  // POSIX zone strings count west as positive, so -05:30 means five and a half hours east of UTC.
  testsupport::ScopedTimeZone zone_{"IST-05:30"};
  // Gets one entry per call of the sink, so its size also shows that a record is handed over in a
  // single call.
  std::vector<std::string> lines_;
  Logger logger_{[this](std::string_view line) { lines_.emplace_back(line); }, clock_};
};

TEST_F(LoggerTest, WritesOneLineWithKeysInOrder) {
  std::shared_ptr<Logger> agent = logger_.With({Str("version", "v0.1.0 (0123456789ab)")});
  // One hour after the clock's time, which tells these attributes apart from the record's own
  // timestamp.
  const Time at = Time::FromUnix(1'700'003'600);
  agent->Info("session token released", {Str("mode", "init"), Int("attempt", -3), Bool("renew", true),
                                          Dur("wait", kMinute + 4 * kSecond), Dur("short", 500 * kMillisecond),
                                          Instant("renewAt", at), InstantUtc("until", at),
                                          Err("err", Error::New("attest: boom"))});
  ASSERT_EQ(lines_.size(), 1u);
  // The x delimiter is needed because the version ends in a parenthesis and a quote, which would
  // close a plain raw string. Instant writes the local zone and InstantUtc writes Z for the same
  // moment. Trailing zeros of the fraction are cut, so 123400000 ns shows as .1234.
  EXPECT_EQ(lines_[0],
            R"x({"time":"2023-11-15T03:43:20.1234+05:30","level":"INFO","msg":"session token released",)x"
            R"x("version":"v0.1.0 (0123456789ab)","mode":"init","attempt":-3,"renew":true,"wait":"1m4s",)x"
            R"x("short":"500ms","renewAt":"2023-11-15T04:43:20+05:30","until":"2023-11-14T23:13:20Z",)x"
            R"x("err":"attest: boom"})x"
            "\n");
  Result<Json> parsed = ParseJson(lines_[0]);
  ASSERT_THAT(parsed, testsupport::Succeeds());
}

TEST_F(LoggerTest, LevelsAndWholeSecondTimes) {
  // Drops the fraction of the fixture's time; the timestamps then end at the seconds, with no
  // point.
  clock_.SetNow(Time::FromUnix(1'700'000'000));
  logger_.Warn("w");
  logger_.Error("e", {Str("mode", "sidecar")});
  logger_.Log(LogLevel::kInfo, "i");
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], "{\"time\":\"2023-11-15T03:43:20+05:30\",\"level\":\"WARN\",\"msg\":\"w\"}\n");
  EXPECT_EQ(lines_[1], "{\"time\":\"2023-11-15T03:43:20+05:30\",\"level\":\"ERROR\",\"msg\":\"e\",\"mode\":\"sidecar\"}\n");
  EXPECT_EQ(lines_[2], "{\"time\":\"2023-11-15T03:43:20+05:30\",\"level\":\"INFO\",\"msg\":\"i\"}\n");
}

TEST_F(LoggerTest, UTCZoneWritesZ) {
  // Replaces the fixture's zone. The logger already exists, so this works only because the zone is
  // looked up when a record is written.
  testsupport::ScopedTimeZone utc("UTC0");
  logger_.Info("m");
  ASSERT_EQ(lines_.size(), 1u);
  // The 35 characters are 8 for the brace, key and colon, 25 for the time and 2 for its quotes.
  EXPECT_EQ(lines_[0].substr(0, 35), R"({"time":"2023-11-14T22:13:20.1234Z")");
}

TEST_F(LoggerTest, WithAddsAttributesInOrderAndLeavesTheParentAlone) {
  std::shared_ptr<Logger> first = logger_.With({Str("version", "v1"), Int("a", 1)});
  std::shared_ptr<Logger> second = first->With({Str("b", "2")});
  // The name "a" is already set by the parent. It is written again, not merged, so the line holds
  // both values.
  second->Info("m", {Str("c", "3"), Str("a", "again")});
  first->Info("m");
  logger_.Info("m");
  ASSERT_EQ(lines_.size(), 3u);
  // Left without its closing brace so that each expectation can append its own attributes.
  const std::string prefix = R"({"time":"2023-11-15T03:43:20.1234+05:30","level":"INFO","msg":"m")";
  EXPECT_EQ(lines_[0], prefix + R"(,"version":"v1","a":1,"b":"2","c":"3","a":"again"})" + "\n");
  EXPECT_EQ(lines_[1], prefix + R"(,"version":"v1","a":1})" + "\n");
  EXPECT_EQ(lines_[2], prefix + "}\n");
}

TEST_F(LoggerTest, InvalidUTF8AndControlCharactersStayOneValidLine) {
  logger_.Info("bad\xff msg\nsecond", {Str("k\xfe", "v\xc3"), Str("quote", "say \"hi\"\\")});
  ASSERT_EQ(lines_.size(), 1u);
  const std::string& line = lines_[0];
  // The newline inside the message must come out escaped; a raw one would split the record for a
  // reader that goes line by line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  Result<Json> parsed = ParseJson(line);  // strict: would refuse invalid UTF-8
  ASSERT_THAT(parsed, testsupport::Succeeds());
  EXPECT_EQ((*parsed)["msg"], "bad\uFFFD msg\nsecond");
  EXPECT_EQ((*parsed)["k\uFFFD"], "v\uFFFD");
  EXPECT_EQ((*parsed)["quote"], "say \"hi\"\\");
}

TEST_F(LoggerTest, ConcurrentRecordsStayWhole) {
  std::shared_ptr<Logger> shared = logger_.With({Str("version", "v")});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      // lines_ has no lock of its own, so the logger has to call the sink for one record at a
      // time, even across threads.
      for (int i = 0; i < 200; ++i) shared->Info("tick", {Int("thread", t), Int("i", i)});
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(lines_.size(), 800u);
  for (const std::string& line : lines_) ASSERT_TRUE(ParseJson(line).ok()) << line;
}

TEST_F(LoggerTest, SyslogPriorityLeadsEachLineByLevel) {
  Logger journal([this](std::string_view line) { lines_.emplace_back(line); }, clock_,
                 Logger::Prefix::kSyslogPriority);
  // Goes through a child logger, which has to inherit the prefix setting.
  journal.With({Str("version", "v")})->Error("failed", {Int("n", 1)});
  journal.Warn("retrying");
  journal.Info("done");
  ASSERT_EQ(lines_.size(), 3u);
  // Syslog severities for error, warning and informational, in the order of the calls above.
  const char* priorities[] = {"<3>", "<4>", "<6>"};
  for (size_t i = 0; i < lines_.size(); ++i) {
    SCOPED_TRACE(lines_[i]);
    EXPECT_EQ(lines_[i].substr(0, 4), std::string(priorities[i]) + "{");
    // What journald stores once it took the priority: the JSON line.
    EXPECT_TRUE(ParseJson(lines_[i].substr(3)).ok());
  }
}

TEST(JournalStream, OnlyTheStreamThatTheVariableNames) {
  // mkstemp writes the chosen name into this array, so it cannot be a pointer to a literal.
  char path[] = "/tmp/tavrik-log-test-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // The open descriptor keeps the file alive, and without a name nothing stays behind, even if an
  // assertion ends the test early.
  unlink(path);
  struct stat info{};
  ASSERT_EQ(fstat(file, &info), 0);
  const std::string device = std::to_string(info.st_dev);
  const std::string inode = std::to_string(info.st_ino);
  EXPECT_TRUE(IsJournalStream(file, (device + ":" + inode).c_str()));
  // Near misses of the text that matched: another inode, a missing half, extra parts, a sign, a
  // trailing blank and a number too long for 64 bits.
  for (const std::string& other :
       {device + ":" + std::to_string(info.st_ino + 1), std::string(), device, device + ":", ":" + inode,
        device + ":" + inode + ":0", "+" + device + ":" + inode, device + ":" + inode + " ", "-1:" + inode,
        device + ":" + inode + "0000000000000000000000"}) {
    EXPECT_FALSE(IsJournalStream(file, other.c_str())) << other;
  }
  EXPECT_FALSE(IsJournalStream(file, nullptr));
  close(file);
  EXPECT_FALSE(IsJournalStream(file, (device + ":" + inode).c_str()));  // closed
}

// The default logger writes to file descriptor 2; point it at a file.
TEST(DefaultLogger, WritesJSONLinesToStandardError) {
  char path[] = "/tmp/tavrik-log-test-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);

  std::shared_ptr<Logger> logger = DefaultLogger();
  logger->Warn("to stderr", {Int("n", 7)});
  logger->With({Str("version", "v")})->Info("second");

  // Put back before the checks, so that later output reaches the real standard error again.
  dup2(saved, STDERR_FILENO);
  close(saved);
  // Later calls return the same logger, not a new one.
  EXPECT_EQ(DefaultLogger(), logger);

  std::string written(4096, '\0');
  // Descriptor 2 shared this file's offset, which now stands after the records; pread starts at 0
  // regardless.
  const ssize_t size = pread(file, written.data(), written.size(), 0);
  close(file);
  ASSERT_GT(size, 0);
  written.resize(static_cast<size_t>(size));

  const size_t first_end = written.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  Result<Json> first = ParseJson(written.substr(0, first_end));
  ASSERT_TRUE(first.ok()) << written;
  // The time comes from the real clock, so the comparison starts at the level.
  EXPECT_EQ(DumpJson(*first).substr(DumpJson(*first).find("\"level\"")),
            R"("level":"WARN","msg":"to stderr","n":7})");
  // Takes all the rest, so a third record would fail as text after the top-level value. The final
  // newline is plain white space to the parser.
  Result<Json> second = ParseJson(written.substr(first_end + 1));
  ASSERT_TRUE(second.ok()) << written;
  EXPECT_EQ((*second)["version"], "v");
  EXPECT_EQ(written.back(), '\n');
}


// ---- Standard error that nobody reads ------------------------------------

// Fills the kernel buffer behind `fd` (non-blocking for the filling only).
void Fill(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
  const std::string chunk(4096, 'x');
  // A chunk may be refused while a smaller one still fits, so the size is halved down to a single
  // byte until that is refused too.
  for (size_t size = chunk.size(); size > 0; size /= 2) {
    while (::write(fd, chunk.data(), size) > 0) {
    }
  }
  // Makes the descriptor blocking again, so the writer under test cannot count on an early return
  // from write.
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags), 0);
}

// A pipe or a socket whose reader never reads: the write gives up after its
// bound with nothing written, and leaves the descriptor blocking as it was.
TEST(WriteWithinTest, GivesUpOnAReaderThatNeverReads) {
  const struct {
    const char* name;
    bool socket;
  } cases[] = {{"pipe", false}, {"socket", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : ::pipe2(ends, O_CLOEXEC), 0);
    // The reader stays open to the end; closing it would turn the wait into a broken-pipe error.
    UniqueFd reader(ends[0]), writer(ends[1]);
    // With room in the buffer all 7 bytes go out, which shows that the later 0 comes from the full
    // buffer.
    ASSERT_EQ(WriteWithin(writer.get(), "record\n", 10 * kMillisecond), 7u);
    Fill(writer.get());
    EXPECT_EQ(WriteWithin(writer.get(), "record\n", 50 * kMillisecond), 0u);
    EXPECT_EQ(::fcntl(writer.get(), F_GETFL) & O_NONBLOCK, 0);
  }
}

// The process's standard error is a pipe nobody reads: records are dropped
// and counted, and logging goes on.
TEST(StandardErrorLoggerTest, DropsAndCountsRecordsNobodyReads) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]), writer(ends[1]);
  UniqueFd saved(::dup(STDERR_FILENO));
  ASSERT_TRUE(saved.valid());
  Fill(writer.get());
  ASSERT_EQ(::dup2(writer.get(), STDERR_FILENO), STDERR_FILENO);
  // The count covers the whole process and may already be above zero, so the test compares the
  // difference.
  const uint64_t before = DroppedLogRecords();
  Logger logger;
  for (int i = 0; i < 3; ++i) logger.Info("nobody reads this");
  ::dup2(saved.get(), STDERR_FILENO);
  EXPECT_EQ(DroppedLogRecords() - before, 3u);
}

}  // namespace
}  // namespace tavrik::base
