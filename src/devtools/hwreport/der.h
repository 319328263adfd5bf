// SPDX-License-Identifier: Apache-2.0
// The few DER forms the vendors' certificate extensions use: writing
// INTEGER, OCTET STRING, ENUMERATED, IA5String, OBJECT IDENTIFIER and
// SEQUENCE, and reading them back one element at a time.
//
// Thread-safety: free functions and a reader without shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/result.h"

namespace tavrik::hwreport::der {

inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kObjectIdentifier = 0x06;
inline constexpr uint8_t kEnumerated = 0x0A;
inline constexpr uint8_t kIA5String = 0x16;
inline constexpr uint8_t kSequence = 0x30;

// An element: its tag, its length and `content`.
std::string Element(uint8_t tag, std::string_view content);
// A non-negative INTEGER or ENUMERATED with the fewest content bytes.
std::string Unsigned(uint8_t tag, uint64_t value);
// The OBJECT IDENTIFIER in dotted form. REQUIRES: `dotted` is a valid OID.
std::string ObjectIdentifier(std::string_view dotted);

// Reads the elements of a content string in order.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  // The content of the next element, which must have `tag`. Errors: another
  // tag, a length that runs past the bytes, a long form DER forbids.
  [[nodiscard]] base::Result<std::string_view> Next(uint8_t tag);
  // The next element as a non-negative INTEGER or ENUMERATED that fits 64 bits.
  [[nodiscard]] base::Result<uint64_t> NextUnsigned(uint8_t tag);
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace tavrik::hwreport::der
