// SPDX-License-Identifier: Apache-2.0
#include "text/utf8.h"

namespace tavrik::base {

// Converts between UTF-8 bytes and code points, one at a time and without state. DecodeRune takes
// the length and the top bits from the lead byte and then folds in six bits per continuation byte;
// AppendRune does the reverse, choosing the length from the value. C2 B5 decodes to (0x02 << 6) |
// 0x35 = 0xB5, which encodes to the same bytes.
DecodedRune DecodeRune(std::string_view text, size_t at) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  constexpr DecodedRune kInvalid{kReplacementRune, 1, false};
  size_t size;
  char32_t rune;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    rune = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    rune = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    rune = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return kInvalid;
  }
  // Comes before the loop so that byte(k) stays inside the text; at < text.size() keeps the
  // subtraction from wrapping.
  if (text.size() - at < size) return kInvalid;
  for (size_t k = 1; k < size; ++k) {
    const unsigned char next = byte(k);
    // The second byte alone may have a narrowed range: ED A0 fails because high is 0x9F.
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return kInvalid;
    rune = (rune << 6) | (next & 0x3F);
  }
  return {rune, size, true};
}

void AppendRune(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

}  // namespace tavrik::base
