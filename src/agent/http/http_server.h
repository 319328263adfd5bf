// SPDX-License-Identifier: Apache-2.0
// A small HTTP/1.1 server for operators' probes and scrapes: GET only, one
// connection at a time, every answer with "Connection: close".
//
// A request head is read up to kMaxRequestHead bytes and within
// kConnectionTime; a client that sends more, sends too slowly or sends
// anything but a well-formed GET without a body gets 400, 405 (with
// "Allow: GET") or nothing (when its time runs out) and the connection is
// closed. The server has no thread of its own: whoever waits (the agent's
// context, in its sleeps) polls listener() with its other descriptors and
// calls ServeOne when it is readable, so an idle server never wakes up.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "env/unique_fd.h"
#include "errors/error.h"
#include "errors/result.h"
#include "time/time.h"

namespace tavrik::base {

// An IP address and port to listen on.
struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string host;  // HOST as written, brackets included ("[::1]")
  uint16_t port = 0;  // as written (0: the system chooses)
};

// "HOST:PORT" where HOST is an IPv4 literal or an IPv6 literal in brackets
// ("127.0.0.1:9464", "[::1]:9464", "0.0.0.0:0") and PORT a decimal number
// up to 65535. An IPv4-mapped IPv6 address ("[::ffff:127.0.0.1]:9464")
// names its IPv4 address and listens there. Errors: "want HOST:PORT with an
// IP address, such as 127.0.0.1:9464 or [::1]:9464", "bad port <q>", "bad
// IP address <q>".
Result<ListenAddress> ParseListenAddress(std::string_view text);

inline constexpr size_t kMaxRequestHead = 8192;
inline constexpr Duration kConnectionTime = 3 * kSecond;
// However soon the caller must go on, a connection gets this long: enough
// for a client that sends its request at once, too little for a slow one to
// hold the caller up.
inline constexpr Duration kLeastConnectionTime = 50 * kMillisecond;

// What a request asks for, once its head is complete.
struct RequestHead {
  std::string method;
  std::string path;  // the target without its query
};

// An answer: status, Content-Type and body.
struct HttpAnswer {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// Whether `received` holds a complete head (through the blank line); its
// length with the blank line, or 0 while it is incomplete.
size_t RequestHeadLength(std::string_view received);

// Parses a complete head: request line "GET /path HTTP/1.1" (or 1.0),
// header lines "Name: value" with a token name, no body (no
// Content-Length other than 0, no Transfer-Encoding). A malformed head is
// answered 400; a method other than GET 405.
Result<RequestHead> ParseRequestHead(std::string_view head, int* status);

// The whole answer as sent: status line, Content-Type, Content-Length,
// "Connection: close" (and "Allow: GET" with 405), then the body.
std::string FormatAnswer(const HttpAnswer& answer);

class HttpServer {
 public:
  // Maps a GET request's path to its answer; called by ServeOne.
  using Handler = std::function<HttpAnswer(std::string_view path)>;

  // How long the listening socket is left alone after an accept failed for
  // lack of descriptors or memory (the pending connection keeps it readable).
  static constexpr std::chrono::milliseconds kAcceptPause{100};

  // Binds and listens on `address`. Errors: "listen <HOST>:<PORT>:
  // <reason>", the address as written.
  static Result<std::unique_ptr<HttpServer>> Listen(const ListenAddress& address, Handler handler);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The listening socket (non-blocking), to poll for reading.
  int listener() const { return listener_.get(); }
  // The port bound (the one the system chose for port 0).
  uint16_t port() const { return port_; }

  // Accepts one waiting connection, if any, and answers it within
  // kConnectionTime and before `deadline` (but gives it at least
  // kLeastConnectionTime), or drops it as soon as one of `wake` is readable
  // or the time runs out: a slow client costs its own answer, not the
  // caller's schedule. Returns how long to leave the
  // listening socket unpolled: kAcceptPause when no descriptor or memory was
  // left to accept with, zero otherwise. Never throws: an answer that cannot
  // be made leaves the client without one.
  std::chrono::milliseconds ServeOne(
      std::span<const int> wake,
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

 private:
  HttpServer(UniqueFd listener, uint16_t port, Handler handler);
  void ServeConnection(int fd, std::span<const int> wake, std::chrono::steady_clock::time_point deadline);
  // Reads a head until complete, too large, timed out or woken; the answer
  // to send, or nothing to send.
  std::optional<HttpAnswer> ReadRequest(int fd, std::chrono::steady_clock::time_point deadline,
                                        std::span<const int> wake, std::string& received);
  // Waits for `events` on `fd`; false when the time ran out or one of
  // `wake` is readable.
  static bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline,
                      std::span<const int> wake);

  UniqueFd listener_;
  uint16_t port_;
  Handler handler_;
};

}  // namespace tavrik::base
