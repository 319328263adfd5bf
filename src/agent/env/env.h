// SPDX-License-Identifier: Apache-2.0
// The system seam.
//
// Everything the agent asks of the system that a test may want to fake or
// fail goes through one Env: the clocks, the file operations of atomic
// writes and configfs-tsm reports, randomness, and the wiping of secret
// buffers. The Env's own virtual functions are the real system; a
// test derives from Env (or from a test Env in tests/support) and overrides
// the one operation it wants to change. The flows reach their Env through
// the Context (Context::env()); the agent always runs on Env::Default().
//
// Every file operation returns the project's error values: a failure is a
// base::SystemError that carries the errno (base::ErrnoOf), so that an
// override fails one with `return base::PathError("fsync", "", EIO)`. The
// Env hands out the objects the agent works through: a Directory, opened
// by path, whose entries are created, opened, renamed, removed, examined
// and listed relative to the handle, and the File its entries open. Each
// object owns its descriptor and reaches the system through the Env that
// made it, closing included, so that a test Env sees and may fail every
// operation on it. The descriptor operations below that the objects call
// are protected: nothing else handles a descriptor of the Env. They behave
// as the system calls they are named after and none retries on EINTR; the
// objects retry where their documentation says so.
//
// Thread-safety: the default Env is safe to use from any thread; an
// override must be as safe as its users need.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/secret.h"
#include "env/fs.h"
#include "errors/error.h"
#include "errors/result.h"
#include "time/clock.h"

namespace tavrik::base {

class Directory;

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  virtual ~Env() = default;

  // The real system, shared by the whole process.
  static Env& Default();

  // The clocks and waits. Default: SystemClock().
  virtual Clock& clock();

  // Opens the directory at `path`; kRefuse refuses a symbolic link in its
  // last element (ELOOP or ENOTDIR, as open(2) with O_NOFOLLOW gives them)
  // and does not block. The directory's entries are named in errors as
  // base::JoinPath(path, name). Retried on EINTR. Errors: "open <path>:
  // <reason>".
  [[nodiscard]] Result<Directory> OpenDirectory(const std::string& path, Links links);

  // stat(2) and lstat(2). Errors: "stat|lstat <path>: <reason>".
  [[nodiscard]] virtual Result<struct stat> Stat(const std::string& path);
  [[nodiscard]] virtual Result<struct stat> Lstat(const std::string& path);
  // unlink(2), mkdir(2), rmdir(2). Errors: "unlink|mkdir|rmdir <path>:
  // <reason>".
  virtual Error Unlink(const std::string& path);
  virtual Error MakeDir(const std::string& path, mode_t mode);
  virtual Error RemoveDir(const std::string& path);

  // The whole file at `path`, as base::ReadFileUpTo reads it (same
  // options, same errors).
  [[nodiscard]] virtual Result<std::string> ReadFile(const std::string& path, const ReadOptions& options);
  // The same, into a buffer that wipes itself (base::ReadSecretFileUpTo).
  [[nodiscard]] virtual Result<SecretBytes> ReadSecretFile(const std::string& path, const ReadOptions& options);
  // The stamp of the file at `path`, as base::StampFile gives it.
  virtual std::optional<FileStamp> StampFile(const std::string& path);
  // Writes a whole file, as base::WriteFile does (same errors).
  virtual Error WriteFile(const std::string& path, std::string_view data, mode_t mode);

 protected:
  friend class File;
  friend class Directory;

  // open(2) and openat(2): the new descriptor.
  [[nodiscard]] virtual Result<int> Open(const std::string& path, int flags, mode_t mode);
  [[nodiscard]] virtual Result<int> OpenAt(int dir_fd, const std::string& name, int flags, mode_t mode);
  // write(2): how many bytes went out.
  [[nodiscard]] virtual Result<size_t> Write(int fd, const void* data, size_t size);
  // fsync(2), close(2) (the descriptor is gone whatever it returns),
  // fchmod(2), fchown(2), flock(2).
  virtual Error Fsync(int fd);
  virtual Error Close(int fd);
  virtual Error Fchmod(int fd, mode_t mode);
  virtual Error Fchown(int fd, uid_t owner, gid_t group);
  virtual Error Flock(int fd, int operation);
  // renameat(2) and unlinkat(2).
  virtual Error RenameAt(int from_dir_fd, const std::string& from, int to_dir_fd, const std::string& to);
  virtual Error UnlinkAt(int dir_fd, const std::string& name, int flags);
  // fstat(2) and fstatat(2).
  [[nodiscard]] virtual Result<struct stat> Fstat(int fd);
  [[nodiscard]] virtual Result<struct stat> StatAt(int dir_fd, const std::string& name, int flags);
  // fcntl(fd, F_DUPFD_CLOEXEC, 0): a second descriptor of the same open file.
  [[nodiscard]] virtual Result<int> Duplicate(int fd);
  // The names in the directory held open as `dir_fd`, "." and ".." left
  // out, in the order the system gives them. The listing reads through a
  // descriptor of its own, so `dir_fd`'s offset does not move. Errors:
  // "list directory: <reason>".
  [[nodiscard]] virtual Result<std::vector<std::string>> ListDirectory(int dir_fd);

