// SPDX-License-Identifier: Apache-2.0
#include "identity/bootstrap.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "crypto/secret.h"
#include "env/fs.h"
#include "json/json.h"
#include "text/text.h"
#include "time/backoff.h"

namespace tavrik::identity {
namespace {

constexpr char kDefaultDir[] = "/var/run/tavrik/bootstrap";
constexpr base::Duration kClientTimeout = 35 * base::kSecond;
constexpr base::Duration kDefaultPoll = 50 * base::kMillisecond;
constexpr base::Duration kMaxBackoff = 2 * base::kSecond;
constexpr int kLongPollSeconds = 20;
// Service-account tokens are a few KiB.
constexpr size_t kMaxServiceAccountToken = 64 << 10;

base::Error MakeBootstrapError(int64_t status, std::string code, std::string message) {
  return base::Error::FromRep(std::make_shared<BootstrapError>(status, std::move(code), std::move(message)));
}

}  // namespace

base::Result<BootstrapResponse> DecodeBootstrapResponse(std::string_view body) {
  TAVRIK_ASSIGN_OR_RETURN(base::Json json, base::ParseJson(body));
  // The parsed answer holds the session's token: wiped on every path.
  struct WipeOnReturn {
    base::Json& json;
    ~WipeOnReturn() { base::WipeJsonStrings(json); }
  } wipe_json{json};
  TAVRIK_ASSIGN_OR_RETURN(base::JsonReader reader, base::JsonReader::Read(json, "BootstrapResponse"));
  BootstrapResponse response;
  TAVRIK_ASSIGN_OR_RETURN(response.namespace_name, reader.String("namespace"));
  TAVRIK_ASSIGN_OR_RETURN(response.session, reader.String("session"));
  TAVRIK_ASSIGN_OR_RETURN(response.agent, reader.String("agent"));
  TAVRIK_ASSIGN_OR_RETURN(response.attested, reader.Bool("attested"));
  TAVRIK_ASSIGN_OR_RETURN(response.token, reader.String("token"));
  TAVRIK_ASSIGN_OR_RETURN(response.expires_at, reader.Instant("expiresAt"));
  TAVRIK_ASSIGN_OR_RETURN(response.spiffe_id, reader.String("spiffeId"));
  TAVRIK_ASSIGN_OR_RETURN(response.jti, reader.String("jti"));
  TAVRIK_ASSIGN_OR_RETURN(response.environment, reader.StringMap("env"));
  return response;
}

base::Error DecodeBootstrapError(int64_t status, std::string_view body) {
  // The HTTP status always stands; the body fills only the code and text.
  std::string code;
  std::string message;
  if (auto json = base::ParseJsonReplacingInvalidUtf8(body); json.ok()) {
    if (auto reader = base::JsonReader::Read(*json, "BootstrapError"); reader.ok()) {
      if (auto value = reader->String("error"); value.ok()) code = std::move(*value);
      if (auto value = reader->String("error_description"); value.ok()) message = std::move(*value);
    }
  }
  return MakeBootstrapError(status, std::move(code), std::move(message));
}

BootstrapError::BootstrapError(int64_t http_status, std::string error_code, std::string error_message)
    : base::ErrorRep(fmt::format("bootstrap: HTTP {} {}: {}", http_status, error_code, error_message), nullptr),
      status(http_status),
      code(std::move(error_code)),
      message(std::move(error_message)) {}

std::string BootstrapClient::dir() const { return directory.empty() ? kDefaultDir : directory; }

base::Result<BootstrapResponse> BootstrapClient::call(const base::Context& ctx, int wait_seconds) const {
  auto token = base::ReadSecretFileUpTo(base::JoinPath(dir(), "sa-token"), kMaxServiceAccountToken);
  if (!token.ok()) return base::Error::Prefix("bootstrap: service account token", token.error());

  base::HttpRequest request{.method = "POST",
                            .url = wait_seconds > 0 ? url + "?wait=" + std::to_string(wait_seconds) : url,
                            .headers = {},
                            .body = std::nullopt};
  // Built in place, in one allocation, so that the header value wiped
  // below is the only copy of the token outside its secret buffer.
  const std::string_view bearer = base::TrimSpace(token->view());
  std::string& authorization = request.headers.emplace_back("Authorization", std::string()).second;
  authorization.reserve(sizeof "Bearer " - 1 + bearer.size());
  authorization.append("Bearer ").append(bearer);

  std::shared_ptr<base::HttpClient> client = http;
  if (!client) client = std::make_shared<base::HttpClient>(base::HttpClientOptions{kClientTimeout, std::nullopt});
  auto sent = client->Do(ctx, request);
  base::Wipe(request.headers.back().second);
  if (!sent.ok()) {
    if (sent.error().As<base::RequestBuildError>() != nullptr) return sent.error();
    return MakeBootstrapError(503, "unavailable", sent.error().message());
  }
  // The answer carries the session's credentials: its bytes are wiped on
  // every path once decoded.
  struct WipeOnReturn {
    std::string& body;
    ~WipeOnReturn() { base::Wipe(body); }
  } wipe_body{sent->body};
  if (sent->status == 200) {
    auto response = DecodeBootstrapResponse(sent->body);
    if (!response.ok()) return base::Error::Prefix("bootstrap: decoding response", response.error());
    return response;
  }
  return DecodeBootstrapError(sent->status, sent->body);
}

base::Result<BootstrapResponse> BootstrapClient::Wait(const base::Context& ctx) const {
  const base::Duration pause = poll > base::Duration::zero() ? poll : kDefaultPoll;
  // Server trouble waits twice the pause at first, doubling up to the cap.
  base::Backoff backoff(std::min(base::MulSaturating(pause, 2), kMaxBackoff), kMaxBackoff);
  for (;;) {
    auto response = call(ctx, kLongPollSeconds);
    if (response.ok()) return response;
    const BootstrapError* failure = response.error().As<BootstrapError>();
    if (failure == nullptr) return response.error();
    base::Duration delay;
    if (failure->status == 425) {
      delay = pause;
    } else if (failure->Retryable()) {
      delay = backoff.Next();
    } else {
      return response.error();
    }
    if (!ctx.clock().SleepFor(ctx, delay)) return ctx.err();
  }
}

std::optional<BootstrapClient> BootstrapClientFromEnv() {
  const char* url = std::getenv("TAVRIK_BOOTSTRAP_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  const char* dir = std::getenv("TAVRIK_BOOTSTRAP_DIR");
  return BootstrapClient{.url = url, .directory = dir ? dir : "", .http = nullptr, .poll = base::Duration::zero()};
}

}  // namespace tavrik::identity
