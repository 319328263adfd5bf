// SPDX-License-Identifier: Apache-2.0
// The identity broker's bootstrap client: a warm-pool agent long-polls the
// broker with its service-account token until it is adopted, pausing while
// the broker answers 425 and backing off on server trouble.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context/context.h"
#include "errors/result.h"
#include "http/http.h"
#include "time/time.h"

namespace tavrik::identity {

// The session description of a 200 answer.
struct BootstrapResponse {
  std::string namespace_name;
  std::string session;
  std::string agent;
  bool attested = false;
  std::string token;
  base::Time expires_at;
  std::string spiffe_id;
  std::string jti;
  std::map<std::string, std::string> environment;
};

// Every answer other than 200, and transport or read failures (503,
// "unavailable"). Text: "bootstrap: HTTP <Status> <Code>: <Message>".
class BootstrapError : public base::ErrorRep {
 public:
  BootstrapError(int64_t http_status, std::string error_code, std::string error_message);
  int64_t status;
  std::string code;
  std::string message;
  // True for every status of 500 or more except 501.
  bool Retryable() const { return status >= 500 && status != 501; }
};

// The session description of a 200 answer's body.
base::Result<BootstrapResponse> DecodeBootstrapResponse(std::string_view body);

// The BootstrapError for an answer with `status` other than 200: the
// body's "error" and "error_description" fill its code and message when
// they decode; the status always stands.
base::Error DecodeBootstrapError(int64_t status, std::string_view body);

struct BootstrapClient {
  std::string url;  // the broker's bootstrap endpoint
  std::string directory;  // holds "sa-token"; empty: /var/run/tavrik/bootstrap
  std::shared_ptr<base::HttpClient> http;  // absent: a 35 s client per request
  base::Duration poll{0};                  // not positive: 50 ms

  std::string dir() const;
  // One long poll asking the broker to hold it up to `wait_seconds`.
  base::Result<BootstrapResponse> call(const base::Context& ctx, int wait_seconds) const;
  // Polls until the broker answers 200 (the response), a final error, or
  // the context is cancelled (its error).
  base::Result<BootstrapResponse> Wait(const base::Context& ctx) const;
};

// A client from TAVRIK_BOOTSTRAP_URL and TAVRIK_BOOTSTRAP_DIR; none when
// the URL is unset or empty.
std::optional<BootstrapClient> BootstrapClientFromEnv();

}  // namespace tavrik::identity
