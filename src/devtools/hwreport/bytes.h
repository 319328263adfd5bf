// SPDX-License-Identifier: Apache-2.0
// Little-endian fields of the hardware report layouts, read from and
// written into byte strings.
//
// REQUIRES: offset + the field's size <= bytes.size().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/result.h"

namespace tavrik::hwreport {

template <typename T>
T LoadLe(std::string_view bytes, size_t offset) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
  return value;
}

template <typename T>
void StoreLe(std::string& bytes, size_t offset, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

inline uint16_t LoadLe16(std::string_view bytes, size_t offset) { return LoadLe<uint16_t>(bytes, offset); }
inline uint32_t LoadLe32(std::string_view bytes, size_t offset) { return LoadLe<uint32_t>(bytes, offset); }
inline uint64_t LoadLe64(std::string_view bytes, size_t offset) { return LoadLe<uint64_t>(bytes, offset); }
inline void StoreLe16(std::string& bytes, size_t offset, uint16_t value) { StoreLe(bytes, offset, value); }
inline void StoreLe32(std::string& bytes, size_t offset, uint32_t value) { StoreLe(bytes, offset, value); }
inline void StoreLe64(std::string& bytes, size_t offset, uint64_t value) { StoreLe(bytes, offset, value); }

// `bytes` cut or padded with zeros to exactly `size` bytes.
inline std::string Fixed(std::string_view bytes, size_t size) {
  std::string fixed(bytes.substr(0, size));
  fixed.resize(size, '\0');
  return fixed;
}

// The bytes of `hex` (an even number of hex digits, either case).
[[nodiscard]] base::Result<std::string> ParseHex(std::string_view hex);

// An unsigned number in decimal or, after "0x", hexadecimal, at most `max`.
[[nodiscard]] base::Result<uint64_t> ParseUnsigned(std::string_view text, uint64_t max);

}  // namespace tavrik::hwreport
