// SPDX-License-Identifier: Apache-2.0
#include "hwreport/bytes.h"

#include <charconv>

#include "text/hex.h"

namespace tavrik::hwreport {

// Turns text into bytes or a number and refuses input it cannot read to the end, so a caller gets
// either the whole value or an error, never a prefix. Empty hex gives empty bytes, while an empty
// number is an error.
base::Result<std::string> ParseHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return base::Error::New("odd number of hex digits");
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = base::HexDigitValue(hex[i]), low = base::HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) return base::Error::New("not hexadecimal");
    // "a7" gives high 10 and low 7, so the byte is 10 << 4 | 7 = 167.
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

base::Result<uint64_t> ParseUnsigned(std::string_view text, uint64_t max) {
  std::string_view digits = text;
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
    base = 16;
  }
  uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // from_chars stops quietly at the first character that is no digit, so "12x" is caught only by
  // comparing end. A bare "0x" leaves no digits, and a value beyond 64 bits sets error.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return base::Error::New("\"" + std::string(text) + "\" is not a number");
  }
  if (value > max) return base::Error::New(std::string(text) + " is larger than " + std::to_string(max));
  return value;
}

}  // namespace tavrik::hwreport
