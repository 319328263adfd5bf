// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "env/fs.h"
#include "env/unique_fd.h"
#include "support/temp_dir.h"
#include "system/privileges.h"

namespace tavrik::agent {
namespace {

namespace fs = std::filesystem;

// The mask 07777 drops the file type bits that st_mode also carries and keeps the permission,
// set-id and sticky bits, so results compare directly with values such as 0400. stat follows a
// symbolic link, so a link reports its target's mode. When stat fails, the expectation is recorded
// and the zeroed struct yields mode 0.
mode_t ModeOf(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Calls value() without looking at the result first, so use it on files the test expects to exist
// and be readable.
std::string Contents(const fs::path& path) { return base::ReadFile(path).value(); }

// Names of leftover temporary files in `dir`.
std::vector<std::string> Temporaries(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    // rfind with position 0 can match only at the start, which makes this a prefix test that does
    // not scan the rest of the name. The entry's type is not looked at: directories, pipes, links
    // and foreign names with this prefix are returned too, and some tests rely on that.
    if (name.rfind(".token-", 0) == 0) found.push_back(name);
  }
  // directory_iterator gives entries in no specified order, so callers that compare whole lists
  // sort them first.
  return found;
}

// Fixture that pins the umask, because modes seen on disk depend on it. Under 022 a directory
// created with 0777 would come out as 0755, which the tests can tell apart from the 0700 they
// expect. The umask belongs to the whole process, so TearDown must put the old one back for the
// tests that follow.
class WriteAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  testsupport::TempDir dir_;
  mode_t old_umask_ = 0;
};

// Two levels are missing, so a mode applied to just the innermost directory would be caught. The
// 0400 is what a write without WriteOptions gives the file.
TEST_F(WriteAtomicTest, CreatesMissingDirectoriesPrivately) {
  fs::path target = dir_.path() / "a" / "b" / "token";
  ASSERT_TRUE(WriteAtomic(base::Env::Default(), target, "secret").ok());
  EXPECT_EQ(Contents(target), "secret");
  EXPECT_EQ(ModeOf(target), 0400);
  EXPECT_EQ(ModeOf(dir_.path() / "a"), 0700);
  EXPECT_EQ(ModeOf(dir_.path() / "a" / "b"), 0700);
  EXPECT_TRUE(Temporaries(dir_.path() / "a" / "b").empty());
}

// The first write leaves the target at 0400, which an unprivileged owner cannot open for writing.
// Replacing it still works because a rename needs write permission on the directory, not on the
// file it replaces.
TEST_F(WriteAtomicTest, ReplacesReadOnlyTargetAndKeepsMode) {
  fs::path target = dir_.path() / "token";
  ASSERT_TRUE(WriteAtomic(base::Env::Default(), target, "first").ok());
  ASSERT_TRUE(WriteAtomic(base::Env::Default(), target, "second, longer").ok());
  EXPECT_EQ(Contents(target), "second, longer");
  EXPECT_EQ(ModeOf(target), 0400);
}

TEST_F(WriteAtomicTest, EmptyDataGivesEmptyFile) {
  fs::path target = dir_.path() / "token";
  ASSERT_TRUE(WriteAtomic(base::Env::Default(), target, "").ok());
  EXPECT_EQ(Contents(target), "");
  EXPECT_EQ(ModeOf(target), 0400);
}

// 0755 is deliberately different from the 0700 given to directories the write creates itself, so a
// write that reset the mode of an existing directory would fail here.
TEST_F(WriteAtomicTest, ExistingDirectoryModeIsLeftAlone) {
  fs::create_directory(dir_.path() / "shared");
  ::chmod((dir_.path() / "shared").c_str(), 0755);
  ASSERT_TRUE(WriteAtomic(base::Env::Default(), dir_.path() / "shared" / "token", "x").ok());
  EXPECT_EQ(ModeOf(dir_.path() / "shared"), 0755);
}

// The parent path is a regular file, so the error has to come from the directory step. The message
// must name mkdir, the file must keep its text, and no temporary may appear beside it.
TEST_F(WriteAtomicTest, FileInPlaceOfDirectoryFailsBeforeWriting) {
  std::ofstream(dir_.path() / "file") << "not a directory";
  base::Error error = WriteAtomic(base::Env::Default(), dir_.path() / "file" / "token", "x");
  ASSERT_FALSE(error.ok());
  EXPECT_NE(error.message().find("mkdir"), std::string::npos) << error.message();
  EXPECT_EQ(Contents(dir_.path() / "file"), "not a directory");
  EXPECT_TRUE(Temporaries(dir_.path()).empty());
}

// A file cannot be renamed over a directory, so this failure arrives at the last step, when the
// temporary file is already complete. That makes it the case where clean-up has a finished file to
// remove.
TEST_F(WriteAtomicTest, DirectoryInPlaceOfTargetFailsAtRenameAndCleansUp) {
  fs::create_directory(dir_.path() / "token");
  base::Error error = WriteAtomic(base::Env::Default(), dir_.path() / "token", "x");
  ASSERT_FALSE(error.ok());
  EXPECT_NE(error.message().find("rename"), std::string::npos) << error.message();
  EXPECT_TRUE(fs::is_directory(dir_.path() / "token"));
  EXPECT_TRUE(Temporaries(dir_.path()).empty());
}

// Each injected failure leaves the previous target intact and no temporary.
struct FailingChmod : base::Env {
  // Like the fakes below, this overrides a single operation and inherits the rest, so the write
  // runs for real up to the step that fails.
  base::Error Fchmod(int, mode_t) override { return base::PathError("fchmod", "", EPERM); }
};
struct NoSpace : base::Env {
  base::Result<size_t> Write(int, const void*, size_t) override { return base::PathError("write", "", ENOSPC); }
};
// Two successes of one byte each, then an error. For data starting "new", the first call stores
// "n", the second "e", and the third returns EIO. The writer therefore has to carry on after a
// short count before it meets the failure, and part of the data is already in the temporary file
// by then.
struct ShortWritesThenError : base::Env {
  int calls = 0;
  base::Result<size_t> Write(int fd, const void* data, size_t) override {
    if (++calls % 3 == 0) return base::PathError("write", "", EIO);
    return Env::Write(fd, data, 1);
  }
};
struct FailingFsync : base::Env {
  base::Error Fsync(int) override { return base::PathError("fsync", "", EIO); }
};
struct FailingClose : base::Env {
  // The descriptor is really closed before the error is returned, as callers must treat it as gone
  // even when close fails. Returning the error alone would leak a descriptor in the test process.
  base::Error Close(int fd) override {
    ::close(fd);
    return base::PathError("close", "", EIO);
  }
};
struct FailingRename : base::Env {
  // Returns without touching either name, so the old target and the temporary are both still there
  // when the writer sees the error.
  base::Error RenameAt(int, const std::string&, int, const std::string&) override {
    return base::PathError("renameat", "", EXDEV);
  }
};
// Not part of the failure table below, since those writes name no owner and so never reach this
// call. It has its own test, which passes WriteOptions.
struct FailingChown : base::Env {
  base::Error Fchown(int, uid_t, gid_t) override { return base::PathError("fchown", "", EPERM); }
};

struct InjectedFailure {
  const char* name;
  std::shared_ptr<base::Env> env;
  // Searched for as a substring of the message. Some rows give the operation's name and others the
  // error text, so a row can pin either what failed or why.
  const char* op_in_message;
};

TEST_F(WriteAtomicTest, InjectedFailuresKeepTheOldTargetAndRemoveTheTemporary) {
  InjectedFailure failures[] = {
      {"chmod", std::make_shared<FailingChmod>(), "chmod"},
      {"no space", std::make_shared<NoSpace>(), "no space left on device"},
      {"short writes then error", std::make_shared<ShortWritesThenError>(), "input/output error"},
      {"fsync", std::make_shared<FailingFsync>(), "sync"},
      {"close", std::make_shared<FailingClose>(), "close"},
      {"rename", std::make_shared<FailingRename>(), "rename"},
  };
  fs::path target = dir_.path() / "token";
  for (const InjectedFailure& failure : failures) {
    SCOPED_TRACE(failure.name);
    // Rewritten through the real Env in each round, so that every failure starts from the same
    // known target and does not depend on what the round before left.
    ASSERT_TRUE(WriteAtomic(base::Env::Default(), target, "old token").ok());
    base::Error error = WriteAtomic(*failure.env, target, "new token, much longer than the old");
    ASSERT_FALSE(error.ok());
    EXPECT_NE(error.message().find(failure.op_in_message), std::string::npos) << error.message();
    EXPECT_EQ(Contents(target), "old token");
    EXPECT_TRUE(Temporaries(dir_.path()).empty());
  }
}

// Counts the descriptors the Env hands out and takes back; with `fail_sync`
// the temporary file's flush fails.
struct DescriptorLedger : base::Env {
  bool fail_sync = false;
  // Running balance of descriptors. Above zero after a write means one was leaked or closed
  // without going through Close; below zero means one was closed that had not been counted on
  // opening.
  int open = 0;
  // Open, OpenAt and Duplicate all pass their result through here. A failed call yields no
  // descriptor, so it must not be counted.
  base::Result<int> Track(base::Result<int> fd) {
    if (fd.ok()) ++open;
    return fd;
  }
  base::Result<int> Open(const std::string& path, int flags, mode_t mode) override {
    return Track(Env::Open(path, flags, mode));
  }
  base::Result<int> OpenAt(int dir_fd, const std::string& name, int flags, mode_t mode) override {
    return Track(Env::OpenAt(dir_fd, name, flags, mode));
  }
  base::Result<int> Duplicate(int fd) override { return Track(Env::Duplicate(fd)); }
  base::Error Fsync(int fd) override { return fail_sync ? base::PathError("fsync", "", EIO) : Env::Fsync(fd); }
  // Counts down whatever the real close returns, because the caller may not use the descriptor
  // again in either case.
  base::Error Close(int fd) override {
    --open;
    return Env::Close(fd);
  }
};

// Every descriptor the write opens through the Env, on success and on
// failure alike, goes back through the Env: none leaks and none is closed
// behind its back.
TEST_F(WriteAtomicTest, EveryDescriptorIsClosedThroughTheEnv) {
  fs::path target = dir_.path() / "token";
  // The first round succeeds and the second fails at the flush, so both the normal path and the
  // error path have to bring the balance back to zero.
  for (bool fail_sync : {false, true}) {
    SCOPED_TRACE(fail_sync);
    DescriptorLedger ledger;
    ledger.fail_sync = fail_sync;
    // A leftover temporary file, so that the clean-up opens one too.
    std::ofstream(dir_.path() / ".token-1234567890") << "left";
    EXPECT_EQ(WriteAtomic(ledger, target, "token").ok(), !fail_sync);
    EXPECT_EQ(ledger.open, 0);
  }
}

// Each interruptible operation is interrupted once before it runs: a signal
// landing on an open, a write, a flush or a lock is retried; one landing on
// a close is not (the descriptor is gone), so the write reports it.
struct InterruptedOnce : base::Env {
  bool close_too = false;
  // Keys of the operations already interrupted. An operation fails the first time its key is seen
  // and runs normally afterwards, so a single retry is enough to get through.
  std::set<std::string> interrupted;
  // insert reports true in second only when the key is new, so recording the interruption and
  // asking whether it is due are one step.
  bool Interrupt(const std::string& op) { return interrupted.insert(op).second; }
  base::Error Interruption() { return base::PathError("call", "", EINTR); }
  base::Result<int> Open(const std::string& path, int flags, mode_t mode) override {
    if (Interrupt("open")) return Interruption();
    return Env::Open(path, flags, mode);
  }
  base::Result<int> OpenAt(int dir_fd, const std::string& name, int flags, mode_t mode) override {
    // The name is part of the key, so opening each distinct file is interrupted once, rather than
    // just the first openat of the whole write.
    if (Interrupt("openat " + name)) return Interruption();
    return Env::OpenAt(dir_fd, name, flags, mode);
  }
  base::Result<size_t> Write(int fd, const void* data, size_t size) override {
    if (Interrupt("write")) return Interruption();
    return Env::Write(fd, data, size);
  }
  // Keyed by descriptor number, so flushing two files that are open together interrupts both. A
  // number that is closed and then reused counts as already interrupted.
  base::Error Fsync(int fd) override { return Interrupt("fsync " + std::to_string(fd)) ? Interruption() : Env::Fsync(fd); }
  base::Error Flock(int fd, int operation) override {
    return Interrupt("flock " + std::to_string(fd)) ? Interruption() : Env::Flock(fd, operation);
  }
  // The real close comes first, so the descriptor is gone even when EINTR is reported; a retry
  // would act on a number that is no longer the caller's. With close_too off, the && stops early
  // and no "close" key is recorded.
  base::Error Close(int fd) override {
    base::Error closed = Env::Close(fd);
    return close_too && Interrupt("close") ? Interruption() : closed;
  }
};

TEST_F(WriteAtomicTest, InterruptedCallsAreRetriedButNotAnInterruptedClose) {
  const fs::path target = dir_.path() / "token";
  std::ofstream(dir_.path() / ".token-1234567890") << "left";
  InterruptedOnce env;
  ASSERT_TRUE(WriteAtomic(env, target, "token").ok());
  EXPECT_EQ(Contents(target), "token");
  EXPECT_TRUE(Temporaries(dir_.path()).empty());
  // Shows that the interruption really fired; without it the test could pass with no retry ever
  // exercised.
  EXPECT_TRUE(env.interrupted.contains("write"));

  InterruptedOnce close_too;
  close_too.close_too = true;
  base::Error error = WriteAtomic(close_too, target, "new token");
  // Only the first close is interrupted, and the expected text ties it to the temporary file. As
  // this happens before the rename, the target still holds "token" from the first write.
  EXPECT_NE(error.message().find("close " + (dir_.path() / ".token-").string()), std::string::npos) << error.message();
  EXPECT_NE(error.message().find("interrupted system call"), std::string::npos) << error.message();
  EXPECT_EQ(Contents(target), "token");
  EXPECT_TRUE(Temporaries(dir_.path()).empty());
}

// Records what a write saw of the temporary file when its first byte went
// out.
struct FirstWrite : base::Env {
  bool seen = false;
  struct stat info{};
  base::Result<size_t> Write(int fd, const void* data, size_t size) override {
    // Only the first write of each round is recorded. fstat looks through the descriptor, so the
    // temporary file's name need not be known.
    if (!seen) {
      seen = true;
      ::fstat(fd, &info);
    }
    return Env::Write(fd, data, size);
  }
};

TEST_F(WriteAtomicTest, ModeAndOwnerAreSetBeforeTheFirstByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  FirstWrite first_write;
  // Each row gives the options and then the mode, uid and gid expected on disk. An unset owner or
  // group is expected to stay the process's own: {0444, 4321, nullopt} should show uid 4321 with
  // the effective group id.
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
    // Re-arms the recorder. Otherwise later rows would be checked against the stat taken in the
    // first one.
    first_write.seen = false;
    ASSERT_TRUE(WriteAtomic(first_write, target, "token", c.options).ok());
    ASSERT_TRUE(first_write.seen);
    // Runs the same checks on two snapshots: the one taken at the first write, and one the lambda
    // takes of the finished target. A secret written before its mode was narrowed fails on the
    // first, and a later change of mode or owner fails on the second.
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

// The fake refuses chown itself, so this test needs no root, unlike the one above that changes
// owners for real.
TEST_F(WriteAtomicTest, FailedChownKeepsTheOldTargetAndRemovesTheTemporary) {
  fs::path target = dir_.path() / "token";
  ASSERT_TRUE(WriteAtomic(base::Env::Default(), target, "old token").ok());
  FailingChown failing_chown;
  base::Error error = WriteAtomic(failing_chown, target, "new token", WriteOptions{0440, 1000, 1000});
  ASSERT_FALSE(error.ok());
  EXPECT_NE(error.message().find("chown " + (dir_.path() / ".token-").string()), std::string::npos) << error.message();
  EXPECT_EQ(Contents(target), "old token");
  EXPECT_TRUE(Temporaries(dir_.path()).empty());
  // Without an owner, chown is never called.
  ASSERT_TRUE(WriteAtomic(failing_chown, target, "new token", WriteOptions{0444}).ok());
  EXPECT_EQ(ModeOf(target), 0444);
}

// A write killed between creating its temporary file and the rename leaves
// that file behind (here: half the data of a secret); the next write into
// the directory removes it, and leaves anything else alone.
TEST_F(WriteAtomicTest, LeftoversOfAKilledWriteAreRemovedByTheNext) {
  // The target is called "key", yet its temporary file still starts with ".token-": the prefix
  // does not depend on the target's name.
  const fs::path target = dir_.path() / "key";
  // Two near misses that clean-up must spare: a suffix that is not made of digits, and a directory
  // whose name continues after ten digits.
  std::ofstream(dir_.path() / ".token-notours") << "foreign";
  fs::create_directory(dir_.path() / ".token-0123456789.d");
  // The write runs in a child process because SIGKILL cannot be caught: no destructor or error
  // path runs, which is the only way to get a genuine leftover.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct DiesMidway : base::Env {
      base::Result<size_t> Write(int fd, const void* data, size_t size) override {
        // Half the bytes, then death; how many landed does not matter.
        [[maybe_unused]] ssize_t written = ::write(fd, data, size / 2);
        ::kill(::getpid(), SIGKILL);
        return base::PathError("write", "", EIO);
      }
    } dies_midway;
    (void)WriteAtomic(dies_midway, target, std::string(32, 'k'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // If the child never reached Write, it would leave through _exit(0) and this check would fail,
  // so the test cannot pass without an actual kill.
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<std::string> left = Temporaries(dir_.path());
  // The two foreign entries plus the one temporary file the child left behind.
  ASSERT_EQ(left.size(), 3u);

  ASSERT_TRUE(WriteAtomic(base::Env::Default(), target, "new").ok());
  EXPECT_EQ(Contents(target), "new");
  std::vector<std::string> after = Temporaries(dir_.path());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{".token-0123456789.d", ".token-notours"}));
}

// Leftovers are known by name and file type alone, whoever owns them (a
// killed write may already have given its file away); what is not a
// regular file, and a temporary file a live write holds locked, stay.
TEST_F(WriteAtomicTest, LeftoversOfAnyOwnerGoButLockedAndSpecialFilesStay) {
  const fs::path dir = dir_.path();
  std::ofstream(dir / ".token-1000000000") << "given away";
  // Only root can give a file away. For other users the leftover keeps its owner, and the test
  // still covers removal, the lock and the special files.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / ".token-1000000000").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((dir / ".token-1000000000").c_str(), 0440), 0);
  }
  std::ofstream(dir / ".token-2000000000") << "a live write's";
  // flock locks belong to the open file description, not to the process. A separate open of the
  // same file, even from this process, therefore conflicts with this lock, which lets the test
  // stand in for another live writer. The lock lasts until held is destroyed at the end of the
  // test.
  base::UniqueFd held(::open((dir / ".token-2000000000").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a clean-up that opened
  // it in the ordinary way would hang here rather than fail.
  ASSERT_EQ(::mkfifo((dir / ".token-3000000000").c_str(), 0600), 0);
  // The link's own name matches the pattern and it points to a regular file, so following it would
  // give the wrong answer about its type.
  fs::create_symlink(dir / ".token-2000000000", dir / ".token-4000000000");

  ASSERT_TRUE(WriteAtomic(base::Env::Default(), dir / "token", "new").ok());
  std::vector<std::string> after = Temporaries(dir);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{".token-2000000000", ".token-3000000000", ".token-4000000000"}));
}