 public:
  // Fills `out` from the kernel's random source (getrandom), retried on
  // EINTR. Errors: "getrandom: <reason>" (EIO when the source gives
  // nothing).
  virtual Error RandomBytes(std::span<uint8_t> out);

  // Overwrites every byte of `secret` with zero in place (its size stays),
  // right before the buffer is released. `what` names the secret ("shared
  // secret", "derived key", "key file", "private key"), so that a test Env
  // can check that the very bytes that held it now read zero
  // (testsupport::WipeRecordingEnv).
  virtual void WipeSecret(std::string_view what, SecretBytes& secret);
};

// A file or directory that an Env opened. It owns its descriptor and
// closes it once, through that Env; `path` names it in errors. Movable, not
// copyable; a moved-from or closed File is not open, and every operation
// on it but Close fails with EBADF.
class File {
 public:
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close().IgnoreError(); }

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Writes all of `data`, retrying interrupted and short writes; a write
  // that takes no byte fails with EIO. Errors: "write <path>: <reason>".
  Error Append(std::string_view data);
  // fsync(2), retried on EINTR. Errors: "sync <path>: <reason>".
  Error Sync();
  // fchmod(2), fchown(2) and fstat(2). Errors: "chmod|chown|stat <path>:
  // <reason>".
  Error Chmod(mode_t mode);
  Error Chown(uid_t owner, gid_t group);
  [[nodiscard]] Result<struct stat> Stat();
  // Takes an exclusive lock without waiting (flock(2) LOCK_EX | LOCK_NB),
  // retried on EINTR; EWOULDBLOCK when another open file holds it. The
  // lock lasts while any descriptor of this open file does. Errors: "lock
  // <path>: <reason>".
  Error TryLock();
  // A second descriptor of the same open file, and so of its lock.
  // Errors: "duplicate <path>: <reason>".
  [[nodiscard]] Result<File> Duplicate();
  // Closes the descriptor, if any, and returns what close(2) reported (a
  // lost write on some file systems), never retried on EINTR. Errors:
  // "close <path>: <reason>".
  Error Close();

 protected:
  friend class Env;
  friend class Directory;
  File(Env& env, int fd, std::string path) : env_(&env), fd_(fd), path_(std::move(path)) {}
  Env& env() const { return *env_; }
  int fd() const { return fd_; }
  // The error of a failed operation `op`: "<op> <path>: <reason>".
  Error Failed(std::string_view op, const Error& cause) const;

 private:
  Env* env_;
  int fd_;
  std::string path_;
};

// A directory that an Env opened (Env::OpenDirectory): the operations on
// its entries, each relative to the handle, so that the directory cannot be
// swapped for another one midway. Entries are named in errors as
// base::JoinPath(path(), name).
class Directory : public File {
 public:
  // Creates the new regular file `name` for writing (O_EXCL, never through
  // a symbolic link) with permission bits `mode` less the umask. Retried
  // on EINTR. Errors: "open <entry>: <reason>" (EEXIST when it exists).
  [[nodiscard]] Result<File> CreateExclusive(const std::string& name, mode_t mode);
  // Opens the existing entry `name` for reading, never through a symbolic
  // link, without blocking and without becoming the controlling terminal.
  // Retried on EINTR. Errors: "open <entry>: <reason>".
  [[nodiscard]] Result<File> OpenEntry(const std::string& name);
  // lstat(2) of the entry `name`. Errors: "stat <entry>: <reason>".
  [[nodiscard]] Result<struct stat> StatEntry(const std::string& name);
  // Renames the entry `from` to `to`, replacing `to`. Errors: "rename
  // <entry from> <entry to>: <reason>".
  Error Rename(const std::string& from, const std::string& to);
  // Removes the entry `name` (not a directory). Errors: "remove <entry>:
  // <reason>".
  Error Remove(const std::string& name);
  // The names of the entries, "." and ".." left out, in the order the
  // system gives them. Errors: "list directory: <reason>".
  [[nodiscard]] Result<std::vector<std::string>> List();

 private:
  friend class Env;
  Directory(Env& env, int fd, std::string path) : File(env, fd, std::move(path)) {}
  std::string Entry(const std::string& name) const;
};

// A number drawn uniformly from [0, 1] (both ends included) with `env`'s
// random source; nullopt when the source fails.
[[nodiscard]] std::optional<double> UniformDraw(Env& env);

}  // namespace tavrik::base
