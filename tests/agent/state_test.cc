/*
 * Checks that a write replaces its target as a whole or not at all, by looking at the target's
 * contents and mode and at the temporary files left beside it. Failures are made by swapping
 * single system calls in a copy of the real table, and one test kills a child process in the
 * middle of a write. The umask belongs to the whole process, so the fixture fixes it for each test
 * and then puts it back. The last tests cover removing a file and deriving paths from the state
 * directory.
 */
#include "tavrik-attest-agent/state.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace tavrik::agent {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string Contents(const fs::path& path) { return base::ReadFile(path).value(); }

// Names of leftover temporary files in `dir`.
std::vector<std::string> Temporaries(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    // Matches the prefix at position 0 only. Directories count too, and the prefix is the same
    // whatever the target is called, as the test with the target "key" shows.
    if (name.rfind(".token-", 0) == 0) found.push_back(name);
  }
  return found;
}

class WriteAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  testsupport::TempDir dir_;
  mode_t old_umask_ = 0;
};

// Under the umask of 022 a plain mkdir with mode 0777 would give 0755, so 0700 shows that the
// directories are made private on purpose.
TEST_F(WriteAtomicTest, CreatesMissingDirectoriesPrivately) {
  fs::path target = dir_.path() / "a" / "b" / "token";
  ASSERT_TRUE(writeAtomic(target, "secret").ok());
  EXPECT_EQ(Contents(target), "secret");
  EXPECT_EQ(ModeOf(target), 0400);
  EXPECT_EQ(ModeOf(dir_.path() / "a"), 0700);
  EXPECT_EQ(ModeOf(dir_.path() / "a" / "b"), 0700);
  EXPECT_TRUE(Temporaries(dir_.path() / "a" / "b").empty());
}

// The first write leaves the target at 0400, which an ordinary user cannot open for writing.
// Replacing it works because a rename needs write permission on the directory, not on the file.
TEST_F(WriteAtomicTest, ReplacesReadOnlyTargetAndKeepsMode) {
  fs::path target = dir_.path() / "token";
  ASSERT_TRUE(writeAtomic(target, "first").ok());
  ASSERT_TRUE(writeAtomic(target, "second, longer").ok());
  EXPECT_EQ(Contents(target), "second, longer");
  EXPECT_EQ(ModeOf(target), 0400);
}

TEST_F(WriteAtomicTest, EmptyDataGivesEmptyFile) {
  fs::path target = dir_.path() / "token";
  ASSERT_TRUE(writeAtomic(target, "").ok());
  EXPECT_EQ(Contents(target), "");
  EXPECT_EQ(ModeOf(target), 0400);
}

TEST_F(WriteAtomicTest, ExistingDirectoryModeIsLeftAlone) {
  fs::create_directory(dir_.path() / "shared");
  ::chmod((dir_.path() / "shared").c_str(), 0755);
  ASSERT_TRUE(writeAtomic(dir_.path() / "shared" / "token", "x").ok());
  EXPECT_EQ(ModeOf(dir_.path() / "shared"), 0755);
}

TEST_F(WriteAtomicTest, FileInPlaceOfDirectoryFailsBeforeWriting) {
  std::ofstream(dir_.path() / "file") << "not a directory";
  base::Error error = writeAtomic(dir_.path() / "file" / "token", "x");
  ASSERT_FALSE(error.ok());
  EXPECT_NE(error.message().find("mkdir"), std::string::npos) << error.message();
  EXPECT_EQ(Contents(dir_.path() / "file"), "not a directory");
  EXPECT_TRUE(Temporaries(dir_.path()).empty());
}

// A file cannot be renamed over a directory, even an empty one. The temporary file already exists
// by then, so the failed write has to remove it.
TEST_F(WriteAtomicTest, DirectoryInPlaceOfTargetFailsAtRenameAndCleansUp) {
  fs::create_directory(dir_.path() / "token");
  base::Error error = writeAtomic(dir_.path() / "token", "x");
  ASSERT_FALSE(error.ok());
  EXPECT_NE(error.message().find("rename"), std::string::npos) << error.message();
  EXPECT_TRUE(fs::is_directory(dir_.path() / "token"));
  EXPECT_TRUE(Temporaries(dir_.path()).empty());
}

