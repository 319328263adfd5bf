// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/state.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "env/fs.h"

namespace tavrik::agent {
namespace {

constexpr int kTemporaryNameAttempts = 100;
constexpr std::string_view kTemporaryPrefix = ".token-";
constexpr size_t kTemporarySuffixLength = 10;

// Whether `path` names a directory (symbolic links followed).
bool IsDirectory(base::Env& env, const std::string& path) {
  base::Result<struct stat> info = env.Stat(path);
  return info.ok() && S_ISDIR(info->st_mode);
}

// Creates `dir` and every missing parent with mode 0700 (less the umask);
// existing directories are left as they are.
base::Error MakeDirectories(base::Env& env, const std::string& dir) {
  if (base::Result<struct stat> info = env.Stat(dir); info.ok()) {
    if (S_ISDIR(info->st_mode)) return base::Error();
    return base::PathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = base::DirName(dir);
  if (parent != dir) TAVRIK_RETURN_IF_ERROR(MakeDirectories(env, parent));
  if (base::Error error = env.MakeDir(dir, 0700)) {
    const int code = base::ErrnoOf(error);
    // Lost a race with another creator: fine if it is a directory now.
    if (code == EEXIST && IsDirectory(env, dir)) return base::Error();
    return base::PathError("mkdir", dir, code);
  }
  return base::Error();
}

std::string RandomSuffix(base::Env& env, int /*attempt*/) {
  static constexpr char kDigits[] = "0123456789";
  uint8_t random[kTemporarySuffixLength];
  if (env.RandomBytes(random)) {
    // Fall back to a weaker source; the file is still created exclusively.
    for (auto& byte : random) byte = static_cast<unsigned char>(::random());
  }
  std::string suffix;
  for (unsigned char byte : random) suffix += kDigits[byte % 10];
  return suffix;
}

// The suffix of a write probe's file: the process id and the attempt, so
// that a probe draws nothing from the random source.
std::string ProbeSuffix(base::Env& /*env*/, int attempt) {
  char text[24];
  const unsigned long long value = (static_cast<unsigned long long>(::getpid()) * 100 + attempt) % 10000000000ULL;
  std::snprintf(text, sizeof text, "%010llu", value);
  return text;
}

void SyncDirectory(base::Env& env, const std::string& dir) {
  base::Result<base::Directory> directory = env.OpenDirectory(dir, base::Links::kFollow);
  if (directory.ok()) directory->Sync().IgnoreError();
}

// Whether `path` itself (not what it names) is a symbolic link.
bool IsSymbolicLink(base::Env& env, const std::string& path) {
  base::Result<struct stat> info = env.Lstat(path);
  return info.ok() && S_ISLNK(info->st_mode);
}

// Opens the directory `dir` without following a symbolic link in its last
// element; links higher up the path are followed. Errors: "directory <dir>
// is a symbolic link", "open <dir>: <reason>".
base::Result<base::Directory> OpenDirectoryNoFollow(base::Env& env, const std::string& dir) {
  base::Result<base::Directory> directory = env.OpenDirectory(dir, base::Links::kRefuse);
  if (directory.ok()) return directory;
  const int code = base::ErrnoOf(directory.error());
  if ((code == ELOOP || code == ENOTDIR) && IsSymbolicLink(env, dir)) {
    return base::Error::New("directory " + dir + " is a symbolic link");
  }
  return directory;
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

// Whether `name` in `dir` is still `file`: a clean-up may have removed it
// between its creation and its lock.
bool StillNamed(base::Directory& dir, const std::string& name, base::File& file) {
  base::Result<struct stat> named = dir.StatEntry(name);
  if (!named.ok()) return false;
  base::Result<struct stat> open = file.Stat();
  return open.ok() && named->st_dev == open->st_dev && named->st_ino == open->st_ino;
}

// The temporary file names in `dir` (none when it cannot be listed).
std::vector<std::string> TemporaryNames(base::Directory& dir) {
  std::vector<std::string> names;
  auto listed = dir.List();
  if (!listed.ok()) return names;
  for (std::string& name : *listed) {
    if (IsTemporaryName(name)) names.push_back(std::move(name));
  }
  return names;
}

// Removes the temporary file `name` of `dir` if it is a leftover: a regular
// file that no live write holds locked. True when it was removed.
bool RemoveIfLeftover(base::Directory& dir, const std::string& name) {
  // Never opens what is not a regular file: opening a device can act on it.
  base::Result<struct stat> info = dir.StatEntry(name);
  if (!info.ok() || !S_ISREG(info->st_mode)) return false;
  base::Result<base::File> file = dir.OpenEntry(name);
  // A file this process may not open is left alone.
  if (!file.ok() || !file->TryLock().ok() || !StillNamed(dir, name, *file)) return false;
  return dir.Remove(name).ok();
}

// Removes the temporary files that writes killed before their rename left
// in `dir`: regular files with the agent's temporary naming, whoever owns
// them. A live write holds an exclusive lock on its temporary file until
// its rename, so another writer's file is never taken for a leftover. Best
// effort: what cannot be opened, locked or removed stays.
void RemoveLeftoverTemporaries(base::Directory& dir) {
  bool removed = false;
  for (const std::string& name : TemporaryNames(dir)) removed |= RemoveIfLeftover(dir, name);
  if (removed) dir.Sync().IgnoreError();
}

// A new temporary file of WriteAtomic: its name in the target's directory
// and the file, which holds the exclusive lock that keeps other writers'
// clean-ups away from it.
struct Temporary {
  std::string name;
  base::File file;
};

// Whether a failed lock means that the file system keeps no locks.
bool LocksUnsupported(int code) { return code == ENOLCK || code == EOPNOTSUPP || code == ENOSYS; }

// Creates a temporary file exclusively in `dir` and locks it. A clean-up
// that came between the creation and the lock has the file, so another
// name is tried. On a file system without locks the file stays unlocked.
// Errors: "open|lock <path>: <reason>".
base::Result<Temporary> CreateTemporary(base::Env& env, base::Directory& dir,
                                        std::string (*suffix)(base::Env&, int) = RandomSuffix) {
  std::string name;
  int code = EEXIST;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    name = std::string(kTemporaryPrefix) + suffix(env, attempt);
    base::Result<base::File> file = dir.CreateExclusive(name, 0600);
    if (!file.ok()) {
      code = base::ErrnoOf(file.error());
      if (code == EEXIST) continue;
      return file.error();
    }
    if (base::Error lock = file->TryLock()) {
      const int lock_code = base::ErrnoOf(lock);
      if (lock_code == EWOULDBLOCK) continue;  // a clean-up holds it and removes it
      if (!LocksUnsupported(lock_code)) {
        dir.Remove(name).IgnoreError();
        return lock;
      }
    } else if (!StillNamed(dir, name, *file)) {
      continue;
    }
    return Temporary{std::move(name), std::move(file).value()};
  }
  return base::PathError("open", base::JoinPath(dir.path(), name), code);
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

// Gives the temporary `file` its mode, then its owner and group, then
// `data`, flushes and closes it. Errors: "chmod|chown|write|sync|close
// <path>: <reason>".
base::Error FillTemporary(base::File& file, std::string_view data, const WriteOptions& options) {
  // The mode first, so that a new owner never finds write bits on the file.
  TAVRIK_RETURN_IF_ERROR(file.Chmod(options.mode));
  if (options.owner || options.group) {
    TAVRIK_RETURN_IF_ERROR(file.Chown(options.owner.value_or(static_cast<uid_t>(-1)),
                                      options.group.value_or(static_cast<gid_t>(-1))));
  }
  TAVRIK_RETURN_IF_ERROR(file.Append(data));
  TAVRIK_RETURN_IF_ERROR(file.Sync());
  // Closed through the Env, so that a failed close (a lost write on some
  // file systems) is seen.
  return file.Close();
}

// "rename <temporary> <path>: <reason>", carrying `code`.
base::Error RenameFailed(const std::string& temporary, const std::string& path, int code) {
  std::string message = "rename " + temporary + " " + path + ": " + base::ErrnoText(code);
  return base::Error::FromRep(std::make_shared<base::SystemError>(std::move(message), code));
}

// Whether the agent, as it runs, can create a file in `dir`: a temporary
// file created and removed through the handle, so that the ids, the
// capabilities and the mount all have their say. The errno of the failure,
// or 0.
int WriteProbe(base::Env& env, base::Directory& dir) {
  base::Result<Temporary> probe = CreateTemporary(env, dir, ProbeSuffix);
  if (!probe.ok()) return base::ErrnoOf(probe.error());
  probe->file.Close().IgnoreError();
  if (base::Error removed = dir.Remove(probe->name)) return base::ErrnoOf(removed);
  return 0;
}

// "<what> directory <dir> cannot be written by the agent (uid <n>):
// <reason>; <fix>", where the fix names `flag_fix`.
base::Error NotWritable(std::string_view what, const std::string& dir, int code, std::string_view flag_fix) {
  const std::string self = std::to_string(::geteuid());
  return base::Error::New(std::string(what) + " directory " + dir + " cannot be written by the agent (uid " + self +
                          "): " + base::ErrnoText(code) + "; make it writable for uid " + self +
                          " (its owner, group or mode, and a read-write mount), or " + std::string(flag_fix));
}

// Whether the agent, as it runs, can create the missing directory `path`:
// its first missing element is made and removed again, so that the ids, the
// capabilities and the mount all have their say. The errno of the failure
// (0: it can) and, in `parent`, the existing directory it was made in.
int CreateProbe(base::Env& env, const std::string& path, std::string& parent) {
  std::string missing = path;
  for (parent = base::DirName(missing); parent != missing && !env.Stat(parent).ok(); parent = base::DirName(missing)) {
    missing = parent;
  }
  if (base::Error made = env.MakeDir(missing, 0700)) return base::ErrnoOf(made);
  env.RemoveDir(missing).IgnoreError();
  return 0;
}

// Replaces `name` in the open directory `directory` (named `path` in
// errors) with `data`; see WriteAtomic.
base::Error WriteIn(base::Env& env, base::Directory& directory, const std::string& path, const std::string& name,
                    std::string_view data, const WriteOptions& options) {
  RemoveLeftoverTemporaries(directory);
  TAVRIK_ASSIGN_OR_RETURN(Temporary temporary, CreateTemporary(env, directory));
  // The lock must outlive the close until the rename: a second descriptor
  // of the same open file keeps it.
  base::Result<base::File> lock = temporary.file.Duplicate();
  base::Error error = lock.ok() ? FillTemporary(temporary.file, data, options)
                                : base::PathError("lock", temporary.file.path(), base::ErrnoOf(lock.error()));
  if (error.ok()) {
    error = directory.Rename(temporary.name, name);
    if (error) error = RenameFailed(temporary.file.path(), path, base::ErrnoOf(error));
  }
  if (error) {
    temporary.file.Close().IgnoreError();
    directory.Remove(temporary.name).IgnoreError();
    return error;
  }
  directory.Sync().IgnoreError();
  return base::Error();
}

// The last element of `path`.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

StatePaths StatePaths::For(std::string_view state_dir) {
  std::string dir = state_dir.empty() ? std::string(kDefaultStateDir) : std::string(state_dir);
  std::string key = base::JoinPath(dir, "key");
  std::string renewal = base::JoinPath(dir, "renewal");
  return StatePaths{.dir = std::move(dir), .key = std::move(key), .renewal = std::move(renewal)};
}

base::Error CheckStateDir(base::Env& env, const std::string& dir, StateUse use) {
  // Cleaned, so that a trailing "/" does not resolve a link in the last
  // element.
  const std::string path = base::CleanPath(dir);
  base::Result<base::Directory> directory = env.OpenDirectory(path, base::Links::kRefuse);
  if (!directory.ok()) {
    const int open_error = base::ErrnoOf(directory.error());
    if (IsSymbolicLink(env, path)) {
      return base::Error::New("state directory " + dir +
                              " is a symbolic link; give --state-dir the directory it names");
    }
    // A missing directory is created by the writes that follow (a flow that
    // writes it checks that it can); a path that cannot be a directory (a
    // file in the way, no search permission) would fail only after the
    // release was spent, so it is refused now.
    if (open_error != ENOENT) return base::PathError("state directory", dir, open_error);
    if (use == StateUse::kWrite) {
      std::string parent;
      if (const int code = CreateProbe(env, path, parent); code != 0) {
        const std::string self = std::to_string(::geteuid());
        return base::Error::New("state directory " + dir + " cannot be created by the agent (uid " + self +
                                "): " + base::ErrnoText(code) + " in " + parent + "; create it for uid " + self +
                                ", or give --state-dir a directory the agent can write");
      }
    }
    return base::Error();
  }
  base::Result<struct stat> info = directory->Stat();
  if (!info.ok()) return base::PathError("stat", dir, base::ErrnoOf(info.error()));
  const uid_t self = ::geteuid();
  if (info->st_uid != self) {
    return base::Error::New("state directory " + dir + " is owned by " + DescribeUser(info->st_uid) +
                            ", not by the agent's user (uid " + std::to_string(self) + ")");
  }
  if ((info->st_mode & 07777) != 0700) {
    if (base::Error error = directory->Chmod(0700)) return base::PathError("chmod", dir, base::ErrnoOf(error));
  }
  if (use == StateUse::kWrite) {
    if (const int code = WriteProbe(env, *directory); code != 0) {
      return NotWritable("state", dir, code, "give --state-dir a directory the agent can write");
    }
  }
  return base::Error();
}

base::Result<TokenDirectory> TokenDirectory::Open(base::Env& env, const std::string& out) {
  const std::string dir = base::DirName(out);
  constexpr std::string_view kOtherPath = "give --out a path in a directory the agent can write";
  if (IsSymbolicLink(env, dir)) {
    return base::Error::New("token directory " + dir + " is a symbolic link; give --out a path in the directory it names");
  }
  if (base::Error made = MakeDirectories(env, dir)) {
    const int code = base::ErrnoOf(made);
    // A file in the way is no question of permissions.
    if (code == ENOTDIR || code == EEXIST) return made;
    return NotWritable("token", dir, code, kOtherPath);
  }
  TAVRIK_ASSIGN_OR_RETURN(base::Directory directory, OpenDirectoryNoFollow(env, dir));
  if (const int code = WriteProbe(env, directory); code != 0) return NotWritable("token", dir, code, kOtherPath);
  const std::string name = BaseName(out);
  if (base::Result<struct stat> target = directory.StatEntry(name); target.ok() && S_ISDIR(target->st_mode)) {
    return base::Error::New("token path " + out + " is a directory; give --out the path of a file");
  }
  return TokenDirectory(std::move(directory), out, name);
}

base::Error RemoveDurably(base::Env& env, const std::string& path) {
  if (base::Error error = env.Unlink(path)) {
    // ENOTDIR: a parent is not a directory, so no such file can exist;
    // EISDIR: a directory is no state file, and the write that follows
    // reports it.
    const int code = base::ErrnoOf(error);
    if (code == ENOENT || code == ENOTDIR || code == EISDIR) return base::Error();
    return base::PathError("remove", path, code);
  }
  SyncDirectory(env, base::DirName(path));
  return base::Error();
}

WriteOptions TokenWriteOptions(const Config& cfg) { return WriteOptions{cfg.out_mode, cfg.out_uid, cfg.out_gid}; }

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
  TAVRIK_RETURN_IF_ERROR(MakeDirectories(env, dir));
  // Every step works relative to this handle, so that the directory
  // cannot be swapped for a link to another one midway.
  TAVRIK_ASSIGN_OR_RETURN(base::Directory directory, OpenDirectoryNoFollow(env, dir));
  return WriteIn(env, directory, path, BaseName(path), data, options);
}

base::Error WriteAtomic(base::Env& env, TokenDirectory& target, std::string_view data, const WriteOptions& options) {
  return WriteIn(env, target.directory_, target.out_, target.name_, data, options);
}

}  // namespace tavrik::agent
