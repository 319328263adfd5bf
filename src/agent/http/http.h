// SPDX-License-Identifier: Apache-2.0
// HTTP client on libcurl.
//
// One client per flow. Each exchange is bounded as a whole by the client's
// time-out, never follows redirects (a 3xx is the answer), sends the path
// exactly as built, reads at most 1 MiB of the body (the rest is not read)
// and is bound to the flow's Context: the transfer's curl_multi_poll also
// watches the context's wake descriptors, so a cancellation or a stop
// signal ends any stage of a transfer (connect, TLS handshake, waiting for
// headers, reading the body) at once.
//
// Without a pinned CA bundle the client uses the system trust store and
// the environment's proxy settings (ProxyFromEnvironment in http/proxy.h:
// HTTP_PROXY, HTTPS_PROXY, NO_PROXY and lower-case forms; lower case wins;
// loopback hosts are never proxied).
// With a pinned bundle the trusted roots are exactly its certificates
// (parsed once per client), and no proxy is used. TLS 1.2 is the minimum either way.
//
// The agent adds no header of its own: no User-Agent, no Accept-Encoding,
// and no Content-Type unless the caller sets one (libcurl's "Accept: */*"
// stays). A "POST" without a body is sent with "Content-Length: 0".
//
// A client keeps its connection between exchanges (HTTP keep-alive, one TLS
// session): a challenge and the renewal that follows it travel over one
// connection; a connection the server closed is opened again.
//
// Thread-safety: a client serves one request at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/context.h"
#include "errors/result.h"
#include "time/time.h"

namespace tavrik::base {

inline constexpr size_t kMaxResponseBody = 1 << 20;  // 1 MiB

struct HttpRequest {
  std::string method;  // "GET", "POST"
  std::string url;     // must parse (ParseUrl); checked by Do
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // absent: no body (and no Content-Type)
};

struct HttpResponse {
  int status = 0;
  // Header fields in arrival order, names as received.
  std::vector<std::pair<std::string, std::string>> headers;
  // At most kMaxResponseBody bytes.
  std::string body;
  // The first value of a header field, name compared without letter case.
  std::optional<std::string> Header(std::string_view name) const;
};

// The class of errors of requests that could not be built (the URL does
// not parse). Callers treat them as final.
class RequestBuildError : public ErrorRep {
 public:
  using ErrorRep::ErrorRep;
};

struct HttpClientOptions {
  // Bounds each exchange as a whole; zero or less means no bound.
  Duration timeout = 30 * kSecond;
  // PEM bytes of a pinned CA bundle (see FilterPemCertificates); absent for
  // the system defaults.
  std::optional<std::string> pinned_ca_pem;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the answer. Any status is an answer (a 3xx
  // included); a body beyond kMaxResponseBody is cut there without error.
  // Errors:
  //  - the URL does not parse or the method is not a valid token: an error
  //    of class RequestBuildError;
  //  - no answer (refused, DNS, TLS, time-out, cancellation, unsupported
  //    scheme, a header that cannot be sent) or a failure while reading the
  //    body: an unclassified error whose text names the method and the URL
  //    (password redacted), e.g.
  //    `Post "http://127.0.0.1:1/x": Couldn't connect to server (...)`.
  //    A cancelled exchange ends in `<Method> "<url>": context canceled`,
  //    whose chain holds ErrCanceled().
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request);

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Handles;
  HttpClientOptions options_;
  std::unique_ptr<Handles> handles_;  // made by the first exchange
};

}  // namespace tavrik::base