// Each injected failure leaves the previous target intact and no temporary.
struct InjectedFailure {
  const char* name;
  FileOps ops;
  // A part of the expected message: either the name of the failed operation or the system's text
  // for the error number.
  const char* op_in_message;
};

// Takes the table by value, so the change stays in the copy and the other operations remain the
// real ones.
FileOps With(FileOps ops, auto change) {
  change(ops);
  return ops;
}

TEST_F(WriteAtomicTest, InjectedFailuresKeepTheOldTargetAndRemoveTheTemporary) {
  const FileOps& real = SystemFileOps();
  // In these lambdas the comma sets errno first and then returns -1, as a failing system call
  // would. The replacement for close really closes the descriptor before it reports the error, so
  // the test does not leak it.
  InjectedFailure failures[] = {
      {"chmod", With(real, [](FileOps& o) { o.fchmod = [](int, mode_t) { return errno = EPERM, -1; }; }), "chmod"},
      {"no space",
       With(real, [](FileOps& o) { o.write = [](int, const void*, size_t) -> ssize_t { return errno = ENOSPC, -1; }; }),
       "no space left on device"},
      {"short writes then error",
       With(real,
            [](FileOps& o) {
              o.write = [](int fd, const void* data, size_t) -> ssize_t {
                // Two writes of one byte each succeed and the third fails, so the error comes
                // after a short write has been continued and the temporary file holds part of the
                // data.
                static int calls = 0;
                if (++calls % 3 == 0) return errno = EIO, -1;
                return ::write(fd, data, 1);
              };
            }),
       "input/output error"},
      {"fsync", With(real, [](FileOps& o) { o.fsync = [](int) { return errno = EIO, -1; }; }), "sync"},
      {"close",
       With(real, [](FileOps& o) { o.close = [](int fd) { ::close(fd); return errno = EIO, -1; }; }), "close"},
      {"rename", With(real, [](FileOps& o) { o.rename = [](const char*, const char*) { return errno = EXDEV, -1; }; }),
       "rename"},
  };
  fs::path target = dir_.path() / "token";
  for (const InjectedFailure& failure : failures) {
    SCOPED_TRACE(failure.name);
    ASSERT_TRUE(writeAtomic(target, "old token").ok());
    base::Error error = writeAtomic(failure.ops, target, "new token, much longer than the old");
    ASSERT_FALSE(error.ok());
    EXPECT_NE(error.message().find(failure.op_in_message), std::string::npos) << error.message();
    EXPECT_EQ(Contents(target), "old token");
    EXPECT_TRUE(Temporaries(dir_.path()).empty());
  }
}

// What a write saw of the temporary file when its first byte went out.
struct FirstWrite {
  bool seen = false;
  struct stat info{};
};
// The write hook captures nothing and reports through this global, so each case has to reset it
// before its write.
FirstWrite first_write;

TEST_F(WriteAtomicTest, ModeAndOwnerAreSetBeforeTheFirstByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  FileOps ops = With(SystemFileOps(), [](FileOps& o) {
    o.write = [](int fd, const void* data, size_t size) -> ssize_t {
      if (!first_write.seen) {
        first_write.seen = true;
        ::fstat(fd, &first_write.info);
      }
      return ::write(fd, data, size);
    };
  });
  // An absent uid or gid is expected to leave the one of the running process, and empty options
  // give mode 0400.
  struct Case {
    WriteOptions options;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {{0440, 1234, 5678}, 0440, 1234, 5678},
      {{0444, 4321, std::nullopt}, 0444, 4321, ::getegid()},
      {{0440, std::nullopt, 2000}, 0440, ::geteuid(), 2000},
      {{}, 0400, ::geteuid(), ::getegid()},
  };
  fs::path target = dir_.path() / "token";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    first_write = {};
    ASSERT_TRUE(writeAtomic(ops, target, "token", c.options).ok());
    ASSERT_TRUE(first_write.seen);
    // Checks two states alike: the temporary file as the first write saw it, and the target after
    // the rename. If mode and owner were set only after the data, the first would differ.
    for (const struct stat& info : {first_write.info, [&] {
           struct stat now{};
           ::stat(target.c_str(), &now);
           return now;
         }()}) {
      EXPECT_EQ(info.st_mode & 07777, c.mode);
      EXPECT_EQ(info.st_uid, c.uid);
      EXPECT_EQ(info.st_gid, c.gid);
    }
    EXPECT_EQ(Contents(target), "token");
  }
}

