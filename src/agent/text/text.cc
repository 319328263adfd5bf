// SPDX-License-Identifier: Apache-2.0
#include "text/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "text/hex.h"
#include "text/utf8.h"

namespace tavrik::base {
namespace {

// Whether a code point is shown as itself by Quote. This approximates the
// Unicode "graphic" test (letters, marks, numbers, punctuation, symbols and
// U+0020) by excluding a fixed list: controls, separators other than U+0020,
// format characters, private use areas and noncharacters. Unassigned code
// points are not tracked and count as printable.
bool IsPrintable(char32_t rune) {
  if (rune < 0x20) return false;
  if (rune < 0x7f) return true;
  if (rune <= 0x9f) return false;  // DEL and the C1 controls
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kNotPrintable[] = {
      {0x00a0, 0x00a0},    // no-break space
      {0x00ad, 0x00ad},    // soft hyphen
      {0x0600, 0x0605},    // Arabic number signs
      {0x061c, 0x061c},    // Arabic letter mark
      {0x06dd, 0x06dd},    // Arabic end of ayah
      {0x070f, 0x070f},    // Syriac abbreviation mark
      {0x08e2, 0x08e2},    // Arabic disputed end of ayah
      {0x1680, 0x1680},    // Ogham space mark
      {0x180e, 0x180e},    // Mongolian vowel separator
      {0x2000, 0x200f},    // spaces, zero-width characters, direction marks
      {0x2028, 0x202f},    // line and paragraph separators, embeddings, narrow space
      {0x205f, 0x206f},    // medium space, invisible operators, isolates
      {0x3000, 0x3000},    // ideographic space
      {0xd800, 0xf8ff},    // surrogates and the private use area
      {0xfdd0, 0xfdef},    // noncharacters
      {0xfeff, 0xfeff},    // byte order mark
      {0xfff9, 0xfffb},    // interlinear annotation
      {0x110bd, 0x110bd},  // Kaithi number sign
      {0x110cd, 0x110cd},  // Kaithi number sign above
      {0x13430, 0x1343f},  // Egyptian hieroglyph format controls
      {0x1bca0, 0x1bca3},  // shorthand format controls
      {0x1d173, 0x1d17a},  // musical symbol format controls
      {0xe0000, 0xe007f},  // language tags
      {0xf0000, 0x10ffff}, // supplementary private use areas
  };
  if ((rune & 0xfffe) == 0xfffe) return false;  // U+xxFFFE and U+xxFFFF
  for (const Range& range : kNotPrintable) {
    if (rune >= range.first && rune <= range.last) return false;
  }
  return true;
}

Error FloatSyntaxError(std::string_view text) {
  return Error::Wrap("not a decimal number: " + Quote(text), ErrParseSyntax());
}

bool EqualsIgnoringCase(std::string_view text, std::string_view lower_word) {
  return text.size() == lower_word.size() && ToLower(text) == lower_word;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const Error& ErrParseSyntax() {
  static const Error error = Error::New("invalid syntax");
  return error;
}

const Error& ErrParseRange() {
  static const Error error = Error::New("value out of range");
  return error;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const DecodedRune decoded = DecodeRune(text);
    const char32_t rune = decoded.rune;
    const size_t width = decoded.size;
    if (!decoded.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
    } else if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (IsPrintable(rune)) {
      out.append(text.substr(0, width));
    } else {
      switch (rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (rune < 0x20 || rune == 0x7f) {
            out += "\\x";
            AppendHex(out, rune, 2);
          } else if (rune < 0x10000) {
            out += "\\u";
            AppendHex(out, rune, 4);
          } else {
            out += "\\U";
            AppendHex(out, rune, 8);
          }
      }
    }
    text.remove_prefix(width);
  }
  out += '"';
  return out;
}

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";

