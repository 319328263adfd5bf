// Small file-system helpers with errors as values.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace tavrik::base {

// Reads a whole file. Errors: "open <path>: <reason>", "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);
// The same, into a buffer that wipes itself.
Result<SecretBytes> ReadSecretFile(const std::string& path);

// Opens `path` for writing with truncation (creating it with `mode` when
// missing), writes all of `data` and closes it. Errors: "open|write|close
// <path>: <reason>".
Error WriteFile(const std::string& path, std::string_view data, unsigned mode);

// Writes all of `text` to `fd`, retrying interrupted and short writes;
// gives up silently on any other failure (for standard output and error).
void WriteAll(int fd, std::string_view text);

// Joins two path parts with "/" and cleans the result lexically (no doubled
// or trailing separators, "." and ".." elements resolved as far as the
// path allows), as path joining customarily does.
std::string JoinPath(std::string_view a, std::string_view b);
std::string CleanPath(std::string_view path);
// The directory part of a path ("." when it has none).
std::string DirName(std::string_view path);

}  // namespace tavrik::base
