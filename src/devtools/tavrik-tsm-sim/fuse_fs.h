// SPDX-License-Identifier: Apache-2.0
// Serves a ReportTree as a FUSE file system: the root lists the entries,
// mkdir and rmdir at the root create and remove them, and each entry holds
// its attributes as files with the kernel's permission bits.
//
// As with configfs, a readable attribute is produced once per open file, at
// its first read, and later reads of the same open file continue in that
// content; a write stores what the open file holds so far.
#pragma once

#include <string>

#include "errors/error.h"
#include "log/log.h"
#include "tsmsim/report_tree.h"

namespace tavrik::tsmsim {

// Mounts `tree` at `mountpoint` and serves it in this thread until SIGINT,
// SIGTERM or SIGHUP arrives or the file system is unmounted from outside
// (fusermount3 -u); unmounts before returning. `on_mounted` runs once the
// mount is in place.
base::Error ServeFuse(ReportTree& tree, const std::string& mountpoint, const std::function<void()>& on_mounted);

}  // namespace tavrik::tsmsim
