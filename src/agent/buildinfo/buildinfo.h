// SPDX-License-Identifier: Apache-2.0
// Describes the running executable: name, version, source revision, build
// date, toolchain, platform and build tags. Stamps that are set always win;
// the build metadata only fills what they leave empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buildinfo/metadata.h"

namespace tavrik::buildinfo {

struct Info {
  std::string name;
  std::string version;
  std::string commit;
  std::string date;
  std::string toolchain_version;
  std::string platform;
  std::vector<std::string> tags;

  // "Version" alone when Commit is empty, else "Version (ShortCommit)".
  std::string String() const;
};

// Builds the Info from the stamps and the executable's own metadata.
Info New(std::string_view name, std::string_view version, std::string_view commit, std::string_view date);
// The same with the metadata given explicitly (std::nullopt: missing).
Info New(std::string_view name, std::string_view version, std::string_view commit, std::string_view date,
         const std::optional<BuildMetadata>& metadata);

// The first 12 bytes of a commit longer than 12 bytes whose first 12 bytes
// hold no "-"; otherwise the commit unchanged.
std::string ShortCommit(std::string_view commit);

}  // namespace tavrik::buildinfo
