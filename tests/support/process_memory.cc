// SPDX-License-Identifier: Apache-2.0
#include "support/process_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

namespace tavrik::testsupport {
namespace {

// Looks into another process through /proc: counts how often given byte strings occur in its
// memory, and polls until it sits in a given system call. Counting takes the list of readable
// mappings from the maps file, then copies each mapping out of the mem file and searches the copy.
// Nothing here stops the target, so its mappings can change between listing and reading; a region
// then simply yields fewer bytes.
struct Region {
  uint64_t start = 0;
  uint64_t end = 0;
};

// The readable regions of the process, but the kernel's own pages.
std::vector<Region> ReadableRegions(pid_t pid) {
  std::vector<Region> regions;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    Region region;
    char permissions[5] = {};
    if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s", &region.start, &region.end, permissions) != 3) {
      continue;
    }
    if (permissions[0] != 'r') continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    regions.push_back(region);
  }
  return regions;
}

size_t CountIn(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  size_t count = 0;
  // Moves on by one byte, not by the needle's length, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++count;
  return count;
}

}  // namespace

std::optional<std::vector<size_t>> CountInProcessMemory(pid_t pid, const std::vector<std::string>& needles,
                                                        size_t region_limit, size_t total_limit) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<size_t> counts(needles.size(), 0);
  size_t total = 0;
  std::string buffer;
  for (const Region& region : ReadableRegions(pid)) {
    const uint64_t size = region.end - region.start;
    // A region that would exceed the total is passed over whole, but smaller ones after it still
    // get their turn: with 90 of 100 bytes used, a region of 20 is skipped and one of 10 is read.
    if (size > region_limit || total + size > total_limit) continue;
    buffer.resize(size);
    size_t got = 0;
    while (got < size) {
      // Offsets in the mem file are the target's virtual addresses. A read may return less than
      // asked, hence the loop; a failure keeps what came before it.
      ssize_t n = ::pread(fd, buffer.data() + got, size - got, static_cast<off_t>(region.start + got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    total += got;
    // Only the first `got` bytes belong to this region; the rest of the buffer may be left from an
    // earlier one.
    std::string_view read(buffer.data(), got);
    for (size_t i = 0; i < needles.size(); ++i) counts[i] += CountIn(read, needles[i]);
  }
  ::close(fd);
  return counts;
}

bool WaitUntilBlockedIn(pid_t pid, long number, std::chrono::milliseconds limit) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Opened afresh in each round, so that every look gets the current state and not the stream's
    // old contents.
    std::ifstream file(path);
    long current = -1;
    // "running" when it is not in a system call; the number otherwise.
    if (file >> current && current == number) return true;
    // Checked after the look, so even a limit of zero looks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tavrik::testsupport
