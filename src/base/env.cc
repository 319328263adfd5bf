// SPDX-License-Identifier: Apache-2.0
#include "base/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/eintr.h"

namespace tavrik::base {

Env& Env::Default() {
  // Built on first use, and the language makes that initialization thread-safe.
  static Env env;
  return env;
}

Clock& Env::clock() { return SystemClock(); }

int Env::Open(const std::string& path, int flags, mode_t mode) { return ::open(path.c_str(), flags, mode); }
ssize_t Env::Write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int Env::Fsync(int fd) { return ::fsync(fd); }
int Env::Close(int fd) { return ::close(fd); }
int Env::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int Env::Fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int Env::OpenAt(int dir_fd, const std::string& name, int flags, mode_t mode) {
  return ::openat(dir_fd, name.c_str(), flags, mode);
}
int Env::RenameAt(int from_dir_fd, const std::string& from, int to_dir_fd, const std::string& to) {
  return ::renameat(from_dir_fd, from.c_str(), to_dir_fd, to.c_str());
}
int Env::UnlinkAt(int dir_fd, const std::string& name, int flags) { return ::unlinkat(dir_fd, name.c_str(), flags); }
int Env::Flock(int fd, int operation) { return ::flock(fd, operation); }
int Env::Unlink(const std::string& path) { return ::unlink(path.c_str()); }
int Env::MakeDir(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode); }
int Env::RemoveDir(const std::string& path) { return ::rmdir(path.c_str()); }
int Env::Stat(const std::string& path, struct stat* info) { return ::stat(path.c_str(), info); }
int Env::Lstat(const std::string& path, struct stat* info) { return ::lstat(path.c_str(), info); }
int Env::Fstat(int fd, struct stat* info) { return ::fstat(fd, info); }
int Env::StatAt(int dir_fd, const std::string& name, struct stat* info, int flags) {
  return ::fstatat(dir_fd, name.c_str(), info, flags);
}
// The duplicate shares the file offset and any flock lock with `fd`; close-on-exec is set in the
// same call, leaving no gap for a concurrent fork and exec.
int Env::Duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

Result<std::vector<std::string>> Env::ListDirectory(int dir_fd) {
  struct CloseDir {
    void operator()(DIR* stream) const { ::closedir(stream); }
  };
  // Opening "." creates a new open file description. A duplicate of `dir_fd` would share its
  // offset, and reading the listing would move it.
  const int list_fd = RetryOnEintr([&] { return ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (list_fd < 0) return Error::FromRep(std::make_shared<SystemError>("list directory: " + ErrnoText(errno), errno));
  std::unique_ptr<DIR, CloseDir> stream(::fdopendir(list_fd));
  if (stream == nullptr) {
    // fdopendir takes over the descriptor only on success, so it is closed by hand here, after
    // errno has been saved from being overwritten.
    const int code = errno;
    ::close(list_fd);
    return Error::FromRep(std::make_shared<SystemError>("list directory: " + ErrnoText(code), code));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    // `name` points into the stream's entry, which the next readdir may overwrite, so the list
    // stores a copy.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

Result<std::string> Env::ReadFile(const std::string& path, const ReadOptions& options) {
  return ReadFileUpTo(path, options);
}

Result<SecretBytes> Env::ReadSecretFile(const std::string& path, const ReadOptions& options) {
  return ReadSecretFileUpTo(path, options);
}

// The base:: qualifier is needed: inside the class the plain name finds this member and hides the
// free function.
std::optional<FileStamp> Env::StampFile(const std::string& path) { return base::StampFile(path); }

EnvFd& EnvFd::operator=(EnvFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep -1.
  if (this != &other) {
    reset();
    env_ = other.env_;
    fd_ = other.release();
  }
  return *this;
}

void EnvFd::reset() { (void)Close(); }

int EnvFd::Close() {
  if (fd_ < 0) return 0;
  // release() sets fd_ to -1 before the call, so the destructor does not close the same number
  // again even when this close fails. By then the number may belong to another file.
  return env_->Close(release());
}

Error Env::WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // Without the qualifier this would call itself without end, as the member takes the same
  // arguments.
  return base::WriteFile(path, data, mode);
}

std::optional<double> UniformDraw(Env& env) {
  uint64_t bits = 0;
  if (!env.RandomBytes(std::span(reinterpret_cast<uint8_t*>(&bits), sizeof bits))) return std::nullopt;
  // 53 bits: every value is exact in a double, and the largest gives 1.
  constexpr uint64_t kLargest = (uint64_t{1} << 53) - 1;
  // Dropping 11 of the 64 random bits leaves 53. All zeros give 0, and only the top bit set gives
  // 2^52 / (2^53 - 1), just above one half.
  return static_cast<double>(bits >> 11) / static_cast<double>(kLargest);
}

bool Env::RandomBytes(std::span<uint8_t> out) {
  // Straight from the kernel's random source: OpenSSL's generator would set
  // up a DRBG for these few bytes alone.
  for (size_t done = 0; done < out.size();) {
    // getrandom may deliver fewer bytes than asked, so each pass requests only the remainder,
    // starting after the `done` bytes already filled. An empty `out` skips the loop and succeeds.
    const ssize_t got = RetryOnEintr([&] { return ::getrandom(out.data() + done, out.size() - done, 0); });
    if (got < 0) return false;
    if (got == 0) {
      // A result of zero sets no errno, so one is supplied to keep the promise that false comes
      // with a reason. It also stops the loop from spinning without progress.
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

// The name is ignored here and serves overrides. The wipe itself happens in this body, so an
// override must call it or wipe the buffer on its own.
void Env::WipeSecret(std::string_view, SecretBytes& secret) { secret.Wipe(); }

}  // namespace tavrik::base