// A second writer into the same directory, while the first is midway,
// must not take the first one's temporary file for a leftover (two agents
// sharing a token directory).
TEST_F(WriteAtomicTest, ConcurrentWriterLeavesTheOthersTemporaryAlone) {
  struct SecondWriterMidway : base::Env {
    fs::path other;
    base::Error second;
    bool done = false;
    base::Result<size_t> Write(int fd, const void* data, size_t size) override {
      // exchange returns the previous value, so the nested write runs only during the first Write
      // call. It happens before any byte of the outer write goes out, while the outer temporary
      // file exists and is still empty. The nested write uses the default Env and so does not come
      // back here.
      if (!std::exchange(done, true)) second = WriteAtomic(base::Env::Default(), other, "second");
      return Env::Write(fd, data, size);
    }
  } first;
  first.other = dir_.path() / "other";
  ASSERT_TRUE(WriteAtomic(first, dir_.path() / "token", "first").ok());
  EXPECT_TRUE(first.second.ok()) << first.second.message();
  EXPECT_EQ(Contents(dir_.path() / "token"), "first");
  // Also proves that the nested write took place, since nothing else creates this file.
  EXPECT_EQ(Contents(dir_.path() / "other"), "second");
  EXPECT_TRUE(Temporaries(dir_.path()).empty());
}