TEST_F(WriteAtomicTest, FailedChownKeepsTheOldTargetAndRemovesTheTemporary) {
  fs::path target = dir_.path() / "token";
  ASSERT_TRUE(writeAtomic(target, "old token").ok());
  // With this table a write that asks for an owner must fail, while one that gives only a mode
  // succeeds, since it does not reach fchown.
  FileOps ops = With(SystemFileOps(), [](FileOps& o) { o.fchown = [](int, uid_t, gid_t) { return errno = EPERM, -1; }; });
  base::Error error = writeAtomic(ops, target, "new token", WriteOptions{0440, 1000, 1000});
  ASSERT_FALSE(error.ok());
  EXPECT_NE(error.message().find("chown " + (dir_.path() / ".token-").string()), std::string::npos) << error.message();
  EXPECT_EQ(Contents(target), "old token");
  EXPECT_TRUE(Temporaries(dir_.path()).empty());
  // Without an owner, chown is never called.
  ASSERT_TRUE(writeAtomic(ops, target, "new token", WriteOptions{0444}).ok());
  EXPECT_EQ(ModeOf(target), 0444);
}

// A write killed between creating its temporary file and the rename leaves
// that file behind (here: half the data of a secret); the next write into
// the directory removes it, and leaves anything else alone.
TEST_F(WriteAtomicTest, LeftoversOfAKilledWriteAreRemovedByTheNext) {
  const fs::path target = dir_.path() / "key";
  // Two decoys that share the prefix, one a file and one a directory. Neither may be taken for the
  // leftover of a killed write.
  std::ofstream(dir_.path() / ".token-notours") << "foreign";
  fs::create_directory(dir_.path() / ".token-0123456789.d");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileOps dies_midway = SystemFileOps();
    // Puts 16 of the 32 bytes into the file and then dies. SIGKILL cannot be caught, so no cleanup
    // code runs in the child.
    dies_midway.write = [](int fd, const void* data, size_t size) -> ssize_t {
      (void)::write(fd, data, size / 2);
      ::kill(::getpid(), SIGKILL);
      return -1;
    };
    (void)writeAtomic(dies_midway, target, std::string(32, 'k'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<std::string> left = Temporaries(dir_.path());
  // The two decoys and the child's temporary file.
  ASSERT_EQ(left.size(), 3u);

  ASSERT_TRUE(writeAtomic(target, "new").ok());
  EXPECT_EQ(Contents(target), "new");
  std::vector<std::string> after = Temporaries(dir_.path());
  // A directory iterator gives its entries in no set order, so the names are sorted before the
  // comparison.
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{".token-0123456789.d", ".token-notours"}));
}

TEST_F(WriteAtomicTest, DurableRemovalPassesWhereNoFileCanBe) {
  std::ofstream(dir_.path() / "file") << "x";
  fs::create_directory(dir_.path() / "dir");
  EXPECT_TRUE(removeDurably(dir_.path() / "file").ok());
  EXPECT_FALSE(fs::exists(dir_.path() / "file"));
  std::ofstream(dir_.path() / "file") << "x";
  // A missing file, a path that runs through a regular file and a directory all count as success,
  // as there is no file to remove. The file is created again above so that the second path has a
  // non-directory as its parent.
  for (const fs::path& path : {dir_.path() / "missing", dir_.path() / "file" / "key", dir_.path() / "dir"}) {
    EXPECT_TRUE(removeDurably(path).ok()) << path;
  }
  EXPECT_TRUE(fs::is_directory(dir_.path() / "dir"));
}

TEST(StatePaths, DefaultsAndJoining) {
  config cfg;
  EXPECT_EQ(keyPath(cfg), "/var/run/tavrik-attest/key");
  EXPECT_EQ(renewalPath(cfg), "/var/run/tavrik-attest/renewal");
  // The doubled slash and the trailing one must both disappear from the joined paths.
  cfg.StateDir = "/tmp//state/";
  EXPECT_EQ(keyPath(cfg), "/tmp/state/key");
  EXPECT_EQ(renewalPath(cfg), "/tmp/state/renewal");
}

}  // namespace
}  // namespace tavrik::agent
