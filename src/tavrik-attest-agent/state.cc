#include "tavrik-attest-agent/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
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
#include "base/unique_fd.h"

namespace tavrik::agent {
namespace {

constexpr char kDefaultStateDir[] = "/var/run/tavrik-attest";
constexpr int kTemporaryNameAttempts = 100;
constexpr std::string_view kTemporaryPrefix = ".token-";
constexpr size_t kTemporarySuffixLength = 10;

// Creates `dir` and every missing parent with mode 0700 (less the umask);
// existing directories are left as they are.
base::Error MakeDirectories(base::Env& env, const std::string& dir) {
  struct stat info{};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return base::Error();
    return base::PathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = base::DirName(dir);
  if (parent != dir) TAVRIK_RETURN_IF_ERROR(MakeDirectories(env, parent));
  if (env.MakeDir(dir, 0700) != 0) {
    int code = errno;
    // Lost a race with another creator: fine if it is a directory now.
    if (code == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return base::Error();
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
  base::UniqueFd fd(base::RetryOnEintr([&] { return env.Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); }));
  if (!fd.valid()) return;
  (void)base::RetryOnEintr([&] { return env.Fsync(fd.get()); });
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
void RemoveLeftoverTemporaries(base::Env& env, const std::string& dir) {
  struct CloseDir {
    void operator()(DIR* stream) const { ::closedir(stream); }
  };
  std::unique_ptr<DIR, CloseDir> owner(::opendir(dir.c_str()));
  DIR* stream = owner.get();
  if (stream == nullptr) return;
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(stream)) {
    if (!IsTemporaryName(entry->d_name)) continue;
    struct stat info{};
    if (::fstatat(::dirfd(stream), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) leftovers.emplace_back(entry->d_name);
  }
  for (const std::string& name : leftovers) (void)::unlinkat(::dirfd(stream), name.c_str(), 0);
  owner.reset();
  if (!leftovers.empty()) SyncDirectory(env, dir);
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

std::string stateDir(const config& cfg) { return cfg.StateDir.empty() ? kDefaultStateDir : cfg.StateDir; }
std::string keyPath(const config& cfg) { return base::JoinPath(stateDir(cfg), "key"); }
std::string renewalPath(const config& cfg) { return base::JoinPath(stateDir(cfg), "renewal"); }

base::Error checkStateDir(const std::string& dir) {
  base::UniqueFd fd(
      base::RetryOnEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK); }));
  if (!fd.valid()) {
    // A missing directory is created by the writes that follow; a path that
    // cannot be a directory (a file in the way, no search permission) would
    // fail only after the release was spent, so it is refused now.
    if (errno == ENOENT) return base::Error();
    return base::PathError("state directory", dir, errno);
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

base::Error removeDurably(const std::string& path, base::Env& env) {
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

WriteOptions tokenWriteOptions(const config& cfg) {
  return WriteOptions{cfg.OutMode, cfg.OutUID, cfg.OutGID};
}

base::Error checkTokenAccess(const config& cfg, const base::ProcessPrivileges& privileges) {
  if (!cfg.OutUID && !cfg.OutGID) return base::Error();
  const uid_t owner = cfg.OutUID.value_or(privileges.uid);
  const gid_t group = cfg.OutGID.value_or(privileges.gid);
  std::string flag = "--out-owner=" + std::to_string(owner);
  if (cfg.OutGID) flag += ":" + std::to_string(*cfg.OutGID);
  const std::string self = std::to_string(privileges.uid);
  const std::string group_form = "--out-owner=" + self + ":" + std::to_string(group) + " --out-mode=0440";
  if (owner != privileges.uid && !privileges.cap_chown) {
    return base::Error::New(flag + ": giving the token file to uid " + std::to_string(owner) +
                            " needs CAP_CHOWN, which the agent (uid " + self +
                            ") does not have; keep the agent's user and share the token through a group the agent "
                            "belongs to (" + group_form + "), or grant CAP_CHOWN");
  }
  if (cfg.OutGID && !privileges.InGroup(group) && !privileges.cap_chown) {
    return base::Error::New(flag + ": group " + std::to_string(group) +
                            " is not one of the agent's groups and the agent has no CAP_CHOWN; run the agent with "
                            "that group (a pod's fsGroup, a unit's Group= or SupplementaryGroups=), or grant "
                            "CAP_CHOWN");
  }
  if (!privileges.CanRead(owner, group, cfg.OutMode)) {
    return base::Error::New(flag + " --out-mode=" + FormatMode(cfg.OutMode) + ": the agent (uid " + self +
                            ") could not read back the token file it writes (the readiness check and the "
                            "sidecar's start read it); keep the agent's user with a group the agent belongs to (" +
                            group_form + "), or use --out-mode=0444");
  }
  return base::Error();
}

base::Error writeAtomic(const std::string& path, std::string_view data, const WriteOptions& options) {
  return writeAtomic(base::Env::Default(), path, data, options);
}

base::Error writeAtomic(base::Env& env, const std::string& path, std::string_view data,
                        const WriteOptions& options) {
  const std::string dir = base::DirName(path);
  TAVRIK_RETURN_IF_ERROR(MakeDirectories(env, dir));
  RemoveLeftoverTemporaries(env, dir);

  std::string temporary;
  base::UniqueFd fd;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && !fd.valid(); ++attempt) {
    temporary = base::JoinPath(dir, std::string(kTemporaryPrefix) + RandomSuffix(env));
    fd.reset(base::RetryOnEintr(
        [&] { return env.Open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); }));
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid()) return base::PathError("open", temporary, errno);

  auto fail_open = [&](const char* op, int code) {
    fd.reset();
    (void)env.Unlink(temporary);
    return base::PathError(op, temporary, code);
  };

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
  if (env.Close(fd.release()) != 0) {
    int code = errno;
    (void)env.Unlink(temporary);
    return base::PathError("close", temporary, code);
  }
  if (env.Rename(temporary, path) != 0) {
    int code = errno;
    (void)env.Unlink(temporary);
    std::string message = "rename " + temporary + " " + path + ": " + base::ErrnoText(code);
    return base::Error::FromRep(std::make_shared<base::SystemError>(std::move(message), code));
  }
  SyncDirectory(env, dir);
  return base::Error();
}

}  // namespace tavrik::agent
