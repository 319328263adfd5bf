// SPDX-License-Identifier: Apache-2.0
#include "devservice/exchange.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "protocol/api.h"
#include "text/hex.h"
#include "text/text.h"

namespace tavrik::devservice {
namespace {

// The value of one hexadecimal digit in either letter case, so 'F' and 'f' both give 15. The -1
// for other characters is what PercentDecode turns into an error.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> PercentDecode(std::string_view segment) {
  std::string decoded;
  decoded.reserve(segment.size());
  for (size_t at = 0; at < segment.size(); ++at) {
    if (segment[at] != '%') {
      decoded.push_back(segment[at]);
      continue;
    }
    // Both digits must lie inside the segment: for "%4" at the end, at + 2 equals the size, so
    // both values become -1 and the segment is refused without reading past it.
    int high = at + 2 < segment.size() ? HexValue(segment[at + 1]) : -1;
    int low = at + 2 < segment.size() ? HexValue(segment[at + 2]) : -1;
    if (high < 0 || low < 0) {
      return base::Error::New("bad escape in path segment " + base::Quote(segment));
    }
    // "%2F" gives 2 * 16 + 15 = 47, which is '/'. Skipping two here and one in the loop header
    // moves past the whole escape, so decoded text is not decoded a second time.
    decoded.push_back(static_cast<char>(high * 16 + low));
    at += 2;
  }
  return decoded;
}

}  // namespace

std::optional<std::string> Request::Header(std::string_view name) const {
  std::string wanted = base::ToLower(name);
  for (const auto& [key, value] : headers) {
    if (base::ToLower(key) == wanted) return value;
  }
  return std::nullopt;
}

std::string_view Request::Path() const {
  std::string_view view = target;
  // Without a '?', find gives npos and substr returns the whole target. The view points into
  // `target`, so it must not outlive the request or a change to that string.
  return view.substr(0, view.find('?'));
}

std::string_view Request::Query() const {
  std::string_view view = target;
  size_t mark = view.find('?');
  return mark == std::string_view::npos ? std::string_view() : view.substr(mark + 1);
}

Reply JsonReply(int status, const base::Json& body) {
  Reply reply;
  reply.status = status;
  reply.body = base::DumpJson(body);
  return reply;
}

Reply ErrorReply(int status, std::string_view reason, std::string_view error) {
  return JsonReply(status, attest::ToJson(attest::ErrorResponse{.error = std::string(error),
                                                                .reason = std::string(reason)}));
}

base::Result<std::vector<std::string>> SplitPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with('/')) return base::Error::New("path does not start with \"/\"");
  std::vector<std::string> segments;
  path.remove_prefix(1);
  // Splitting comes before decoding, so an escaped slash cannot create a segment. Empty segments
  // are kept: "/" gives {""} and "/a/" gives {"a", ""}.
  while (true) {
    size_t slash = path.find('/');
    TAVRIK_ASSIGN_OR_RETURN(std::string segment, PercentDecode(path.substr(0, slash)));
    segments.push_back(std::move(segment));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

std::optional<std::string> QueryParameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t equals = pair.find('=');
    // The name is compared as written, with letter case and escapes untouched. A parameter without
    // "=" is still found and yields an empty string, which differs from the nullopt of an absent
    // one.
    if (pair.substr(0, equals) == name) {
      return std::string(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  // RAND_bytes returns 1 only on success; any other result ends the process before the zero-filled
  // buffer could be used as an id or nonce. The hex text has twice as many characters as `bytes`.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    std::fprintf(stderr, "devservice: the secure random source failed\n");
    std::abort();
  }
  return base::HexEncode(raw);
}

}  // namespace tavrik::devservice
