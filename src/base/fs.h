// Small file-system helpers with errors as values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace tavrik::base {

// Reads a whole file. Errors: "open <path>: <reason>", "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);
// The same, into a buffer that wipes itself.
Result<SecretBytes> ReadSecretFile(const std::string& path);

// Owns a file descriptor and closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How ReadFileUpTo treats a symbolic link in the last element of the path.
enum class Links {
  kFollow,  // read what the link names (files placed by others, e.g. projected volumes)
  kRefuse,  // refuse the link itself (files the agent writes itself)
};

// Reads the regular file at `path`, which must hold at most `limit` bytes.
// The file is opened without blocking and checked to be a regular file
// before anything is read, so that a FIFO or a device never stalls the
// caller; at most `limit` + 1 bytes are read, whatever the file holds.
// Errors: "open <path>: <reason>" ("... too many levels of symbolic links"
// for a refused link), "read <path>: not a regular file", "read <path>:
// larger than <limit> bytes", "read <path>: <reason>".
Result<std::string> ReadFileUpTo(const std::string& path, size_t limit, Links links = Links::kFollow);
// The same, into a buffer that wipes itself; a refused oversized file is
// wiped too.
Result<SecretBytes> ReadSecretFileUpTo(const std::string& path, size_t limit, Links links = Links::kFollow);

// Opens `path` for writing with truncation (creating it with `mode` when
// missing), writes all of `data` and closes it. Errors: "open|write|close
// <path>: <reason>".
Error WriteFile(const std::string& path, std::string_view data, unsigned mode);

// Writes all of `text` to `fd`, retrying interrupted and short writes;
// gives up silently on any other failure (for standard output and error).
void WriteAll(int fd, std::string_view text);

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
