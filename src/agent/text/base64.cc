// SPDX-License-Identifier: Apache-2.0
#include "text/base64.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrik::base {
namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeMap = std::array<int8_t, 256>;

constexpr DecodeMap MakeDecodeMap(std::string_view alphabet) {
  DecodeMap map{};
  for (auto& entry : map) entry = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) map[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return map;
}

constexpr DecodeMap kStandardMap = MakeDecodeMap(kStandardAlphabet);
constexpr DecodeMap kURLMap = MakeDecodeMap(kURLAlphabet);

std::string Encode(std::string_view bytes, std::string_view alphabet, bool padded) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[group >> 18 & 0x3f];
    out += alphabet[group >> 12 & 0x3f];
    out += alphabet[group >> 6 & 0x3f];
    out += alphabet[group & 0x3f];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t group = byte(i) << 16;
  if (rest == 2) group |= byte(i + 1) << 8;
  out += alphabet[group >> 18 & 0x3f];
  out += alphabet[group >> 12 & 0x3f];
  if (rest == 2) out += alphabet[group >> 6 & 0x3f];
  if (padded) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

Error IllegalData(size_t offset) { return Error::New("illegal base64 data at input byte " + std::to_string(offset)); }

// The leading run of complete groups of four alphabet characters, decoded
// into `out` without a branch per character; returns how many characters
// it consumed. Padding, a bad character or a short tail is left to the
// quantum-by-quantum decoder, which reports it.
size_t DecodeWholeGroups(std::string_view text, const DecodeMap& map, std::string& out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t groups = text.size() / 4;
  out.resize(groups * 3);
  auto* write = reinterpret_cast<unsigned char*>(out.data());
  size_t group = 0;
  for (; group < groups; ++group, in += 4, write += 3) {
    const int32_t a = map[in[0]], b = map[in[1]], c = map[in[2]], d = map[in[3]];
    if ((a | b | c | d) < 0) break;
    const uint32_t bits = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                          static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
    write[0] = static_cast<unsigned char>(bits >> 16);
    write[1] = static_cast<unsigned char>(bits >> 8);
    write[2] = static_cast<unsigned char>(bits);
  }
  out.resize(group * 3);
  return group * 4;
}

// Decodes quantum by quantum. The reported offset is that of the offending
// character, the first padding character when the padding is wrong or its
// bits are not zero, the input length when a padded input stops short, and
// the start of anything after the padding.
Result<std::string> Decode(std::string_view text, const DecodeMap& map, bool padded) {
  std::string out;
  // Room for every byte up front: growing would leave the earlier bytes
  // behind in freed memory, and callers decode secrets here.
  out.reserve(text.size() / 4 * 3 + 2);
  const size_t length = text.size();
  size_t si = DecodeWholeGroups(text, map, out);
  for (;;) {
    uint8_t quantum[4] = {0, 0, 0, 0};
    size_t used = 4;
    bool last = false;
    size_t after_padding_error = SIZE_MAX;
    for (size_t j = 0; j < 4; ++j) {
      if (si == length) {
        if (j == 0) return out;
        if (j == 1 || padded) return IllegalData(si - j);
        used = j;
        last = true;
        break;
      }
      const auto in = static_cast<unsigned char>(text[si]);
      ++si;
      const int8_t value = map[in];
      if (value >= 0) {
        quantum[j] = static_cast<uint8_t>(value);
        continue;
      }
      if (!padded || in != '=') return IllegalData(si - 1);
      // Padding: "==" after two characters, "=" after three.
      if (j < 2) return IllegalData(si - 1);
      if (j == 2) {
        if (si == length) return IllegalData(length);
        if (text[si] != '=') return IllegalData(si - 1);
        ++si;
      }
      if (si < length) after_padding_error = si;
      used = j;
      last = true;
      break;
    }

    const uint32_t group = uint32_t{quantum[0]} << 18 | uint32_t{quantum[1]} << 12 | uint32_t{quantum[2]} << 6 | quantum[3];
    const char bytes[3] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8), static_cast<char>(group)};
    if (used == 3 && (group & 0xff) != 0) return IllegalData(si - 1);
    if (used == 2 && (group & 0xffff) != 0) return IllegalData(si - 2);
    if (after_padding_error != SIZE_MAX) return IllegalData(after_padding_error);
    out.append(bytes, used - 1);
    if (last) return out;
  }
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStandardAlphabet, true); }

Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStandardMap, true); }

std::string Base64UrlEncodeRaw(std::string_view bytes) { return Encode(bytes, kURLAlphabet, false); }

Result<std::string> Base64UrlDecodeRaw(std::string_view text) { return Decode(text, kURLMap, false); }

}  // namespace tavrik::base
