// SPDX-License-Identifier: Apache-2.0
// A scripted HTTP or HTTPS server on 127.0.0.1 (cpp-httplib) for tests.
//
// The server starts listening on a free port when constructed and stops
// when destroyed. Every request, whatever its method and path, goes to the
// handler in place at that moment (by default: 200 with body "ok") and is
// recorded. Handlers run on the server's worker threads and must return
// within a few seconds: stopping the server waits for them. To make a peer
// that never answers, use RawServer (test_raw_servers.h) instead.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_tls.h"

namespace tavrik::testsupport {

class TestHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  struct Recorded {
    std::string method;
    std::string target;  // the request target as sent, e.g. "/v1/../x?y"
    std::string path;    // as the server decoded it
    httplib::Headers headers;
    std::string body;
    int remote_port = 0;  // the client's end of the connection
    bool HasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
    std::string Header(const std::string& name) const;
  };

  // A plain HTTP server.
  TestHttpServer();
  // An HTTPS server presenting `identity`.
  explicit TestHttpServer(const TlsIdentity& identity);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  void SetHandler(Handler handler);

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string url() const;
  // The same origin named by `host` instead of the address.
  std::string url_for_host(const std::string& host) const;

  std::vector<Recorded> requests() const;
  size_t request_count() const;

  // Stops serving (also done by the destructor). Requests still running
  // are given a few seconds.
  void Stop();

 private:
  void Start();
  void Dispatch(const httplib::Request& request, httplib::Response& response);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<Recorded> requests_;
};

}  // namespace tavrik::testsupport
