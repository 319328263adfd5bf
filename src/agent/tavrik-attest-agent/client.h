// SPDX-License-Identifier: Apache-2.0
// The attest service client: HTTP client construction, the error classes
// that tell a caller what to do after a failed exchange, the service's
// error body, and DoJson, one classified JSON exchange.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context/context.h"
#include "errors/result.h"
#include "http/http.h"
#include "json/json.h"
#include "protocol/api.h"
#include "tavrik-attest-agent/config.h"

namespace tavrik::agent {

// Do not retry: the same request would fail again. Its text is the carried
// error's text.
class TerminalError : public base::ErrorRep {
 public:
  using base::ErrorRep::ErrorRep;
};

// Retry, but not before `after`. Its text is the carried error's text.
class RetryAfterError : public base::ErrorRep {
 public:
  RetryAfterError(std::string message, std::shared_ptr<const base::ErrorRep> cause, base::Duration after)
      : base::ErrorRep(std::move(message), std::move(cause)), after_(after) {}
  base::Duration after() const { return after_; }

 private:
  base::Duration after_;
};

base::Error Terminal(const base::Error& carried);
base::Error RetryAfter(const base::Error& carried, base::Duration after);
// "renewal period ended": the service has closed the renewal period.
const base::Error& ErrRenewalEnded();

// A client with the given overall time-out that never follows redirects.
// With `ca_file` (--ca-file) set, trusts exactly the certificates of that PEM bundle (TLS
// 1.2 at least, no proxy). Errors: "--ca-file: <cause>", "--ca-file: no PEM
// certificates".
// The bundle is read through `env`.
base::Result<std::shared_ptr<base::HttpClient>> NewHttpClient(base::Env& env, base::Duration timeout,
                                                              const std::string& ca_file);

// The integer number of seconds of a "Retry-After" value ("+"/"-" and
// digits only; saturating); zero for anything else.
base::Duration ParseRetryAfter(std::optional<std::string> value);

// Sends one request. A request that cannot be built (its URL does not
// parse) fails with TerminalError; no answer or a failed body read is an
// unclassified error.
base::Result<base::HttpResponse> SendRequest(const base::Context& ctx, base::HttpClient& client,
                                             const base::HttpRequest& request);

// One JSON request and answer, classified:
//   request cannot be built -> TerminalError; no answer or body read failure
//   -> unclassified; 200 that does not decode -> "attest service response:
//   <cause>"; 400/404 -> TerminalError(M); 410 -> "renewal period ended: M";
//   429 -> RetryAfterError(M, Retry-After); any other status -> M, where
// M = "attest service: <method> <url>: status <n> reason=<q>: <error>".
// `decode` fills the caller's record from the 200 body.
base::Error DoJson(const base::Context& ctx, base::HttpClient& client, std::string_view method, std::string_view url,
                   const std::optional<base::Json>& value, const std::function<base::Error(const base::Json&)>& decode);

}  // namespace tavrik::agent