// The directory is held open without following a link in its last
// element: a link planted there (to a directory of another owner) is
// refused and its target untouched; links higher up, and world-writable
// directories, serve as before.
TEST_F(WriteAtomicTest, LinkAsTheLastElementOfTheDirectoryIsRefused) {
  const fs::path dir = dir_.path();
  fs::create_directory(dir / "victim");
  std::ofstream(dir / "victim" / "token") << "victim's";
  fs::create_directory(dir / "shared");
  // In the path written below, "tok" is the last element of the directory and "token" the file
  // name, so the link sits exactly where it must be refused.
  fs::create_symlink(dir / "victim", dir / "shared" / "tok");
  base::Error error = WriteAtomic(base::Env::Default(), dir / "shared" / "tok" / "token", "planted");
  EXPECT_EQ(error.message(), "directory " + (dir / "shared" / "tok").string() + " is a symbolic link");
  EXPECT_EQ(Contents(dir / "victim" / "token"), "victim's");
  EXPECT_TRUE(Temporaries(dir / "victim").empty());

  fs::create_directory(dir / "shared" / "emptydir");
  ::chmod((dir / "shared" / "emptydir").c_str(), 01777);
  // Here the link "up" is in the middle of the path and the last directory, "emptydir", is a real
  // one, so the write goes through although that directory has mode 01777.
  fs::create_symlink(dir / "shared", dir / "up");
  ASSERT_TRUE(WriteAtomic(base::Env::Default(), dir / "up" / "emptydir" / "token", "through a link higher up").ok());
  EXPECT_EQ(Contents(dir / "shared" / "emptydir" / "token"), "through a link higher up");
}

