// SPDX-License-Identifier: Apache-2.0
#include "json/json.h"

#include "crypto/secret.h"
#include "text/hex.h"
#include "text/utf8.h"

namespace tavrik::base {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string DumpJson(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception&) {
    return "null";  // not reached with the replacing error handler
  }
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          AppendHex(out, c, 2);
      }
      ++i;
      continue;
    }
    const DecodedRune decoded = DecodeRune(text, i);
    if (!decoded.valid) {
      out += "\\ufffd";
    } else if (decoded.rune == 0x2028 || decoded.rune == 0x2029) {
      out += decoded.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, decoded.size));
    }
    i += decoded.size;
  }
  out += '"';
}

bool IsJsonNumber(std::string_view text) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

void WipeJsonStrings(Json& value) {
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* next = pending.back();
    pending.pop_back();
    if (next->is_string()) {
      Wipe(next->get_ref<std::string&>());
    } else if (next->is_structured()) {
      for (Json& element : *next) pending.push_back(&element);
    }
  }
}

}  // namespace tavrik::base
