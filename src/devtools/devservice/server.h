// SPDX-License-Identifier: Apache-2.0
// The HTTP(S) server that carries the development attest service, the
// identity broker and a small admin API, for the tests and the development
// executable.
//
// Routing uses the raw request target, never a decoded path: the broker's
// path (exact match), then "/admin/...", then everything else goes to the
// attest service, which splits and decodes the path segments itself, so
// that an id holding "/" (sent as %2F) stays one segment.
//
// Admin API (JSON; answers use the service's error body):
//   POST /admin/releases  {"id","nonce","renewalPeriodSeconds","renewalId"} -> {"id"}
//   POST /admin/adopt     {"namespace","session","agent","attested","token",
//                          "expiresAt","spiffeId","jti","env"}: members given
//                          replace the broker's default adoption, "env"
//                          entries are added to its env -> the adoption
//   POST /admin/faults    {"endpoint","kind","status","retryAfter","body",
//                          "delayMs","persistent","clear"}: queues a fault
//                          for "release", "challenge", "renewal" or
//                          "bootstrap" (kinds: "status", "drop",
//                          "dropMidBody", "oversized", "tamperSignature",
//                          "delay"); "persistent" applies it to every
//                          exchange, "clear" empties the queue
//                          -> {"endpoint","pending"}
//   GET  /admin/token-public-key -> the token-signing public key, PEM
//
// With a request log, every exchange appends one line to it, written whole:
//   <unix time, seconds with 6 decimals> <method> <target> <status> <handling time in µs>
// (status 0: the connection was closed without an answer). A fleet
// simulation counts the service's load from it.
//
// Each connection carries one exchange. Stop ends scripted delays and held
// broker polls at once (answered 503), then waits for the worker threads.
// SIGPIPE is blocked on the server's threads, so a client that goes away
// never kills the process.
//
// Thread-safety: Start and Stop from one thread; the accessors from any.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "context/context.h"
#include "devservice/attest_service.h"
#include "devservice/broker.h"
#include "env/env.h"
#include "env/unique_fd.h"
#include "errors/error.h"
#include "time/time.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tavrik::devservice {

class Collateral;

struct TlsCredentials {
  std::string certificate_pem;  // the server's certificate (chain), PEM
  std::string key_pem;          // its private key, PEM
};

struct DevServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  std::optional<TlsCredentials> tls;  // set: HTTPS
  std::string broker_path = "/v1/bootstrap";
  int threads = 32;  // concurrent exchanges (held polls each take one)
  std::string request_log;  // file the exchanges are appended to; empty: none
  // Served at the vendors' collateral paths (GET /sgx|tdx/certification/v4/...,
  // /vcek/v1/...) before anything else; null: none. Must outlive the server.
  const Collateral* collateral = nullptr;
};

class DevServer {
 public:
  // `service` and `broker` must outlive the server; `broker` may be null
  // (then the broker path goes to the service and /admin/adopt answers 404).
  // The server's threads run on `env` (it must outlive the server too).
  DevServer(base::Env& env, AttestService& service, Broker* broker, DevServerOptions options = {});
  ~DevServer();  // Stop()
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds and starts serving. Errors: bad TLS credentials, the address
  // cannot be bound, already started. Sets the broker's attest URL to url().
  [[nodiscard]] base::Error Start();
  // Stops serving and joins every thread. Safe to call more than once.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://...".
  std::string url() const;

 private:
  void Serve(const httplib::Request& in, httplib::Response& out);
  void LogRequest(base::Time received, const Request& request, int status, base::Duration handling) const;
  Reply Route(const Request& request);
  Reply Admin(const Request& request);

  AttestService& service_;
  Broker* broker_;
  base::Env& env_;
  DevServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<base::Context> lifetime_;  // cancelled by Stop
  std::thread thread_;
  int port_ = 0;
  base::UniqueFd request_log_;
};

}  // namespace tavrik::devservice
