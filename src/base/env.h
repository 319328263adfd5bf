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
// None retries on EINTR; callers do (base/eintr.h).
//
// Thread-safety: the default Env is safe to use from any thread; an
// override must be as safe as its users need.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/result.h"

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

  // The whole file at `path`, as base::ReadFileUpTo reads it (same
  // options, same errors).
  [[nodiscard]] virtual Result<std::string> ReadFile(const std::string& path, const ReadOptions& options);
  // Writes a whole file, as base::WriteFile does (same errors).
  virtual Error WriteFile(const std::string& path, std::string_view data, mode_t mode);

  // Fills `out` from the kernel's random source (getrandom); false, with
  // errno set, when the source fails.
  [[nodiscard]] virtual bool RandomBytes(std::span<uint8_t> out);

  // Called with a secret buffer right after it was wiped and before it is
  // released, so that a test can check that the very bytes that held the
  // secret now read zero. `what` names the secret ("shared secret",
  // "derived key", "key file", "private key"). Default: nothing.
  virtual void OnWiped(std::string_view what, std::string_view bytes);
};

// A number drawn uniformly from [0, 1] (both ends included) with `env`'s
// random source; nullopt when the source fails.
[[nodiscard]] std::optional<double> UniformDraw(Env& env);

}  // namespace tavrik::base
