// SPDX-License-Identifier: Apache-2.0
// A simulator killed without unmounting (SIGKILL, a crash) leaves its FUSE
// mount behind, dead: every access to the mountpoint fails with "transport
// endpoint is not connected", and a new mount there fails.
#pragma once

#include <string>

#include "errors/error.h"
#include "log/log.h"

namespace tavrik::tsmsim {

// The file system type and source name of the simulator's mounts, as
// /proc/self/mountinfo shows them.
inline constexpr std::string_view kMountType = "fuse.tsm";
inline constexpr std::string_view kMountSource = "tavrik-tsm-sim";

// Makes `mountpoint` usable again when a dead mount covers it: the dead
// mount of an earlier simulator is detached (logged as "stale mount
// removed"); a dead mount of anything else, or one that cannot be
// detached, is an error saying so and how to remove it. A mountpoint
// without a dead mount is left alone.
base::Error ClearStaleMount(const std::string& mountpoint, const base::Logger& log);

}  // namespace tavrik::tsmsim
