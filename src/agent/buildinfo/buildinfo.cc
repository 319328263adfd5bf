// SPDX-License-Identifier: Apache-2.0
#include "buildinfo/buildinfo.h"

#include <algorithm>

#include "text/text.h"

namespace tavrik::buildinfo {

// Merges the stamps passed in with the settings recorded at build time, and renders the result as
// a short version text. The overload without metadata reads the executable's own and hands it on;
// the other does all the merging. Info::String then joins the version with a shortened commit.
Info New(std::string_view name, std::string_view version, std::string_view commit, std::string_view date) {
  return New(name, version, commit, date, ReadBuildMetadata());
}

Info New(std::string_view name, std::string_view version, std::string_view commit, std::string_view date,
         const std::optional<BuildMetadata>& metadata) {
  Info info{
      .name = std::string(name),
      .version = std::string(version),
      .commit = std::string(commit),
      .date = std::string(date),
      .toolchain_version = kToolchainVersion,
      .platform = "linux/amd64",
      .tags = {},
  };
  if (info.version.empty()) info.version = "dev";
  if (!metadata) return info;

  bool modified = false;
  for (const auto& [key, value] : *metadata) {
    if (key == "-tags") {
      std::string_view rest = value;
      for (;;) {
        size_t comma = rest.find(',');
        // Without a comma, substr takes all that is left and the loop ends after it. "b, a,,"
        // yields "b", "a" and two empty pieces that are dropped; the sort below gives a, b.
        std::string_view piece = base::TrimSpace(rest.substr(0, comma));
        if (!piece.empty()) info.tags.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (key == "vcs.time") {
      if (info.date.empty()) info.date = value;
    } else if (key == "vcs.revision") {
      if (info.commit.empty()) info.commit = value;
    } else if (key == "vcs.modified") {
      modified = value == "true";
    }
  }
  // `commit` is the parameter, so only a revision taken from the metadata is marked, never a
  // stamp. Waiting until after the loop makes the order of the settings irrelevant.
  if (modified && commit.empty() && !info.commit.empty()) info.commit += "-dirty";
  std::sort(info.tags.begin(), info.tags.end());
  return info;
}

std::string Info::String() const {
  if (commit.empty()) return version;
  return version + " (" + ShortCommit(commit) + ")";
}

std::string ShortCommit(std::string_view commit) {
  // "abc1234-dirty" has 13 bytes but a dash among the first 12, so it stays whole; a plain
  // 40-digit revision is cut to 12.
  if (commit.size() > 12 && commit.substr(0, 12).find('-') == std::string_view::npos) {
    return std::string(commit.substr(0, 12));
  }
  return std::string(commit);
}

}  // namespace tavrik::buildinfo
