// SPDX-License-Identifier: Apache-2.0
// The JSON parser behind ParseJson and ReadNumberTexts (json.h).
//
// It is written by hand rather than on nlohmann/json's SAX interface because
// that interface runs nlohmann's own lexer, which refuses what these rules
// accept: an escaped lone surrogate (read here as U+FFFD) and invalid UTF-8
// inside strings that ReadNumberTexts skips. Its errors also name neither the
// offending byte nor what was expected in its place ("invalid character 'x'
// in literal true (expecting 'r')").
#pragma once

#include <string_view>

#include "errors/result.h"
#include "json/json.h"

namespace tavrik::base {

struct JsonParseOptions {
  bool numbers_as_text = false;       // numbers become binary values holding their literal text
  bool replace_invalid_utf8 = false;  // otherwise invalid UTF-8 in a string is an error
  bool whole_text = false;            // otherwise bytes after the first value are not examined
};

// Parses the first JSON value of `text` by the rules ParseJson documents.
[[nodiscard]] Result<Json> ParseJsonValue(std::string_view text, JsonParseOptions options);

}  // namespace tavrik::base
