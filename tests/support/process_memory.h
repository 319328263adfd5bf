// SPDX-License-Identifier: Apache-2.0
// Reads another process's memory as a debugger would, to look for secrets
// it should no longer hold.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tavrik::testsupport {

// How often each of `needles` occurs in the readable memory of process
// `pid` (its /proc/<pid>/maps and /proc/<pid>/mem), the process best
// stopped meanwhile. Regions larger than `region_limit` (sanitizer shadow
// and reserved address space) are skipped, and reading stops after
// `total_limit` bytes; a region that cannot be read is skipped. nullopt
// when the memory cannot be opened at all (no permission to trace `pid`).
std::optional<std::vector<size_t>> CountInProcessMemory(pid_t pid, const std::vector<std::string>& needles,
                                                        size_t region_limit = size_t{256} << 20,
                                                        size_t total_limit = size_t{2} << 30);

// Waits until process `pid` is blocked in the system call numbered `number`
// (its /proc/<pid>/syscall), for at most `limit`: true once it is.
bool WaitUntilBlockedIn(pid_t pid, long number, std::chrono::milliseconds limit);

}  // namespace tavrik::testsupport