  // The shortest round-trip digits and the decimal exponent of the first,
  // from {fmt}'s shortest form ("ddd.ddd", "0.000ddd" or "d.ddde±XX").
  // (std::to_chars would do as well, but its floating-point code binds the
  // executable to libm.)
  char buffer[64];
  const auto written = fmt::format_to_n(buffer, sizeof buffer, "{}", std::fabs(value));
  const std::string_view shortest(buffer, std::min(written.size, sizeof buffer));
  const size_t e = std::min(shortest.find('e'), shortest.size());
  const std::string_view mantissa = shortest.substr(0, e);
  int exponent = 0;
  if (e < shortest.size()) {
    const size_t first = e + 1 + (shortest[e + 1] == '+' ? 1 : 0);
    std::from_chars(shortest.data() + first, shortest.data() + shortest.size(), exponent);
  }
  exponent += static_cast<int>(std::min(mantissa.find('.'), mantissa.size())) - 1;
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  const size_t leading_zeros = std::min(digits.find_first_not_of('0'), digits.size() - 1);
  digits.erase(0, leading_zeros);
  exponent -= static_cast<int>(leading_zeros);
  digits.erase(std::max<size_t>(digits.find_last_not_of('0') + 1, 1));
  const int count = static_cast<int>(digits.size());

  std::string out = std::signbit(value) ? "-" : "";
  // Exponent form for decimal exponents below -4 and from 21 up.
  if (exponent < -4 || exponent >= 21) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
  }
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

std::optional<DecimalDouble> ReadDecimalDouble(std::string_view digits) {
  // strtod, not std::from_chars: libstdc++'s floating-point from_chars binds
  // the executable to libm (for fesetround), and glibc's strtod is correctly
  // rounded too. It reads the C locale's decimal point: the agent never calls
  // setlocale. It also takes forms outside the checked grammar (blanks,
  // hexadecimal, inf, nan), which the caller has refused before.
  const std::string copy(digits);  // NUL-terminated, and ends where `digits` does
  char* end = nullptr;
  const int saved_errno = errno;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  // ERANGE also marks a subnormal result, which is in range.
  const bool out_of_range = errno == ERANGE && (value == 0 || std::isinf(value));
  errno = saved_errno;
  if (digits.empty() || end != copy.c_str() + copy.size()) return std::nullopt;
  return DecimalDouble{value, out_of_range};
}

Result<double> ParseFloat(std::string_view text) {
  // The words: NaN without a sign; Inf and Infinity with an optional one.
  {
    std::string_view word = text;
    bool negative = false;
    const bool has_sign = !word.empty() && (word[0] == '+' || word[0] == '-');
    if (has_sign) {
      negative = word[0] == '-';
      word.remove_prefix(1);
    }
    if (EqualsIgnoringCase(word, "inf") || EqualsIgnoringCase(word, "infinity")) {
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (!has_sign && EqualsIgnoringCase(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
  }

  // [+-] digits [. digits] [(e|E) [+-] digits], with at least one mantissa
  // digit.
  size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) ++i;
  int64_t digit_count = 0;
  bool seen_point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !seen_point) {
      seen_point = true;
    } else if (IsDigit(c)) {
      ++digit_count;
    } else {
      break;
    }
  }
  if (digit_count == 0) return FloatSyntaxError(text);
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == text.size() || !IsDigit(text[i])) return FloatSyntaxError(text);
    while (i < text.size() && IsDigit(text[i])) ++i;
  }
  if (i != text.size()) return FloatSyntaxError(text);

  const std::optional<DecimalDouble> read = ReadDecimalDouble(text);
  if (!read) return FloatSyntaxError(text);
  // Underflow reads as a signed zero; overflow is an error.
  if (read->out_of_range && std::isinf(read->value)) {
    return Error::Wrap("number out of range: " + Quote(text), ErrParseRange());
  }
  return read->value;
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune decoded = DecodeRune(text);
    if (!decoded.valid) return false;
    text.remove_prefix(decoded.size);
  }
  return true;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpace);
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
