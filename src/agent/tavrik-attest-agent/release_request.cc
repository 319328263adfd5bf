// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/release_request.h"

#include <fmt/format.h>

#include "http/url.h"
#include "tavrik-attest-agent/client.h"
#include "tavrik-attest-agent/status.h"
#include "text/text.h"
#include "time/backoff.h"

namespace tavrik::agent {
namespace {

// Posts one attestation request and repeats it until there is an answer or no point in going on.
// PostWithRetry builds the URL and the JSON body once and hands the same bytes to PostOnce on each
// attempt. Whether to retry is decided by the error's class alone: TerminalError ends the loop,
// everything else goes through the back-off.
constexpr base::Duration kFirstBackoff = 500 * base::kMillisecond;
constexpr base::Duration kMaxBackoff = 8 * base::kSecond;
constexpr base::Duration kDefaultMaxWait = 60 * base::kSecond;

}  // namespace

// Tests for empty first, because back() on an empty view is undefined. A string of slashes alone
// ends up empty.
std::string TrimSlash(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

base::Result<attest::AttestResponse> PostOnce(const base::Context& ctx, base::HttpClient& client, const std::string& url,
                                      const std::string& body) {
  base::HttpRequest request{
      .method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}}, .body = body};
  TAVRIK_ASSIGN_OR_RETURN(const base::HttpResponse response, SendRequest(ctx, client, request));
  if (response.status == 200) {
    auto parsed = base::ParseJson(response.body);
    if (!parsed.ok()) return Terminal(base::Error::Prefix("attest service response", parsed.error()));
    auto decoded = attest::AttestResponseFromJson(*parsed);
    if (!decoded.ok()) return Terminal(base::Error::Prefix("attest service response", decoded.error()));
    return decoded;
  }
  attest::ErrorResponse error = attest::ErrorResponseFromBody(response.body);
  base::Error message = base::Error::New(
      fmt::format("attest service: status {} reason={}: {}", response.status, base::Quote(error.reason), error.error));
  // Left without the terminal class, so PostWithRetry tries again: a 503 or 429 is retried, while
  // a 404 falls through and ends the loop.
  if (response.status >= 500 || response.status == 429) return message;
  return Terminal(message);
}

base::Result<attest::AttestResponse> PostWithRetry(const base::Context& ctx, base::HttpClient& client, const Config& cfg,
                                           Runtime& runtime, const attest::AttestRequest& request) {
  const std::string url =
      TrimSlash(cfg.attest_url) + "/v1/releases/" + base::EscapePathSegment(cfg.release_id) + "/attest";
  const std::string body = base::DumpJson(attest::ToJson(request));

  base::Clock& clock = ctx.clock();
  const base::Duration max_wait = cfg.max_wait > base::Duration::zero() ? cfg.max_wait : kDefaultMaxWait;
  // Saturating, so that a huge max_wait cannot wrap round to a deadline already past.
  const base::MonoTime deadline = base::AddSaturating(clock.Monotonic(), max_wait);
  base::Backoff backoff(kFirstBackoff, kMaxBackoff);
  for (int attempt = 1;; ++attempt) {
    auto answer = PostOnce(ctx, client, url, body);
    if (answer.ok()) return answer;
    const base::Error& error = answer.error();
    if (error.As<TerminalError>() != nullptr) return error;
    const base::Duration delay = backoff.Next();
    // Tested before sleeping: 55 s into a 60 s limit, a delay of 8 s would end at 63 s, so the
    // loop gives up at once. The deadline bounds the waits, not a request in progress, and the
    // first attempt is made however small max_wait is.
    if (base::AddSaturating(clock.Monotonic(), delay) > deadline) {
      return base::Error::Wrap(fmt::format("giving up after {} attempts: {}", attempt, error.message()), error);
    }
    runtime.logger().Warn(
        "attest request failed, retrying",
        {base::Int("attempt", attempt), base::Str("backoff", base::FormatDuration(delay)), base::Err("err", error)});
    if (runtime.status) runtime.status->Retrying(Operation::kRelease, error, delay);
    if (!clock.SleepFor(ctx, delay)) return ctx.err();
  }
}

}  // namespace tavrik::agent
