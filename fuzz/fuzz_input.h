// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the fuzz targets: splitting one input into the parts a
// target needs, and the check that reports a broken property.
//
// Each target defines LLVMFuzzerTestOneInput. The fuzz build links it with
// libFuzzer; the test build links it with replay_main.cc, which runs the
// committed seeds and regression inputs through the same function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace tavrik::fuzz {

// Reads an input front to back; every read past the end yields empty parts.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }

  // One byte, or 0 at the end.
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    auto value = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
  }

  // Eight bytes as a little-endian integer (missing bytes count as 0).
  uint64_t Word() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= uint64_t{Byte()} << (8 * i);
    return value;
  }

  // Up to `n` bytes.
  std::string_view Bytes(size_t n) {
    std::string_view part = rest_.substr(0, n);
    rest_.remove_prefix(part.size());
    return part;
  }

  // The bytes up to the next NUL (which is consumed), or all that is left.
  std::string_view Field() {
    size_t end = rest_.find('\0');
    std::string_view part = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return part;
  }

  std::string_view Rest() { return Bytes(rest_.size()); }

 private:
  std::string_view rest_;
};

// Aborts with a message when a property does not hold, so that libFuzzer
// records the input and the replay fails.
[[noreturn]] inline void PropertyFailed(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, condition);
  std::abort();
}

}  // namespace tavrik::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::tavrik::fuzz::PropertyFailed(__FILE__, __LINE__, #condition))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
