// SPDX-License-Identifier: Apache-2.0
// Hexadecimal text of bytes and numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrik::base {

enum class HexCase { kLower, kUpper };

// Appends the low `digits` hexadecimal digits of `value`, most significant
// first ("0a" for AppendHex(out, 10, 2)).
void AppendHex(std::string& out, uint64_t value, int digits, HexCase letters = HexCase::kLower);

// Two lower-case digits per byte.
std::string HexEncode(std::string_view bytes);

// The value of one hexadecimal digit (either case), or -1.
int HexDigitValue(char c);

}  // namespace tavrik::base
