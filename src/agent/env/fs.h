// SPDX-License-Identifier: Apache-2.0
// Small file-system helpers with errors as values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret.h"
#include "env/unique_fd.h"
#include "errors/result.h"
#include "time/time.h"

namespace tavrik::base {

// How a whole-file read treats a symbolic link in the last element of the
// path.
enum class Links {
  kFollow,  // read what the link names (files placed by others, e.g. projected volumes)
  kRefuse,  // refuse the link itself (files the agent writes itself)
};

// What a whole-file read accepts.
struct ReadOptions {
  static constexpr size_t kNoLimit = static_cast<size_t>(-1) - 1;
  // The most bytes the file may hold.
  size_t limit = kNoLimit;
  Links links = Links::kFollow;
  // True: only a regular file, opened without blocking and checked before
  // anything is read, so that a FIFO or a device never stalls the caller.
  // False: whatever the path names (a pipe, a kernel attribute) is read
  // until end of file, and a directory fails at its first read.
  bool regular_only = true;
};

// The one whole-file reader: reads the file at `path`, which must hold at
// most `options.limit` bytes; at most limit + 1 bytes are read, whatever
// the file holds. Nothing of a failed read is returned. Errors: "open
// <path>: <reason>" ("... too many levels of symbolic links" for a refused
// link), "read <path>: not a regular file", "read <path>: larger than
// <limit> bytes", "read <path>: <reason>".
Result<std::string> ReadFileUpTo(const std::string& path, const ReadOptions& options);
// The same, into a buffer that wipes itself; a refused oversized file is
// wiped too.
Result<SecretBytes> ReadSecretFileUpTo(const std::string& path, const ReadOptions& options);

// A regular file of at most `limit` bytes.
Result<std::string> ReadFileUpTo(const std::string& path, size_t limit, Links links = Links::kFollow);
Result<SecretBytes> ReadSecretFileUpTo(const std::string& path, size_t limit, Links links = Links::kFollow);

// Whatever `path` names, read whole without a size limit (files of the
// development tools and tests). Errors: "open <path>: <reason>", "read
// <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);
Result<SecretBytes> ReadSecretFile(const std::string& path);

// Opens `path` for writing with truncation (creating it with `mode` when
// missing), writes all of `data` and closes it. Errors: "open|write|close
// <path>: <reason>".
Error WriteFile(const std::string& path, std::string_view data, unsigned mode);

// Writes all of `text` to `fd`, retrying interrupted and short writes;
// gives up silently on any other failure (for standard output and error).
void WriteAll(int fd, std::string_view text);

// Writes as much of `text` to `fd` as it can without waiting longer than
// `bound` in all for a pipe or socket nobody drains; returns the number of
// bytes written (all of `text`, or fewer when the time ran out or the write
// failed). The file status flags of `fd` are as before when it returns.
size_t WriteWithin(int fd, std::string_view text, Duration bound);

// What tells one state of a file from another without reading it (stat(2),
// following links): another file at the path, or the same one resized,
// written or changed, gives another stamp.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_seconds = 0;
  int64_t modified_nanoseconds = 0;
  int64_t changed_seconds = 0;
  int64_t changed_nanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of `path`, or nothing when it cannot be examined.
std::optional<FileStamp> StampFile(const std::string& path);

// Joins two path parts with "/" and cleans the result lexically (no doubled
// or trailing separators, "." and ".." elements resolved as far as the
// path allows), as path joining customarily does.
std::string JoinPath(std::string_view a, std::string_view b);
std::string CleanPath(std::string_view path);
// The directory part of a path ("." when it has none).
std::string DirName(std::string_view path);

}  // namespace tavrik::base
