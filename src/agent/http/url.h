// SPDX-License-Identifier: Apache-2.0
// URL parsing (one parser for the whole agent: request building and the
// check for unauthenticated answers) and path-segment escaping.
#pragma once

#include <string>
#include <string_view>

#include "errors/result.h"

namespace tavrik::base {

struct Url {
  std::string scheme;    // as written (not lower-cased)
  std::string user;      // user-info name, may be empty
  std::string password;  // user-info password, may be empty
  bool has_password = false;
  std::string host;      // without brackets for IPv6 literals
  std::string port;      // may be empty
  std::string path;      // as written, may be empty
  std::string query;     // without "?", may be empty
};

// Parses an absolute URL ("scheme://host[:port]/path?query") with libcurl's
// URL parser, the one that later carries out the request, so that what is
// checked here is what is sent. Any scheme that is syntactically valid is
// accepted (whether it is supported is the HTTP client's business); the
// authority must follow "scheme://" and name a host. Components are kept
// as written: no percent-decoding and no removal of "." or ".." segments.
// Error: `parse "<url>": <reason>`, the URL double-quoted with
// backslash escapes (Quote) and any password shown as "xxxxx".
Result<Url> ParseUrl(std::string_view text);

// The URL text with a password in its user-info replaced by "xxxxx"; text
// without a password (or that does not parse) is returned unchanged. Every
// other byte stays as it was.
std::string RedactUrl(std::string_view text);

// The URL as error messages show it: any password in its user-info replaced
// by "xxxxx" (whether or not the text parses), then double-quoted with
// backslash escapes (Quote).
std::string QuoteUrlForMessage(std::string_view text);

// Escapes one path segment: ASCII letters, digits and - _ . ~ $ & + : = @
// stay; every other byte becomes %XX (upper-case hex).
std::string EscapePathSegment(std::string_view segment);

}  // namespace tavrik::base
