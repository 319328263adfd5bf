// The state directory and atomic file writes.
//
// The agent hands its results to other processes through files: the token
// for the workload and, in a private state directory, what the renewal
// sidecar needs (the renewal id and, on request, the private key). Every
// file is written by writeAtomic: a reader sees the previous complete file
// or the new complete file, never a partial one; the new file is readable
// by its owner only (0400) from its first byte; the result survives a
// crash once the call has returned.
//
// The lower camel case names here (`stateDir`, `keyPath`, `renewalPath`,
// `writeAtomic`) are named by the agent's external contract and stay as they
// are; the team's own names follow the house style.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "tavrik-attest-agent/config.h"

namespace tavrik::agent {

// StateDir, or "/var/run/tavrik-attest" when it is empty.
std::string stateDir(const config& cfg);
// <state dir>/key: the kept raw 32-byte X25519 private key.
std::string keyPath(const config& cfg);
// <state dir>/renewal: the renewal id, no line end.
std::string renewalPath(const config& cfg);

// The system calls writeAtomic makes after creating the temporary file; a
// test replaces one of them to inject a failure (no space, I/O error).
struct FileOps {
  int (*fchmod)(int fd, mode_t mode);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
};
const FileOps& SystemFileOps();

// Replaces `path` atomically with `data`, mode 0400: creates the directory
// (and missing parents) with mode 0700, writes an exclusive ".token-*"
// temporary file beside the target (0400 before the first byte), fsyncs
// it, renames it over the target and fsyncs the directory. On failure the
// temporary file is removed and the target is untouched. Keeps no copy of
// `data` and does not wipe it. Errors are returned without a prefix.
base::Error writeAtomic(const std::string& path, std::string_view data);
base::Error writeAtomic(const FileOps& ops, const std::string& path, std::string_view data);

}  // namespace tavrik::agent
