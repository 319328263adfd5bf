// SPDX-License-Identifier: Apache-2.0
// The system seam.
//
// Everything the agent asks of the system that a test may want to fake or
// fail goes through one Env: the clocks, the file operations of atomic
// writes and configfs-tsm reports, randomness, and the observation of wiped
// secret buffers. The Env's own virtual functions are the real system; a
// test derives from Env (or from a test Env in tests/support) and overrides
// the one operation it wants to change. The flows reach their Env through
// the Context (Context::env()); the agent always runs on Env::Default().
//
// The descriptor and path operations behave as the system calls they are
// named after: they return what the call returns and leave the reason for a
// failure in errno, so that an override fails one with `errno = EIO, -1`.
// None retries on EINTR; callers do (base/eintr.h). The whole-file reads and
// the directory listing return the project's error values. A descriptor the
// Env opened is owned by an EnvFd, which closes it through the same Env.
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
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/result.h"
#include "base/secret.h"

namespace tavrik::base {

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

  // open(2), write(2), fsync(2), close(2), fchmod(2), fchown(2).
  virtual int Open(const std::string& path, int flags, mode_t mode);
  virtual ssize_t Write(int fd, const void* data, size_t size);
  virtual int Fsync(int fd);
  virtual int Close(int fd);
  virtual int Fchmod(int fd, mode_t mode);
  virtual int Fchown(int fd, uid_t owner, gid_t group);
  // openat(2), renameat(2), unlinkat(2) and flock(2): the operations on
  // the entries of a directory held open.
  virtual int OpenAt(int dir_fd, const std::string& name, int flags, mode_t mode);
  virtual int RenameAt(int from_dir_fd, const std::string& from, int to_dir_fd, const std::string& to);
  virtual int UnlinkAt(int dir_fd, const std::string& name, int flags);
  virtual int Flock(int fd, int operation);
  // unlink(2), mkdir(2), rmdir(2).
  virtual int Unlink(const std::string& path);
  virtual int MakeDir(const std::string& path, mode_t mode);
  virtual int RemoveDir(const std::string& path);
  // stat(2), lstat(2), fstat(2), fstatat(2).
  virtual int Stat(const std::string& path, struct stat* info);
  virtual int Lstat(const std::string& path, struct stat* info);
  virtual int Fstat(int fd, struct stat* info);
  virtual int StatAt(int dir_fd, const std::string& name, struct stat* info, int flags);
  // fcntl(fd, F_DUPFD_CLOEXEC, 0): a second descriptor of the same open file.
  virtual int Duplicate(int fd);
  // The names in the directory held open as `dir_fd`, "." and ".." left
  // out, in the order the system gives them. The listing reads through a
  // descriptor of its own, so `dir_fd`'s offset does not move. Errors:
  // "list directory: <reason>".
  [[nodiscard]] virtual Result<std::vector<std::string>> ListDirectory(int dir_fd);

  // The whole file at `path`, as base::ReadFileUpTo reads it (same
  // options, same errors).
  [[nodiscard]] virtual Result<std::string> ReadFile(const std::string& path, const ReadOptions& options);
  // The same, into a buffer that wipes itself (base::ReadSecretFileUpTo).
  [[nodiscard]] virtual Result<SecretBytes> ReadSecretFile(const std::string& path, const ReadOptions& options);
  // The stamp of the file at `path`, as base::StampFile gives it.
  virtual std::optional<FileStamp> StampFile(const std::string& path);
  // Writes a whole file, as base::WriteFile does (same errors).
  virtual Error WriteFile(const std::string& path, std::string_view data, mode_t mode);

  // Fills `out` from the kernel's random source (getrandom); false, with
  // errno set, when the source fails.
  [[nodiscard]] virtual bool RandomBytes(std::span<uint8_t> out);

  // Overwrites every byte of `secret` with zero in place (its size stays),
  // right before the buffer is released. `what` names the secret ("shared
  // secret", "derived key", "key file", "private key"), so that a test Env
  // can check that the very bytes that held it now read zero
  // (testsupport::WipeRecordingEnv).
  virtual void WipeSecret(std::string_view what, SecretBytes& secret);
};

// Owns a descriptor that an Env opened and closes it once through that Env.
// Movable, not copyable. close(2) is not retried on EINTR.
class EnvFd {
 public:
  EnvFd() = default;
  EnvFd(Env& env, int fd) : env_(&env), fd_(fd) {}
  EnvFd(EnvFd&& other) noexcept : env_(other.env_), fd_(other.release()) {}
  EnvFd& operator=(EnvFd&& other) noexcept;
  EnvFd(const EnvFd&) = delete;
  EnvFd& operator=(const EnvFd&) = delete;
  ~EnvFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor, if any; close(2)'s result is not looked at.
  void reset();
  // Closes the descriptor and returns close(2)'s result (errno set on
  // failure), for a writer that must see a failed close.
  int Close();

 private:
  Env* env_ = nullptr;
  int fd_ = -1;
};

// A number drawn uniformly from [0, 1] (both ends included) with `env`'s
// random source; nullopt when the source fails.
[[nodiscard]] std::optional<double> UniformDraw(Env& env);

}  // namespace tavrik::base
