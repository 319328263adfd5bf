// SPDX-License-Identifier: Apache-2.0
// What the build records inside the executable: three build stamps and the
// build metadata settings. The definitions are generated at build time by
// cmake/WriteBuildMetadata.cmake.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrik::buildinfo {

// Settings in the order the build recorded them: "vcs.revision",
// "vcs.time", "vcs.modified", "-tags".
using BuildMetadata = std::vector<std::pair<std::string, std::string>>;

extern const char* const kVersionStamp;      // "v0.1.0"
extern const char* const kCommitStamp;       // full revision, or empty
extern const char* const kDateStamp;         // RFC 3339 UTC, or empty
extern const char* const kToolchainVersion;  // compiler id and version

// The executable's build metadata; std::nullopt when it is missing.
std::optional<BuildMetadata> ReadBuildMetadata();

}  // namespace tavrik::buildinfo
