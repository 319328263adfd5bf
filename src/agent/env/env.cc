// SPDX-License-Identifier: Apache-2.0
#include "env/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "errors/eintr.h"

namespace tavrik::base {

// Wraps POSIX file calls and the kernel's random source so that failures come back as errors built
// from errno. Env's methods make the system calls, and those working on descriptors name only the
// operation in their errors. File and Directory call them through their Env, retry several when a
// signal interrupts, and rebuild the error with the path they hold. Directory reaches its entries
// relative to its open descriptor and hands out File objects that own theirs. A File that was
// closed or moved from holds -1.
Env& Env::Default() {
  static Env env;
  return env;
}

Clock& Env::clock() { return SystemClock(); }

namespace {

// The error of a failed system call `op` on `path`, with errno's reason.
Error Failure(std::string_view op, std::string_view path = {}) { return PathError(op, path, errno); }

// For calls that return 0 on success. Failure reads errno, so nothing that could change it may run
// between the system call and this check.
Error Status(int result, std::string_view op, std::string_view path = {}) {
  return result == 0 ? Error() : Failure(op, path);
}

// Only negative values are failures; 0 is a valid descriptor.
Result<int> Descriptor(int fd, std::string_view op) {
  if (fd < 0) return Failure(op);
  return fd;
}

// info is taken by reference because callers fill it in the same argument list: its content is
// read here, after the call has finished, whatever order the arguments are evaluated in.
Result<struct stat> StatStatus(int result, const struct stat& info, std::string_view op,
                               std::string_view path = {}) {
  if (result != 0) return Failure(op, path);
  return info;
}

}  // namespace

Result<Directory> Env::OpenDirectory(const std::string& path, Links links) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // O_NOFOLLOW refuses a symbolic link only as the last part of the path; links in earlier parts
  // are still followed.
  if (links == Links::kRefuse) flags |= O_NOFOLLOW | O_NONBLOCK;
  Result<int> fd = RetryOnEintr([&] { return Open(path, flags, 0); });
  // Open's error carries no path, so it is rebuilt here from its errno.
  if (!fd.ok()) return PathError("open", path, ErrnoOf(fd.error()));
  return Directory(*this, *fd, path);
}

Result<struct stat> Env::Stat(const std::string& path) {
  struct stat info{};
  return StatStatus(::stat(path.c_str(), &info), info, "stat", path);
}
Result<struct stat> Env::Lstat(const std::string& path) {
  struct stat info{};
  return StatStatus(::lstat(path.c_str(), &info), info, "lstat", path);
}
Error Env::Unlink(const std::string& path) { return Status(::unlink(path.c_str()), "unlink", path); }
Error Env::MakeDir(const std::string& path, mode_t mode) { return Status(::mkdir(path.c_str(), mode), "mkdir", path); }
Error Env::RemoveDir(const std::string& path) { return Status(::rmdir(path.c_str()), "rmdir", path); }

Result<int> Env::Open(const std::string& path, int flags, mode_t mode) {
  return Descriptor(::open(path.c_str(), flags, mode), "open");
}
Result<int> Env::OpenAt(int dir_fd, const std::string& name, int flags, mode_t mode) {
  return Descriptor(::openat(dir_fd, name.c_str(), flags, mode), "openat");
}
Result<size_t> Env::Write(int fd, const void* data, size_t size) {
  // The kernel may accept fewer bytes than asked. The count is passed on as it is, and
  // File::Append loops over the rest.
  const ssize_t written = ::write(fd, data, size);
  if (written < 0) return Failure("write");
  return static_cast<size_t>(written);
}
Error Env::Fsync(int fd) { return Status(::fsync(fd), "fsync"); }
Error Env::Close(int fd) { return Status(::close(fd), "close"); }
Error Env::Fchmod(int fd, mode_t mode) { return Status(::fchmod(fd, mode), "fchmod"); }
Error Env::Fchown(int fd, uid_t owner, gid_t group) { return Status(::fchown(fd, owner, group), "fchown"); }
Error Env::Flock(int fd, int operation) { return Status(::flock(fd, operation), "flock"); }
Error Env::RenameAt(int from_dir_fd, const std::string& from, int to_dir_fd, const std::string& to) {
  return Status(::renameat(from_dir_fd, from.c_str(), to_dir_fd, to.c_str()), "renameat");
}
Error Env::UnlinkAt(int dir_fd, const std::string& name, int flags) {
  return Status(::unlinkat(dir_fd, name.c_str(), flags), "unlinkat");
}
Result<struct stat> Env::Fstat(int fd) {
  struct stat info{};
  return StatStatus(::fstat(fd, &info), info, "fstat");
}
Result<struct stat> Env::StatAt(int dir_fd, const std::string& name, int flags) {
  struct stat info{};
  return StatStatus(::fstatat(dir_fd, name.c_str(), &info, flags), info, "fstatat");
}
// The copy is close-on-exec from the start, so no other thread's fork and exec can inherit it in
// between. It shares the file offset and any flock lock with fd.
Result<int> Env::Duplicate(int fd) { return Descriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0), "fcntl"); }

