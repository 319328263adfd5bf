// SPDX-License-Identifier: Apache-2.0
// The state directory and atomic file writes.
//
// The agent hands its results to other processes through files: the token
// for the workload and, in a private state directory, what the renewal
// sidecar needs (the renewal id and, on request, the private key). Every
// file is written by WriteAtomic: a reader sees the previous complete file
// or the new complete file, never a partial one; the new file is readable
// by its owner only (0400) from its first byte, or, for the token, by the
// owner, group and mode that --out-owner and --out-mode name; the result
// survives a crash once the call has returned.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "env/env.h"
#include "errors/error.h"
#include "system/privileges.h"
#include "tavrik-attest-agent/config.h"

namespace tavrik::agent {

// The paths of the private state, derived once from --state-dir.
struct StatePaths {
  std::string dir;      // --state-dir, or kDefaultStateDir when it is empty
  std::string key;      // <dir>/key: the kept raw 32-byte X25519 private key
  std::string renewal;  // <dir>/renewal: the renewal id, no line end
  static StatePaths For(std::string_view state_dir);
};

// Whether a flow writes into the state directory (a release) or only
// reads it (the renewal loop).
enum class StateUse { kRead, kWrite };

// Makes an existing state directory private before the agent uses it: a
// directory owned by the agent's user is narrowed to mode 0700 (volumes are
// often created world-writable); one owned by another user is refused with
// "state directory <dir> is owned by uid <n> (<name>), not by the agent's
// user (uid <m>)", and a symbolic link in the last element of the path with
// "state directory <dir> is a symbolic link; give --state-dir the directory
// it names" (links higher up, such as /var/run, are followed). A missing
// path passes StateUse::kRead (the writes that follow create it); any other path that
// cannot be opened as a directory (a regular file, a file in the way above
// it, no search permission) is refused with "state directory <dir>:
// <reason>". With StateUse::kWrite, an existing directory in which the
// agent, as it runs, cannot create a file (a read-only mount) is refused
// with "state directory <dir> cannot be written by the agent (uid <n>):
// <reason>; <fix>", and a missing one that it cannot create (its first
// missing element is made and removed again) with "state directory <dir>
// cannot be created by the agent (uid <n>): <reason> in <parent>; <fix>".
base::Error CheckStateDir(base::Env& env, const std::string& dir, StateUse use = StateUse::kRead);

// Removes `path` if it exists and flushes its directory, so that the
// removal survives a crash. A missing file, a path whose parent is not a
// directory, and a directory hold no state file to remove and pass. Errors: "remove <path>:
// <reason>".
base::Error RemoveDurably(base::Env& env, const std::string& path);

// Who may read a file that WriteAtomic writes: its permission bits and,
// when set, its owner and group (otherwise the agent's own).
struct WriteOptions {
  mode_t mode = 0400;
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
};

// The token file's options from --out-mode and --out-owner.
WriteOptions TokenWriteOptions(const Config& cfg);

// Refuses, before anything is released, a token owner and mode (`token`:
// --out-owner, --out-mode) that a process with `privileges` could not apply (a chown it
// has no right to make) or could not read back (the readiness check and a
// sidecar's start read the token file that the agent gave away). Without
// --out-owner the file is the agent's own and always passes. The error is
// one line that names the fix.
base::Error CheckTokenAccess(const WriteOptions& token, const base::ProcessPrivileges& privileges);

// Replaces `path` atomically with `data`, mode 0400 unless `options` say
// otherwise: creates the directory (and missing parents) with mode 0700,
// opens it without following a symbolic link in its last element (refused
// with "directory <dir> is a symbolic link") and works relative to that
// handle from then on; removes ".token-*" temporary files that earlier
// writes killed midway left in it (regular files, whoever owns them, that
// no live write holds locked); writes an exclusive ".token-*" temporary file
// beside the target, locked until the rename (its mode, then its owner and
// group, set before the first byte), fsyncs it, renames it over the target
// and fsyncs the directory. On failure the temporary file is removed and
// the target is untouched. Keeps no copy of `data` and does not wipe it.
// Errors are returned without a prefix. The file system is reached through
// `env`.
//
// Thread-safety: any number of processes and threads may write into one
// directory at once; none removes another's temporary file.
base::Error WriteAtomic(base::Env& env, const std::string& path, std::string_view data,
                        const WriteOptions& options = {});

// The token file's directory, opened once per flow: every write of the
// token goes through this handle. Open creates the directory (and missing
// parents, mode 0700) when it is missing, opens it without following a
// symbolic link in its last element (links higher up are followed), and
// checks, by creating and removing a temporary file through the handle,
// that the agent as it runs (its ids and capabilities, the mount) can
// write there; and that --out itself is not a directory. The flows open it
// before they contact any service. Errors:
//   token directory <dir> is a symbolic link; give --out a path in the directory it names
//   token directory <dir> cannot be written by the agent (uid <n>): <reason>; <fix>
//   token path <out> is a directory; give --out the path of a file
// Movable, not copyable.
class TokenDirectory {
 public:
  [[nodiscard]] static base::Result<TokenDirectory> Open(base::Env& env, const std::string& out);

 private:
  friend base::Error WriteAtomic(base::Env& env, TokenDirectory& target, std::string_view data,
                                 const WriteOptions& options);
  TokenDirectory(base::Directory directory, std::string out, std::string name)
      : directory_(std::move(directory)), out_(std::move(out)), name_(std::move(name)) {}

  base::Directory directory_;
  std::string out_;   // --out, as given
  std::string name_;  // the token file's name in the directory
};

// WriteAtomic for the token file in the directory that `target` holds
// open: nothing is created and the directory is not opened again.
base::Error WriteAtomic(base::Env& env, TokenDirectory& target, std::string_view data, const WriteOptions& options);

}  // namespace tavrik::agent
