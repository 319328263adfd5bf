// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/state.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "base/eintr.h"
#include "base/fs.h"

namespace tavrik::agent {
namespace {

constexpr int kTemporaryNameAttempts = 100;
constexpr std::string_view kTemporaryPrefix = ".token-";
constexpr size_t kTemporarySuffixLength = 10;

// Creates `dir` and every missing parent with mode 0700 (less the umask);
// existing directories are left as they are.
base::Error MakeDirectories(base::Env& env, const std::string& dir) {
  struct stat info{};
  if (env.Stat(dir, &info) == 0) {
    if (S_ISDIR(info.st_mode)) return base::Error();
    return base::PathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = base::DirName(dir);
  if (parent != dir) TAVRIK_RETURN_IF_ERROR(MakeDirectories(env, parent));
  if (env.MakeDir(dir, 0700) != 0) {
    int code = errno;
    // Lost a race with another creator: fine if it is a directory now.
    if (code == EEXIST && env.Stat(dir, &info) == 0 && S_ISDIR(info.st_mode)) return base::Error();
    return base::PathError("mkdir", dir, code);
  }
  return base::Error();
}

std::string RandomSuffix(base::Env& env) {
  static constexpr char kDigits[] = "0123456789";
  uint8_t random[kTemporarySuffixLength];
  if (!env.RandomBytes(random)) {
    // Fall back to a weaker source; the file is still created exclusively.
    for (auto& byte : random) byte = static_cast<unsigned char>(::random());
  }
  std::string suffix;
  for (unsigned char byte : random) suffix += kDigits[byte % 10];
  return suffix;
}

void SyncDirectory(base::Env& env, const std::string& dir) {
  base::EnvFd fd(env, base::RetryOnEintr([&] { return env.Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); }));
  if (!fd.valid()) return;
  (void)base::RetryOnEintr([&] { return env.Fsync(fd.get()); });
}

// Whether `path` itself (not what it names) is a symbolic link.
bool IsSymbolicLink(base::Env& env, const std::string& path) {
  struct stat info{};
  return env.Lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

// Opens the directory `dir` without following a symbolic link in its last
// element; links higher up the path are followed. Errors: "directory <dir>
// is a symbolic link", "open <dir>: <reason>".
base::Result<base::EnvFd> OpenDirectoryNoFollow(base::Env& env, const std::string& dir) {
  base::EnvFd fd(env, base::RetryOnEintr([&] {
                   return env.Open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
                 }));
  if (fd.valid()) return fd;
  const int code = errno;
  if ((code == ELOOP || code == ENOTDIR) && IsSymbolicLink(env, dir)) {
    return base::Error::New("directory " + dir + " is a symbolic link");
  }
  return base::PathError("open", dir, code);
}

// Whether `name` is a temporary file name that WriteAtomic makes.
bool IsTemporaryName(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix)) return false;
  name.remove_prefix(kTemporaryPrefix.size());
  if (name.size() != kTemporarySuffixLength) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether `name` in the directory `dir_fd` is still the file open as `fd`:
// a clean-up may have removed it between its creation and its lock.
bool StillNamed(base::Env& env, int dir_fd, const std::string& name, int fd) {
  struct stat named{};
  struct stat open{};
  return env.StatAt(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && env.Fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// The temporary file names in the directory `dir_fd` (none when it cannot
// be listed).
std::vector<std::string> TemporaryNames(base::Env& env, int dir_fd) {
  std::vector<std::string> names;
  auto listed = env.ListDirectory(dir_fd);
  if (!listed.ok()) return names;
  for (std::string& name : *listed) {
    if (IsTemporaryName(name)) names.push_back(std::move(name));
  }
  return names;
}

// Removes the temporary file `name` of the directory `dir_fd` if it is a
// leftover: a regular file that no live write holds locked. True when it
// was removed.
bool RemoveIfLeftover(base::Env& env, int dir_fd, const std::string& name) {
  struct stat info{};
  // Never opens what is not a regular file: opening a device can act on it.
  if (env.StatAt(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return false;
  base::EnvFd fd(env, base::RetryOnEintr([&] {
                   return env.OpenAt(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
                 }));
  // A file this process may not open is left alone.
  if (!fd.valid()) return false;
  if (base::RetryOnEintr([&] { return env.Flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) return false;
  if (!StillNamed(env, dir_fd, name, fd.get())) return false;
  return env.UnlinkAt(dir_fd, name, 0) == 0;
}

// Removes the temporary files that writes killed before their rename left
// in the directory `dir_fd`: regular files with the agent's
// temporary naming, whoever owns them. A live write holds an exclusive lock
// on its temporary file until its rename, so another writer's file is never
// taken for a leftover. Best effort: what cannot be opened, locked or
// removed stays.
void RemoveLeftoverTemporaries(base::Env& env, int dir_fd) {
  bool removed = false;
  for (const std::string& name : TemporaryNames(env, dir_fd)) removed |= RemoveIfLeftover(env, dir_fd, name);
  if (removed) (void)base::RetryOnEintr([&] { return env.Fsync(dir_fd); });
}

// A new temporary file of WriteAtomic: its name in the target's directory
// and its descriptor, which holds the exclusive lock that keeps other
// writers' clean-ups away from it.
struct Temporary {
  std::string name;
  base::EnvFd fd;
};

// Creates a temporary file exclusively in the directory `dir_fd` (named
// `dir`) and locks it. A clean-up that came between the creation and the
// lock has the file, so another name is tried. On a file system without
// locks the file stays unlocked. Errors: "open|lock <path>: <reason>".
base::Result<Temporary> CreateTemporary(base::Env& env, int dir_fd, const std::string& dir) {
  std::string name;
  int code = EEXIST;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    name = std::string(kTemporaryPrefix) + RandomSuffix(env);
    base::EnvFd fd(env, base::RetryOnEintr([&] {
                     return env.OpenAt(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
                   }));
    if (!fd.valid()) {
      code = errno;
      if (code == EEXIST) continue;
      break;
    }
    if (base::RetryOnEintr([&] { return env.Flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
      if (errno == EWOULDBLOCK) continue;  // a clean-up holds it and removes it
      if (errno != ENOLCK && errno != EOPNOTSUPP && errno != ENOSYS) {
        const int lock_code = errno;
        (void)env.UnlinkAt(dir_fd, name, 0);
        return base::PathError("lock", base::JoinPath(dir, name), lock_code);
      }
    } else if (!StillNamed(env, dir_fd, name, fd.get())) {
      continue;
    }
    return Temporary{std::move(name), std::move(fd)};
  }
  return base::PathError("open", base::JoinPath(dir, name), code);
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

// Permission bits as four octal digits ("0440").
std::string FormatMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

StatePaths StatePaths::For(std::string_view state_dir) {
  std::string dir = state_dir.empty() ? std::string(kDefaultStateDir) : std::string(state_dir);
  std::string key = base::JoinPath(dir, "key");
  std::string renewal = base::JoinPath(dir, "renewal");
  return StatePaths{.dir = std::move(dir), .key = std::move(key), .renewal = std::move(renewal)};
}

base::Error CheckStateDir(base::Env& env, const std::string& dir) {
  // Cleaned, so that a trailing "/" does not resolve a link in the last
  // element.
  const std::string path = base::CleanPath(dir);
  base::EnvFd fd(env, base::RetryOnEintr([&] {
                   return env.Open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
                 }));
  if (!fd.valid()) {
    const int open_error = errno;
    if (IsSymbolicLink(env, path)) {
      return base::Error::New("state directory " + dir +
                              " is a symbolic link; give --state-dir the directory it names");
    }
    // A missing directory is created by the writes that follow; a path that
    // cannot be a directory (a file in the way, no search permission) would
    // fail only after the release was spent, so it is refused now.
    if (open_error == ENOENT) return base::Error();
    return base::PathError("state directory", dir, open_error);
  }
  struct stat info{};
  if (env.Fstat(fd.get(), &info) != 0) return base::PathError("stat", dir, errno);
  const uid_t self = ::geteuid();
  if (info.st_uid != self) {
    return base::Error::New("state directory " + dir + " is owned by " + DescribeUser(info.st_uid) +
                            ", not by the agent's user (uid " + std::to_string(self) + ")");
  }
  if ((info.st_mode & 07777) != 0700 && env.Fchmod(fd.get(), 0700) != 0) return base::PathError("chmod", dir, errno);
  return base::Error();
}

base::Error CheckTokenDir(base::Env& env, const std::string& out) {
  const std::string dir = base::DirName(out);
  if (IsSymbolicLink(env, dir)) {
    return base::Error::New("token directory " + dir + " is a symbolic link; give --out a path in the directory it names");
  }
  return base::Error();
}

base::Error RemoveDurably(base::Env& env, const std::string& path) {
  if (env.Unlink(path) != 0) {
    // ENOTDIR: a parent is not a directory, so no such file can exist;
    // EISDIR: a directory is no state file, and the write that follows
    // reports it.
    if (errno == ENOENT || errno == ENOTDIR || errno == EISDIR) return base::Error();
    return base::PathError("remove", path, errno);
  }
  SyncDirectory(env, base::DirName(path));
  return base::Error();
}

WriteOptions TokenWriteOptions(const Config& cfg) { return WriteOptions{cfg.OutMode, cfg.OutUID, cfg.OutGID}; }

base::Error CheckTokenAccess(const WriteOptions& token, const base::ProcessPrivileges& privileges) {
  if (!token.owner && !token.group) return base::Error();
  const uid_t owner = token.owner.value_or(privileges.uid);
  const gid_t group = token.group.value_or(privileges.gid);
  std::string flag = "--out-owner=" + std::to_string(owner);
  if (token.group) flag += ":" + std::to_string(*token.group);
  const std::string self = std::to_string(privileges.uid);
  const std::string group_form = "--out-owner=" + self + ":" + std::to_string(group) + " --out-mode=0440";
  if (owner != privileges.uid && !privileges.cap_chown) {
    return base::Error::New(flag + ": giving the token file to uid " + std::to_string(owner) +
                            " needs CAP_CHOWN, which the agent (uid " + self +
                            ") does not have; keep the agent's user and share the token through a group the agent "
                            "belongs to (" + group_form + "), or grant CAP_CHOWN");
  }
  if (token.group && !privileges.InGroup(group) && !privileges.cap_chown) {
    return base::Error::New(flag + ": group " + std::to_string(group) +
                            " is not one of the agent's groups and the agent has no CAP_CHOWN; run the agent with "
                            "that group (a pod's fsGroup, a unit's Group= or SupplementaryGroups=), or grant "
                            "CAP_CHOWN");
  }
  if (!privileges.CanRead(owner, group, token.mode)) {
    return base::Error::New(flag + " --out-mode=" + FormatMode(token.mode) + ": the agent (uid " + self +
                            ") could not read back the token file it writes (the readiness check and the "
                            "sidecar's start read it); keep the agent's user with a group the agent belongs to (" +
                            group_form + "), or use --out-mode=0444");
  }
  return base::Error();
}

base::Error WriteAtomic(base::Env& env, const std::string& path, std::string_view data, const WriteOptions& options) {
  const std::string dir = base::DirName(path);
  const size_t slash = path.rfind('/');
  const std::string target_name = slash == std::string::npos ? path : path.substr(slash + 1);
  TAVRIK_RETURN_IF_ERROR(MakeDirectories(env, dir));
  // Every step below works relative to this descriptor, so that the
  // directory cannot be swapped for a link to another one midway.
  TAVRIK_ASSIGN_OR_RETURN(base::EnvFd dir_fd, OpenDirectoryNoFollow(env, dir));
  RemoveLeftoverTemporaries(env, dir_fd.get());

  TAVRIK_ASSIGN_OR_RETURN(Temporary temporary_file, CreateTemporary(env, dir_fd.get(), dir));
  base::EnvFd& fd = temporary_file.fd;
  const std::string& name = temporary_file.name;
  const std::string temporary = base::JoinPath(dir, name);
  auto remove_temporary = [&] { (void)env.UnlinkAt(dir_fd.get(), name, 0); };
  auto fail_open = [&](const char* op, int code) {
    fd.reset();
    remove_temporary();
    return base::PathError(op, temporary, code);
  };
  // The lock must outlive the close below until the rename: a second
  // descriptor of the same open file keeps it.
  base::EnvFd lock(env, env.Duplicate(fd.get()));
  if (!lock.valid()) return fail_open("lock", errno);

  // The mode first, so that a new owner never finds write bits on the file.
  if (env.Fchmod(fd.get(), options.mode) != 0) return fail_open("chmod", errno);
  if (options.owner || options.group) {
    uid_t owner = options.owner.value_or(static_cast<uid_t>(-1));
    gid_t group = options.group.value_or(static_cast<gid_t>(-1));
    if (env.Fchown(fd.get(), owner, group) != 0) return fail_open("chown", errno);
  }
  for (size_t written = 0; written < data.size();) {
    ssize_t n =
        base::RetryOnEintr([&] { return env.Write(fd.get(), data.data() + written, data.size() - written); });
    if (n < 0) return fail_open("write", errno);
    if (n == 0) return fail_open("write", EIO);
    written += static_cast<size_t>(n);
  }
  if (base::RetryOnEintr([&] { return env.Fsync(fd.get()); }) != 0) return fail_open("sync", errno);
  // Closed through the Env, so that a failed close (a lost write on some
  // file systems) is seen; never retried on EINTR.
  if (fd.Close() != 0) {
    int code = errno;
    remove_temporary();
    return base::PathError("close", temporary, code);
  }
  if (env.RenameAt(dir_fd.get(), name, dir_fd.get(), target_name) != 0) {
    int code = errno;
    remove_temporary();
    std::string message = "rename " + temporary + " " + path + ": " + base::ErrnoText(code);
    return base::Error::FromRep(std::make_shared<base::SystemError>(std::move(message), code));
  }
  (void)base::RetryOnEintr([&] { return env.Fsync(dir_fd.get()); });
  return base::Error();
}

}  // namespace tavrik::agent