Result<std::vector<std::string>> Env::ListDirectory(int dir_fd) {
  struct CloseDir {
    void operator()(DIR* stream) const { ::closedir(stream); }
  };
  // Opening "." again gives the stream a descriptor with its own read position. closedir closes
  // that one, so dir_fd stays open and can be listed again from the start.
  const int list_fd = RetryOnEintr([&] { return ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (list_fd < 0) return Failure("list directory");
  std::unique_ptr<DIR, CloseDir> stream(::fdopendir(list_fd));
  if (stream == nullptr) {
    // Saved first, since close may overwrite errno. The descriptor is still ours to close because
    // fdopendir takes it over only on success.
    const int code = errno;
    ::close(list_fd);
    return PathError("list directory", "", code);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    // The name is copied because the entry may be overwritten by the next readdir. Names keep the
    // order the directory yields, which is not sorted.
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

std::optional<FileStamp> Env::StampFile(const std::string& path) { return base::StampFile(path); }

Error Env::WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return base::WriteFile(path, data, mode);
}

File::File(File&& other) noexcept
    : env_(other.env_), fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The old descriptor must be closed before it is overwritten, or it would leak. An assignment
    // has no way to return the close error, so it is dropped.
    Close().IgnoreError();
    env_ = other.env_;
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

// Keeps only the errno of the cause and replaces its operation and path with those of this File.
Error File::Failed(std::string_view op, const Error& cause) const { return PathError(op, path_, ErrnoOf(cause)); }

Error File::Append(std::string_view data) {
  while (!data.empty()) {
    Result<size_t> written = RetryOnEintr([&] { return env_->Write(fd_, data.data(), data.size()); });
    if (!written.ok()) return Failed("write", written.error());
    // A write that accepts nothing would repeat this loop for ever, so it becomes an I/O error.
    if (*written == 0) return PathError("write", path_, EIO);
    // After 4 of 10 bytes are written, the next turn writes the remaining 6. The min keeps
    // remove_prefix within the view, as going past its end is undefined.
    data.remove_prefix(std::min(*written, data.size()));
  }
  return Error();
}

Error File::Sync() {
  if (Error error = RetryOnEintr([&] { return env_->Fsync(fd_); })) return Failed("sync", error);
  return Error();
}

Error File::Chmod(mode_t mode) {
  if (Error error = env_->Fchmod(fd_, mode)) return Failed("chmod", error);
  return Error();
}

Error File::Chown(uid_t owner, gid_t group) {
  if (Error error = env_->Fchown(fd_, owner, group)) return Failed("chown", error);
  return Error();
}

Result<struct stat> File::Stat() {
  Result<struct stat> info = env_->Fstat(fd_);
  if (!info.ok()) return Failed("stat", info.error());
  return info;
}

Error File::TryLock() {
  // LOCK_NB makes a lock held elsewhere fail at once instead of blocking. The lock belongs to the
  // open file description, so a File made by Duplicate shares it.
  if (Error error = RetryOnEintr([&] { return env_->Flock(fd_, LOCK_EX | LOCK_NB); })) return Failed("lock", error);
  return Error();
}

Result<File> File::Duplicate() {
  Result<int> fd = env_->Duplicate(fd_);
  if (!fd.ok()) return Failed("duplicate", fd.error());
  return File(*env_, *fd, path_);
}

Error File::Close() {
  if (!is_open()) return Error();
  // fd_ becomes -1 before the result is known, so a second Close does nothing even after a
  // failure. There is no retry on EINTR: Linux has already released the number, and another thread
  // may have reused it.
  if (Error error = env_->Close(std::exchange(fd_, -1))) return Failed("close", error);
  return Error();
}

std::string Directory::Entry(const std::string& name) const { return JoinPath(path(), name); }

Result<File> Directory::CreateExclusive(const std::string& name, mode_t mode) {
  // With O_EXCL an existing name fails with EEXIST, even when it is a dangling symbolic link, so
  // the file returned is always a new one.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  Result<int> fd = RetryOnEintr([&] { return env().OpenAt(this->fd(), name, kFlags, mode); });
  if (!fd.ok()) return PathError("open", Entry(name), ErrnoOf(fd.error()));
  return File(env(), *fd, Entry(name));
}

Result<File> Directory::OpenEntry(const std::string& name) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Result<int> fd = RetryOnEintr([&] { return env().OpenAt(this->fd(), name, kFlags, 0); });
  if (!fd.ok()) return PathError("open", Entry(name), ErrnoOf(fd.error()));
  return File(env(), *fd, Entry(name));
}

Result<struct stat> Directory::StatEntry(const std::string& name) {
  // A symbolic link is reported as the link itself, not as its target.
  Result<struct stat> info = env().StatAt(fd(), name, AT_SYMLINK_NOFOLLOW);
  if (!info.ok()) return PathError("stat", Entry(name), ErrnoOf(info.error()));
  return info;
}

Error Directory::Rename(const std::string& from, const std::string& to) {
  // Both names are in this directory. An existing target file is replaced atomically, so others
  // see either the old or the new one.
  Error error = env().RenameAt(fd(), from, fd(), to);
  if (error.ok()) return Error();
  return PathError("rename", Entry(from) + " " + Entry(to), ErrnoOf(error));
}

Error Directory::Remove(const std::string& name) {
  // Without AT_REMOVEDIR this removes files and links; a directory fails.
  Error error = env().UnlinkAt(fd(), name, 0);
  if (error.ok()) return Error();
  return PathError("remove", Entry(name), ErrnoOf(error));
}

Result<std::vector<std::string>> Directory::List() {
  return env().ListDirectory(fd());
}

std::optional<double> UniformDraw(Env& env) {
  uint64_t bits = 0;
  if (env.RandomBytes(std::span(reinterpret_cast<uint8_t*>(&bits), sizeof bits))) return std::nullopt;
  // 53 bits: every value is exact in a double, and the largest gives 1.
  constexpr uint64_t kLargest = (uint64_t{1} << 53) - 1;
  // Dropping 11 of the 64 bits leaves 53. All bits zero gives 0.0, all bits set gives 1.0, and
  // only the top bit set gives 2^52 / (2^53 - 1), just over 0.5.
  return static_cast<double>(bits >> 11) / static_cast<double>(kLargest);
}

Error Env::RandomBytes(std::span<uint8_t> out) {
  // Straight from the kernel's random source: OpenSSL's generator would set
  // up a DRBG for these few bytes alone.
  for (size_t done = 0; done < out.size();) {
    // getrandom may return fewer bytes than asked for large requests, so each turn continues after
    // the bytes already filled.
    const ssize_t got = RetryOnEintr([&] { return ::getrandom(out.data() + done, out.size() - done, 0); });
    if (got < 0) return PathError("getrandom", "", errno);
    if (got == 0) return PathError("getrandom", "", EIO);
    done += static_cast<size_t>(got);
  }
  return Error();
}

void Env::WipeSecret(std::string_view, SecretBytes& secret) { secret.Wipe(); }

}  // namespace tavrik::base
