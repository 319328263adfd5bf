// SPDX-License-Identifier: Apache-2.0
#include "hwreport/der.h"

#include <charconv>
#include <vector>

namespace tavrik::hwreport::der {
namespace {

using base::Error;
using base::Result;

// `value` in base 128, most significant group first, the high bit set on
// every byte but the last.
std::string Base128(uint64_t value) {
  // The last group is made before the loop, so 0 still gives one byte. For 840 it is 0x48, and the
  // loop puts 0x86 (6 with the high bit set) in front.
  std::string bytes(1, static_cast<char>(value & 0x7f));
  for (value >>= 7; value != 0; value >>= 7) bytes.insert(bytes.begin(), static_cast<char>(0x80 | (value & 0x7f)));
  return bytes;
}

}  // namespace

std::string Element(uint8_t tag, std::string_view content) {
  std::string element(1, static_cast<char>(tag));
  size_t size = content.size();
  if (size < 0x80) {
    element += static_cast<char>(size);
  } else {
    std::string length;
    // The long form holds the length big-endian after a byte that counts its bytes: 300 becomes 82
    // 01 2C.
    for (; size != 0; size >>= 8) length.insert(length.begin(), static_cast<char>(size & 0xff));
    element += static_cast<char>(0x80 | length.size());
    element += length;
  }
  element += content;
  return element;
}

std::string Unsigned(uint8_t tag, uint64_t value) {
  std::string content;
  // The body runs at least once, so 0 is encoded as one zero byte and not as empty content.
  do {
    content.insert(content.begin(), static_cast<char>(value & 0xff));
    value >>= 8;
  } while (value != 0);
  // DER integers are signed, so a set top bit would read as negative: 128 is written 00 80.
  if (static_cast<uint8_t>(content.front()) & 0x80) content.insert(content.begin(), '\0');
  return Element(tag, content);
}

std::string ObjectIdentifier(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  while (!dotted.empty()) {
    uint64_t arc = 0;
    // Parsing stops at the dot, which is then skipped before the next arc.
    auto [end, error] = std::from_chars(dotted.data(), dotted.data() + dotted.size(), arc);
    arcs.push_back(arc);
    dotted.remove_prefix(static_cast<size_t>(end - dotted.data()));
    if (!dotted.empty()) dotted.remove_prefix(1);
  }
  // The first two arcs share one number, so 1.3 becomes 43 (0x2B). With fewer than two arcs, at()
  // throws.
  std::string content = Base128(arcs.at(0) * 40 + arcs.at(1));
  for (size_t i = 2; i < arcs.size(); ++i) content += Base128(arcs[i]);
  return Element(kObjectIdentifier, content);
}

Result<std::string_view> Reader::Next(uint8_t tag) {
  if (rest_.size() < 2) return Error::New("DER element too short");
  if (static_cast<uint8_t>(rest_[0]) != tag) {
    return Error::New("DER element has tag " + std::to_string(static_cast<uint8_t>(rest_[0])) + ", not " +
                      std::to_string(tag));
  }
  size_t length = static_cast<uint8_t>(rest_[1]), header = 2;
  if (length & 0x80) {
    size_t count = length & 0x7f;
    // A count of 0 is the indefinite length, which DER forbids. Capping the count at 4 also bounds
    // the loop below.
    if (count == 0 || count > 4 || rest_.size() < 2 + count) return Error::New("DER length malformed");
    length = 0;
    for (size_t i = 0; i < count; ++i) length = length << 8 | static_cast<uint8_t>(rest_[2 + i]);
    // 81 7F is refused because 127 fits the short form, and 82 00 80 because its first length byte
    // is a needless zero.
    if (length < 0x80 || (count > 1 && static_cast<uint8_t>(rest_[2]) == 0)) {
      return Error::New("DER length not in its shortest form");
    }
    header += count;
  }
  // header is at most rest_.size() by now, so the subtraction cannot wrap.
  if (length > rest_.size() - header) return Error::New("DER element runs past its container");
  std::string_view content = rest_.substr(header, length);
  // The reader advances only on success; after an error it still stands at the same element.
  rest_.remove_prefix(header + length);
  return content;
}

Result<uint64_t> Reader::NextUnsigned(uint8_t tag) {
  // Next has already moved the reader on, so a number rejected below is not read again by a later
  // call.
  TAVRIK_ASSIGN_OR_RETURN(std::string_view content, Next(tag));
  if (content.empty() || (static_cast<uint8_t>(content[0]) & 0x80)) return Error::New("DER number is not unsigned");
  if (content.size() > 1 && content[0] == 0 && !(static_cast<uint8_t>(content[1]) & 0x80)) {
    return Error::New("DER number not in its shortest form");
  }
  // A ninth byte is allowed only as the leading zero that keeps a value of 2^63 or more positive.
  if (content.size() > 9 || (content.size() == 9 && content[0] != 0)) return Error::New("DER number too large");
  uint64_t value = 0;
  for (char c : content) value = value << 8 | static_cast<uint8_t>(c);
  return value;
}

}  // namespace tavrik::hwreport::der
