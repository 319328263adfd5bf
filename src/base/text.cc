/*
 * Trims and lower-cases ASCII by comparing bytes, independent of locale, so the bytes of
 * multi-byte UTF-8 characters pass through ToLower unchanged.
 */
#include "base/text.h"

namespace tavrik::base {

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpace);
  // The result views the caller's bytes and must not outlive them.
  return text.substr(first, last - first + 1);
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tavrik::base
