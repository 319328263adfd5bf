// SPDX-License-Identifier: Apache-2.0
#include "text/hex.h"

namespace tavrik::base {

// Writes numbers and bytes as hexadecimal by shifting one digit at a time out of a 64-bit value,
// top digit first; HexEncode passes its bytes as unsigned, so 0xFF gives "ff" without sign
// extension.
void AppendHex(std::string& out, uint64_t value, int digits, HexCase letters) {
  const char* alphabet = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += alphabet[(value >> shift) & 0xF];
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char byte : bytes) AppendHex(out, byte, 2);
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tavrik::base
