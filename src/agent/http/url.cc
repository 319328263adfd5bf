// SPDX-License-Identifier: Apache-2.0
#include "http/url.h"

#include <curl/curl.h>

#include <memory>

#include "http/curl_handles.h"
#include "text/hex.h"
#include "text/text.h"

namespace tavrik::base {
namespace {

bool IsSchemeStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSchemeChar(char c) {
  return IsSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of the scheme at the start of `text` when it is followed by
// ':', otherwise 0.
size_t SchemeLength(std::string_view text) {
  if (text.empty() || !IsSchemeStart(text[0])) return 0;
  size_t i = 1;
  while (i < text.size() && IsSchemeChar(text[i])) ++i;
  return (i < text.size() && text[i] == ':') ? i : 0;
}

// Where the password of the user-info lies in "scheme://user:password@host",
// or npos when there is none. The authority runs from "//" to the first
// "/", "?" or "#"; its user-info ends at its last "@".
struct PasswordSpan {
  size_t begin = std::string_view::npos;
  size_t end = std::string_view::npos;
};

PasswordSpan FindPassword(std::string_view text) {
  size_t scheme = SchemeLength(text);
  if (scheme == 0 || text.substr(scheme + 1, 2) != "//") return {};
  size_t authority_begin = scheme + 3;
  size_t authority_end = text.find_first_of("/?#", authority_begin);
  if (authority_end == std::string_view::npos) authority_end = text.size();
  std::string_view authority = text.substr(authority_begin, authority_end - authority_begin);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return {};
  return {authority_begin + colon + 1, authority_begin + at};
}

std::string RedactText(std::string_view text) {
  PasswordSpan span = FindPassword(text);
  if (span.begin == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, span.begin));
  out += "xxxxx";
  out += text.substr(span.end);
  return out;
}

Error ParseError(std::string_view text, std::string_view reason) {
  std::string message = "parse ";
  message += QuoteUrlForMessage(text);
  message += ": ";
  message += reason;
  return Error::New(std::move(message));
}

// One component from a parsed handle; empty when absent.
std::string Part(CURLU* handle, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  CurlStringPtr owned(raw);
  return std::string(raw);
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return ParseError(text, "invalid control character in URL");
  }
  size_t scheme_length = SchemeLength(text);
  if (scheme_length == 0) return ParseError(text, "missing protocol scheme");
  // libcurl also takes one or three slashes after the scheme; an absolute
  // URL has exactly "//" and then a non-empty authority.
  std::string_view after_scheme = text.substr(scheme_length + 1);
  if (after_scheme.substr(0, 2) != "//" || after_scheme.size() == 2 ||
      after_scheme.find_first_of("/?#", 2) == 2) {
    return ParseError(text, "missing host");
  }

  EnsureCurlInitialized();
  CurlUrlPtr handle(curl_url());
  if (handle == nullptr) return ParseError(text, "out of memory");
  std::string owned(text);
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(),
                                CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (code != CURLUE_OK) return ParseError(text, curl_url_strerror(code));

  Url url;
  url.scheme = std::string(text.substr(0, scheme_length));
  url.user = Part(handle.get(), CURLUPART_USER);
  char* password = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_PASSWORD, &password, 0) == CURLUE_OK && password != nullptr) {
    CurlStringPtr owned_password(password);
    url.has_password = true;
    url.password = password;
  }
  url.host = Part(handle.get(), CURLUPART_HOST);
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
  }
  if (url.host.empty()) return ParseError(text, "missing host");
  url.port = Part(handle.get(), CURLUPART_PORT);
  // libcurl reports "/" for an empty path; keep what was written.
  size_t authority_end = text.find_first_of("/?#", scheme_length + 3);
  if (authority_end != std::string_view::npos && text[authority_end] == '/') {
    url.path = Part(handle.get(), CURLUPART_PATH);
  }
  url.query = Part(handle.get(), CURLUPART_QUERY);
  return url;
}

std::string RedactUrl(std::string_view text) {
  Result<Url> url = ParseUrl(text);
  if (!url.ok() || !url->has_password) return std::string(text);
  return RedactText(text);
}

std::string QuoteUrlForMessage(std::string_view text) { return Quote(RedactText(text)); }

std::string EscapePathSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    unsigned char byte = static_cast<unsigned char>(c);
    bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
    switch (byte) {
      case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ':': case '=': case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out += c;
    } else {
      out += '%';
      AppendHex(out, byte, 2, HexCase::kUpper);
    }
  }
  return out;
}

}  // namespace tavrik::base
