// SPDX-License-Identifier: Apache-2.0
// Socket-level test peers on 127.0.0.1: a server that answers with fixed
// bytes or stalls at a chosen stage of an exchange, and a small forwarding
// HTTP proxy.
//
// Both listen on a free port from construction, serve on their own
// threads, and stop when destroyed (or, at the latest, after `lifetime`),
// closing every connection they hold. They never connect anywhere but
// 127.0.0.1.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "env/unique_fd.h"

namespace tavrik::testsupport {

using base::UniqueFd;

class RawServer {
 public:
  enum class Mode {
    // The listen queue is kept full, so a client's connection attempt is
    // never answered: the client hangs while connecting.
    kNeverAccept,
    // Accepts and reads, never writes: a plain HTTP client waits for the
    // answer's headers, a TLS client for the server's handshake.
    kSilent,
    // Reads the request head, writes the answer bytes, then keeps the
    // connection open without writing more. By default the answer is a
    // header block announcing a 1000-byte body and 7 bytes of that body,
    // so the client stalls reading the body.
    kAnswerThenStall,
    // Reads the request head, writes the answer bytes and closes.
    kAnswerThenClose,
  };

  explicit RawServer(Mode mode, std::string answer = kPartialAnswer,
                     std::chrono::seconds lifetime = std::chrono::seconds(60));
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  static constexpr const char* kPartialAnswer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\npartial";

  int port() const { return port_; }
  std::string url(const std::string& scheme = "http") const;
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  // Bytes received so far, over all connections.
  size_t received() const { return received_.load(); }
  // Answers written so far (kAnswerThenStall, kAnswerThenClose).
  int answered() const { return answered_.load(); }

 private:
  void Serve(std::chrono::steady_clock::time_point deadline);

  Mode mode_;
  std::string answer_;
  UniqueFd listener_;
  UniqueFd stop_event_;
  std::vector<UniqueFd> queue_fillers_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<size_t> received_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// An HTTP proxy on 127.0.0.1. It serves CONNECT tunnels and absolute-form
// requests ("GET http://host:port/path"), which it forwards in origin form.
// Only targets on 127.0.0.1 are reached: a host named in `mapped_hosts`
// (compared without letter case), "localhost" and 127.0.0.1 itself all go
// to 127.0.0.1 on the requested port; anything else is refused with 403.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::vector<std::string> mapped_hosts = {"attest.test", "attest.localhost"},
                        std::chrono::seconds lifetime = std::chrono::seconds(60));
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the value for HTTP(S)_PROXY.
  std::string url() const;
  // The request lines received, e.g. "CONNECT attest.test:4443 HTTP/1.1".
  std::vector<std::string> request_lines() const;

 private:
  void Accept(std::chrono::steady_clock::time_point deadline);
  void Serve(UniqueFd client, std::chrono::steady_clock::time_point deadline);

  std::set<std::string> mapped_hosts_;
  UniqueFd listener_;
  UniqueFd stop_event_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> request_lines_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace tavrik::testsupport