TEST_F(WriteAtomicTest, DurableRemovalPassesWhereNoFileCanBe) {
  std::ofstream(dir_.path() / "file") << "x";
  fs::create_directory(dir_.path() / "dir");
  EXPECT_TRUE(RemoveDurably(base::Env::Default(), dir_.path() / "file").ok());
  EXPECT_FALSE(fs::exists(dir_.path() / "file"));
  // Created again so that "file/key" in the list below has a regular file as its parent, a path at
  // which nothing can exist.
  std::ofstream(dir_.path() / "file") << "x";
  // Three cases in which there is no file to remove: a missing name, a path beneath a regular
  // file, and a directory. Each counts as success, and the directory must still be there
  // afterwards.
  for (const fs::path& path : {dir_.path() / "missing", dir_.path() / "file" / "key", dir_.path() / "dir"}) {
    EXPECT_TRUE(RemoveDurably(base::Env::Default(), path).ok()) << path;
  }
  EXPECT_TRUE(fs::is_directory(dir_.path() / "dir"));
}

TEST(StatePaths, DefaultsAndJoining) {
  const StatePaths defaults = StatePaths::For("");
  EXPECT_EQ(defaults.key, "/var/run/tavrik-attest/key");
  EXPECT_EQ(defaults.renewal, "/var/run/tavrik-attest/renewal");
  // The doubled slash and the trailing one both disappear, so "/tmp//state/" gives
  // "/tmp/state/key" rather than a path with empty elements.
  const StatePaths joined = StatePaths::For("/tmp//state/");
  EXPECT_EQ(joined.key, "/tmp/state/key");
  EXPECT_EQ(joined.renewal, "/tmp/state/renewal");
}

}  // namespace
}  // namespace tavrik::agent

