// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/client.h"

#include <fmt/format.h>

#include <limits>

#include "crypto/certs.h"
#include "env/fs.h"
#include "http/url.h"
#include "text/text.h"

namespace tavrik::agent {
namespace {

// A system-wide CA bundle is a few hundred KiB.
constexpr size_t kMaxCAFile = 16 << 20;

}  // namespace

// The carried rep goes in as the cause beside its message, so the original error stays attached
// behind the new class.
base::Error Terminal(const base::Error& carried) {
  return base::Error::FromRep(std::make_shared<TerminalError>(carried.message(), carried.shared_rep()));
}

base::Error RetryAfter(const base::Error& carried, base::Duration after) {
  return base::Error::FromRep(std::make_shared<RetryAfterError>(carried.message(), carried.shared_rep(), after));
}

// Built on the first call; every caller gets a reference to the same object, so it must not be
// treated as a per-request error.
const base::Error& ErrRenewalEnded() {
  static const base::Error ended = base::Error::New("renewal period ended");
  return ended;
}

base::Result<std::shared_ptr<base::HttpClient>> NewHttpClient(base::Env& env, base::Duration timeout,
                                                              const std::string& ca_file) {
  base::HttpClientOptions options{.timeout = timeout, .pinned_ca_pem = std::nullopt};
  if (!ca_file.empty()) {
    // A symlink to the bundle is accepted, but what is read must be a regular file within 16 MiB.
    auto bundle = env.ReadFile(ca_file, {.limit = kMaxCAFile, .links = base::Links::kFollow, .regular_only = true});
    if (!bundle.ok()) return base::Error::Prefix("--ca-file", bundle.error());
    auto pool = base::FilterPemCertificates(*bundle);
    if (!pool.ok()) return base::Error::Prefix("--ca-file", pool.error());
    options.pinned_ca_pem = std::move(*pool);
  }
  return std::make_shared<base::HttpClient>(std::move(options));
}

base::Duration ParseRetryAfter(std::optional<std::string> value) {
  if (!value || value->empty()) return base::Duration::zero();
  std::string_view text = *value;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return base::Duration::zero();
  // The largest whole number of seconds whose count in nanoseconds still fits an int64_t:
  // 9223372036.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  int64_t seconds = 0;
  bool saturated = false;
  // The scan goes on after saturation, so that a later character can still spoil the value: twenty
  // nines give the maximum, but twenty nines and an "x" give zero.
  for (char c : text) {
    if (c < '0' || c > '9') return base::Duration::zero();
    // Tests before multiplying, so `seconds` cannot overflow. At 922337203, a next digit 6
    // compares with 9223372030 / 10 = 922337203 and is taken, giving exactly kMaxSeconds; a 7
    // compares with 922337202 and saturates.
    if (seconds > (kMaxSeconds - (c - '0')) / 10) {
      saturated = true;
    } else if (!saturated) {
      seconds = seconds * 10 + (c - '0');
    }
  }
  if (saturated) return negative ? base::kMinDuration : base::kMaxDuration;
  // A minus sign survives into the result, so "-5" gives minus five seconds and callers must
  // expect a negative wait.
  base::Duration after = seconds * base::kSecond;
  return negative ? -after : after;
}

base::Result<base::HttpResponse> SendRequest(const base::Context& ctx, base::HttpClient& client,
                                             const base::HttpRequest& request) {
  auto sent = client.Do(ctx, request);
  // Only the build failure changes class; every other result, good or bad, is passed on as it
  // came.
  if (!sent.ok() && sent.error().As<base::RequestBuildError>() != nullptr) return Terminal(sent.error());
  return sent;
}

base::Error DoJson(const base::Context& ctx, base::HttpClient& client, std::string_view method, std::string_view url,
                   const std::optional<base::Json>& value,
                   const std::function<base::Error(const base::Json&)>& decode) {
  base::HttpRequest request{.method = std::string(method), .url = std::string(url), .headers = {}, .body = {}};
  if (value) {
    request.body = base::DumpJson(*value);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  TAVRIK_ASSIGN_OR_RETURN(const base::HttpResponse response, SendRequest(ctx, client, request));
  // No other 2xx status counts as success: a 204 would be reported as an error below. `decode`
  // runs only on a body that parsed, and a parse failure gets the same prefix as a decode failure.
  if (response.status == 200) {
    auto parsed = base::ParseJson(response.body);
    base::Error decoded = parsed.ok() ? decode(*parsed) : parsed.error();
    if (!decoded.ok()) return base::Error::Prefix("attest service response", decoded);
    return base::Error();
  }
  attest::ErrorResponse body = attest::ErrorResponseFromBody(response.body);
  base::Error message = base::Error::New(fmt::format("attest service: {} {}: status {} reason={}: {}", method,
                                                     base::RedactUrl(url), response.status,
                                                     base::Quote(body.reason), body.error));
  switch (response.status) {
    case 400:
    case 404:
      return Terminal(message);
    case 410:
      // ErrRenewalEnded() is the wrapped cause as well as the start of the text, so a caller need
      // not compare strings.
      return base::Error::Wrap(ErrRenewalEnded().message() + ": " + message.message(), ErrRenewalEnded());
    case 429:
      // A missing or unreadable header becomes a wait of zero, still as RetryAfterError.
      return RetryAfter(message, ParseRetryAfter(response.Header("Retry-After")));
    default:
      return message;
  }
}

}  // namespace tavrik::agent
