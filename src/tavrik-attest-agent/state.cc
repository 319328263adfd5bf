#include "tavrik-attest-agent/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/fs.h"

namespace tavrik::agent {
namespace {

constexpr char kDefaultStateDir[] = "/var/run/tavrik-attest";
constexpr int kTemporaryNameAttempts = 100;
constexpr std::string_view kTemporaryPrefix = ".token-";
constexpr size_t kTemporarySuffixLength = 10;

// Creates `dir` and every missing parent with mode 0700 (less the umask);
// existing directories are left as they are.
base::Error MakeDirectories(const std::string& dir) {
  struct stat info{};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return base::Error();
    return base::PathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = base::DirName(dir);
  if (parent != dir) TAVRIK_RETURN_IF_ERROR(MakeDirectories(parent));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int code = errno;
    // Lost a race with another creator: fine if it is a directory now.
    if (code == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return base::Error();
    return base::PathError("mkdir", dir, code);
  }
  return base::Error();
}

std::string RandomSuffix() {
  static constexpr char kDigits[] = "0123456789";
  unsigned char random[kTemporarySuffixLength];
  if (RAND_bytes(random, sizeof random) != 1) {
    // Fall back to a weaker source; the file is still created exclusively.
    for (auto& byte : random) byte = static_cast<unsigned char>(::random());
  }
  std::string suffix;
  for (unsigned char byte : random) suffix += kDigits[byte % 10];
  return suffix;
}

int RetryOnInterrupt(int (*call)(int), int fd) {
  int result;
  do {
    result = call(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

void SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)RetryOnInterrupt(::fsync, fd);
  ::close(fd);
}

// Whether `name` is a temporary file name that writeAtomic makes.
bool IsTemporaryName(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix)) return false;
  name.remove_prefix(kTemporaryPrefix.size());
  if (name.size() != kTemporarySuffixLength) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Removes the temporary files that writes killed before their rename left
// in `dir`: regular files of this user with the agent's temporary naming.
// Best effort: what cannot be listed or removed stays.
void RemoveLeftoverTemporaries(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return;
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(stream)) {
    if (!IsTemporaryName(entry->d_name)) continue;
    struct stat info{};
    if (::fstatat(::dirfd(stream), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) leftovers.emplace_back(entry->d_name);
  }
  for (const std::string& name : leftovers) (void)::unlinkat(::dirfd(stream), name.c_str(), 0);
  ::closedir(stream);
  if (!leftovers.empty()) SyncDirectory(dir);
}

// "uid 1000 (alice)", or "uid 1000" when the user has no name.
std::string DescribeUser(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  struct passwd entry{};
  struct passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_name != nullptr) {
    text += " (";
    text += found->pw_name;
    text += ')';
  }
  return text;
}

int SystemFchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int SystemFchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
ssize_t SystemWrite(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int SystemFsync(int fd) { return ::fsync(fd); }
int SystemClose(int fd) { return ::close(fd); }
int SystemRename(const char* from, const char* to) { return ::rename(from, to); }

}  // namespace

std::string stateDir(const config& cfg) { return cfg.StateDir.empty() ? kDefaultStateDir : cfg.StateDir; }
std::string keyPath(const config& cfg) { return base::JoinPath(stateDir(cfg), "key"); }
std::string renewalPath(const config& cfg) { return base::JoinPath(stateDir(cfg), "renewal"); }

base::Error checkStateDir(const std::string& dir) {
  base::UniqueFd fd;
  do {
    fd.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) {
    // Missing, not a directory, or not reachable: the writes that follow
    // create the directory or report what is wrong with the path.
    return base::Error();
  }
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return base::PathError("stat", dir, errno);
  const uid_t self = ::geteuid();
  if (info.st_uid != self) {
    return base::Error::New("state directory " + dir + " is owned by " + DescribeUser(info.st_uid) +
                            ", not by the agent's user (uid " + std::to_string(self) + ")");
  }
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return base::PathError("chmod", dir, errno);
  return base::Error();
}

base::Error removeDurably(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    // ENOTDIR: a parent is not a directory, so no such file can exist;
    // EISDIR: a directory is no state file, and the write that follows
    // reports it.
    if (errno == ENOENT || errno == ENOTDIR || errno == EISDIR) return base::Error();
    return base::PathError("remove", path, errno);
  }
  SyncDirectory(base::DirName(path));
  return base::Error();
}

const FileOps& SystemFileOps() {
  static const FileOps ops{SystemFchmod, SystemFchown, SystemWrite, SystemFsync, SystemClose, SystemRename};
  return ops;
}

WriteOptions tokenWriteOptions(const config& cfg) {
  return WriteOptions{cfg.OutMode, cfg.OutUID, cfg.OutGID};
}

base::Error writeAtomic(const std::string& path, std::string_view data, const WriteOptions& options) {
  return writeAtomic(SystemFileOps(), path, data, options);
}

base::Error writeAtomic(const FileOps& ops, const std::string& path, std::string_view data,
                        const WriteOptions& options) {
  const std::string dir = base::DirName(path);
  TAVRIK_RETURN_IF_ERROR(MakeDirectories(dir));
  RemoveLeftoverTemporaries(dir);

  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
    temporary = base::JoinPath(dir, std::string(kTemporaryPrefix) + RandomSuffix());
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST && errno != EINTR) break;
  }
  if (fd < 0) return base::PathError("open", temporary, errno);

  auto fail_open = [&](const char* op, int code) {
    ops.close(fd);
    ::unlink(temporary.c_str());
    return base::PathError(op, temporary, code);
  };

  // The mode first, so that a new owner never finds write bits on the file.
  if (ops.fchmod(fd, options.mode) != 0) return fail_open("chmod", errno);
  if (options.owner || options.group) {
    uid_t owner = options.owner.value_or(static_cast<uid_t>(-1));
    gid_t group = options.group.value_or(static_cast<gid_t>(-1));
    if (ops.fchown(fd, owner, group) != 0) return fail_open("chown", errno);
  }
  for (size_t written = 0; written < data.size();) {
    ssize_t n = ops.write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_open("write", errno);
    }
    if (n == 0) return fail_open("write", EIO);
    written += static_cast<size_t>(n);
  }
  int synced;
  do {
    synced = ops.fsync(fd);
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) return fail_open("sync", errno);
  // close(2) must not be retried on EINTR: the descriptor is gone either way.
  if (ops.close(fd) != 0) {
    int code = errno;
    ::unlink(temporary.c_str());
    return base::PathError("close", temporary, code);
  }
  if (ops.rename(temporary.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(temporary.c_str());
    std::string message = "rename " + temporary + " " + path + ": " + base::ErrnoText(code);
    return base::Error::FromRep(std::make_shared<base::SystemError>(std::move(message), code));
  }
  SyncDirectory(dir);
  return base::Error();
}

}  // namespace tavrik::agent