namespace tavrik::agent {
namespace {

// A process as uid 0 in its own group 0, with `groups` and capabilities.
base::ProcessPrivileges Root(std::vector<gid_t> groups, bool chown, bool dac_override = false,
                             bool dac_read_search = false) {
  // Capabilities are separate fields and uid 0 implies none of them, so a case can describe a root
  // process in a container that has had its capabilities dropped.
  return base::ProcessPrivileges{.uid = 0,
                                 .gid = 0,
                                 .groups = std::move(groups),
                                 .cap_chown = chown,
                                 .cap_dac_override = dac_override,
                                 .cap_dac_read_search = dac_read_search};
}

// Privileges are passed in as plain data, so the cases do not depend on who runs the test. The
// rows ask two things: whether the agent can give the file the requested owner and group, and
// whether it can still read the file afterwards. With CAP_CHOWN, group 1000 and owner 1000:1000,
// mode 0440 passes through the group's read bit, while 0400 leaves the group nothing and is
// refused.
TEST(TokenAccess, RefusesWhatTheAgentCouldNotApplyOrReadBack) {
  struct Case {
    const char* name;
    base::ProcessPrivileges privileges;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    mode_t mode;
    const char* refusal;  // the start of the message; nullptr: accepted
  } cases[] = {
      {"own file, no privileges at all", {.uid = 1000, .gid = 1000}, std::nullopt, std::nullopt, 0400, nullptr},
      {"own uid named, non-root", {.uid = 1000, .gid = 1000}, 1000, std::nullopt, 0400, nullptr},
      // The group form: the agent keeps the file, the workload reads it
      // through a group that both belong to (fsGroup, SupplementaryGroups=).
      {"group form", Root({1000}, false), 0, 1000, 0440, nullptr},
      {"group form, group is the effective one", {.uid = 0, .gid = 1000}, 0, 1000, 0440, nullptr},
      {"group not the agent's, no CAP_CHOWN", Root({}, false), 0, 1000, 0440,
       "--out-owner=0:1000: group 1000 is not one of the agent's groups and the agent has no CAP_CHOWN; run the "
       "agent with that group"},
      {"group not the agent's, CAP_CHOWN", Root({}, true), 0, 1000, 0440, nullptr},
      {"another user without CAP_CHOWN", Root({1000}, false), 1000, 1000, 0440,
       "--out-owner=1000:1000: giving the token file to uid 1000 needs CAP_CHOWN, which the agent (uid 0) does not "
       "have; keep the agent's user and share the token through a group the agent belongs to (--out-owner=0:1000 "
       "--out-mode=0440)"},
      {"another user, uid only, without CAP_CHOWN", Root({}, false), 1000, std::nullopt, 0444,
       "--out-owner=1000: giving the token file to uid 1000 needs CAP_CHOWN"},
      // The old pod example: CHOWN only, the file given away unreadable.
      {"another user and group, CAP_CHOWN only", Root({}, true), 1000, 1000, 0440,
       "--out-owner=1000:1000 --out-mode=0440: the agent (uid 0) could not read back the token file it writes"},
      {"another user, readable by everyone", Root({}, true), 1000, 1000, 0444, nullptr},
      {"another user, readable through the agent's group", Root({1000}, true), 1000, 1000, 0440, nullptr},
      // Only the group's bits count for a member of the group.
      {"another user, the agent's group, owner-only mode", Root({1000}, true), 1000, 1000, 0400,
       "--out-owner=1000:1000 --out-mode=0400: the agent (uid 0) could not read back"},
      {"another user, uid only, owner-only mode", Root({}, true), 1000, std::nullopt, 0400,
       "--out-owner=1000 --out-mode=0400: the agent (uid 0) could not read back"},
      {"another user, CAP_DAC_OVERRIDE", Root({}, true, /*dac_override=*/true), 1000, 1000, 0400, nullptr},
      {"another user, CAP_DAC_READ_SEARCH", Root({}, true, false, /*dac_read_search=*/true), 1000, 1000, 0400,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WriteOptions token{.mode = c.mode, .owner = c.uid, .group = c.gid};
    base::Error error = CheckTokenAccess(token, c.privileges);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(error.ok()) << error.message();
    } else {
      // Compares just the first characters, as many as the expected text has, so a row may stop
      // before the advice at the end of a long message.
      EXPECT_EQ(error.message().substr(0, std::string_view(c.refusal).size()), c.refusal);
      EXPECT_EQ(error.message().find('\n'), std::string::npos);
    }
  }
}

TEST(StateDirectory, PathsThatCannotBeADirectoryAreRefused) {
  testsupport::TempDir dir;
  std::ofstream(dir / "file") << "not a directory";
  // No StateUse is given here, and a directory that does not exist yet is accepted.
  EXPECT_TRUE(CheckStateDir(base::Env::Default(), dir / "missing/state").ok());
  // The second path lies beneath the regular file. The message still names the path that was asked
  // for, not the parent that is in the way.
  for (const std::string& path : {dir / "file", dir / "file/state"}) {
    EXPECT_EQ(CheckStateDir(base::Env::Default(), path).message(), "state directory " + path + ": not a directory");
  }
}

// A flow that writes the state directory checks, before any request, that
// it could create a missing one: the probe leaves nothing behind, and a
// directory that cannot be made (another user's parent, a read-only mount)
// is refused with one line naming it, where, and the fix.
TEST(StateDirectory, AMissingDirectoryToWriteMustBeCreatable) {
  testsupport::TempDir dir;
  const std::string state = dir / "missing/state";
  EXPECT_TRUE(CheckStateDir(base::Env::Default(), state, StateUse::kWrite).ok());
  // Checks the upper of the two missing levels, so a probe that removed just the directory it
  // ended with would be noticed.
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // Refuses creation with a chosen error code. Real permissions would not do, because they do not
  // stop a test run as root.
  struct NoMkdir : base::Env {
    explicit NoMkdir(int code) : refusal(code) {}
    base::Error MakeDir(const std::string& path, mode_t) override { return base::PathError("mkdir", path, refusal); }
    int refusal;
  };
  const std::string uid = std::to_string(::geteuid());
  for (int code : {EACCES, EROFS}) {
    NoMkdir env(code);
    // The same Env that refuses to create directories passes for reading: only a caller that means
    // to write needs the directory to be creatable.
    EXPECT_TRUE(CheckStateDir(env, state, StateUse::kRead).ok());
    // After "in", the message names the temporary directory, the nearest level that exists,
    // because "missing" is absent as well. Whole messages are compared, so a change of wording has
    // to be made here too.
    EXPECT_EQ(CheckStateDir(env, state, StateUse::kWrite).message(),
              "state directory " + state + " cannot be created by the agent (uid " + uid + "): " +
                  base::ErrnoText(code) + " in " + dir.path().string() + "; create it for uid " + uid +
                  ", or give --state-dir a directory the agent can write");
  }
}

}  // namespace
}  // namespace tavrik::agent
