// SPDX-License-Identifier: Apache-2.0
// URLs and proxy rules. Input: NUL-separated URL, http_proxy, https_proxy
// and no_proxy values (an empty value counts as unset).
//
// Properties: a URL with a password still parses once the password is
// redacted, and then shows "xxxxx"; an escaped path segment holds only the
// characters that stay and %XX escapes.

#include <string>

#include "fuzz_input.h"
#include "http/proxy.h"
#include "http/url.h"

namespace {

bool IsKeptInSegment(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos;
}

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrik::fuzz::FuzzInput input(data, size);
  const std::string text(input.Field());
  const std::string http_proxy(input.Field());
  const std::string https_proxy(input.Field());
  const std::string no_proxy(input.Field());

  (void)tavrik::base::QuoteUrlForMessage(text);
  const std::string redacted = tavrik::base::RedactUrl(text);

  if (auto url = tavrik::base::ParseUrl(text); url.ok()) {
    if (url->has_password) {
      auto shown = tavrik::base::ParseUrl(redacted);
      FUZZ_CHECK(shown.ok() && shown->password == "xxxxx");
    }
    auto lookup = [&](const char* name) -> const char* {
      const std::string_view variable = name;
      if (variable == "http_proxy") return http_proxy.c_str();
      if (variable == "https_proxy") return https_proxy.c_str();
      if (variable == "no_proxy") return no_proxy.c_str();
      return nullptr;
    };
    (void)tavrik::base::ProxyFromEnvironment(*url, lookup);
  }

  const std::string escaped = tavrik::base::EscapePathSegment(text);
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%') {
      FUZZ_CHECK(i + 2 < escaped.size() && IsUpperHex(escaped[i + 1]) && IsUpperHex(escaped[i + 2]));
      i += 2;
    } else {
      FUZZ_CHECK(IsKeptInSegment(escaped[i]));
    }
  }
  return 0;
}
