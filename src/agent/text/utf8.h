// SPDX-License-Identifier: Apache-2.0
// UTF-8 decoding and encoding of single code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrik::base {

// U+FFFD, written in place of bytes that are not valid UTF-8.
inline constexpr char32_t kReplacementRune = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementRune when not valid
  size_t size;    // bytes consumed; 1 for an invalid byte
  bool valid;
};

// Decodes the UTF-8 sequence that starts at text[at].
// REQUIRES: at < text.size().
// Overlong forms, surrogates, values above U+10FFFF and truncated sequences
// are invalid; an invalid sequence consumes one byte.
DecodedRune DecodeRune(std::string_view text, size_t at = 0);

// Appends the UTF-8 encoding of `rune` (at most U+10FFFF).
void AppendRune(std::string& out, char32_t rune);

}  // namespace tavrik::base
