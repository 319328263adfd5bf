// SPDX-License-Identifier: Apache-2.0
#include "tavrik-tsm-sim/stale_mount.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "env/fs.h"
#include "text/text.h"

namespace tavrik::tsmsim {
namespace {

// Detaches a dead FUSE mount that an earlier run left on the mountpoint. ClearStaleMount acts only
// when stat fails with ENOTCONN; it then makes the path absolute, looks it up with FindMount and
// detaches the mount only if its type and source are the simulator's. Fields and Unescape undo the
// format of the mount table, so that paths compare as plain text.
struct MountInfo {
  std::string type;
  std::string source;
};

// mountinfo writes blanks, tabs, newlines and backslashes in paths as
// three octal digits after a backslash.
std::string Unescape(std::string_view field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    // The first digit stops at 3 so that the value fits a byte: \377 gives 3*64 + 7*8 + 7 = 255,
    // and \040 gives 4*8 = 32, a blank.
    bool octal = i + 3 < field.size() && std::string_view("0123").find(field[i + 1]) != std::string_view::npos &&
                 field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7';
    if (field[i] == '\\' && octal) {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    size_t blank = line.find(' ');
    // A blank at position 0 means an empty field, which is skipped. The views point into the
    // caller's line.
    if (blank != 0) fields.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  return fields;
}

// The topmost mount at `path` (absolute, clean), from /proc/self/mountinfo.
std::optional<MountInfo> FindMount(const std::string& path) {
  base::Result<std::string> table = base::ReadFileUpTo("/proc/self/mountinfo", size_t{16} << 20);
  // An unreadable table looks like no mount found, which the caller reports as a foreign mount and
  // leaves alone.
  if (!table.ok()) return std::nullopt;
  std::optional<MountInfo> found;
  std::string_view rest = *table;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::vector<std::string_view> fields = Fields(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // id parent major:minor root mountpoint options [optional...] - type source super-options
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    // The number of optional fields varies, so type and source are found relative to the "-" and
    // not at fixed positions.
    if (fields.size() < 5 || separator + 2 >= fields.size() || Unescape(fields[4]) != path) continue;
    // Later matches overwrite earlier ones, which leaves the mount stacked last on this path.
    found = MountInfo{std::string(fields[separator + 1]), Unescape(fields[separator + 2])};
  }
  return found;
}

}  // namespace

base::Error ClearStaleMount(const std::string& mountpoint, const base::Logger& log) {
  struct stat info;
  // Other stat failures, such as a missing directory, also return success and are left for the
  // mount itself to report.
  if (::stat(mountpoint.c_str(), &info) == 0 || errno != ENOTCONN) return base::Error();
  std::string path = mountpoint;
  if (!path.starts_with('/')) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = base::JoinPath(cwd, path);
  }
  path = base::CleanPath(path);
  std::string remedy = "; unmount it with fusermount3 -u -z " + mountpoint;
  std::optional<MountInfo> mount = FindMount(path);
  if (!mount || mount->type != kMountType || mount->source != kMountSource) {
    return base::Error::New(mountpoint + " is a dead mount (transport endpoint is not connected) of another file "
                            "system" + remedy);
  }
  // MNT_DETACH takes the mount out of the tree at once, even if processes still hold files on it.
  if (::umount2(path.c_str(), MNT_DETACH) != 0) {
    return base::Error::New(mountpoint + " is the dead mount of an earlier tavrik-tsm-sim that cannot be removed (" +
                            std::strerror(errno) + ")" + remedy);
  }
  log.Warn("stale mount removed", {base::Str("mountpoint", mountpoint),
                                   base::Str("reason", "an earlier tavrik-tsm-sim ended without unmounting")});
  return base::Error();
}

}  // namespace tavrik::tsmsim
