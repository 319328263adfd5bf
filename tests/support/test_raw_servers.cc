// SPDX-License-Identifier: Apache-2.0
#include "support/test_raw_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errors/eintr.h"

namespace tavrik::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Provides two loopback peers for client tests: a server that accepts, stalls or gives a fixed
// answer as its mode says, and a forwarding proxy that records what it is asked. Each constructor
// opens its listener and then starts a thread; the proxy adds one thread per client. All of them
// watch a shared stop event and a deadline fixed at construction, so a destructor can signal the
// event and join. Request heads are gathered up to about this limit.
constexpr size_t kMaxHead = 64 * 1024;

// Prints errno, so it has to be called straight after the failing call, before anything else can
// change it.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "test server set-up: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listening socket on 127.0.0.1 and a free port.
UniqueFd Listen(int backlog, int* port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) Fail("socket");
  sockaddr_in address = Loopback(0);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("bind");
  if (listen(fd.get(), backlog) != 0) Fail("listen");
  socklen_t length = sizeof address;
  // Binding to port 0 lets the kernel pick a free port; the address is read back to learn which
  // one.
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) Fail("getsockname");
  *port = ntohs(address.sin_port);
  return fd;
}

UniqueFd NewStopEvent() {
  UniqueFd fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (fd.get() < 0) Fail("eventfd");
  return fd;
}

// Nothing reads the event back, so once written it stays readable, and one call wakes every thread
// that polls it, now or later.
void Signal(const UniqueFd& event) {
  uint64_t one = 1;
  ssize_t written = write(event.get(), &one, sizeof one);
  (void)written;
}

int RemainingMillis(Clock::time_point deadline, int cap) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, which poll would take as "no timeout". With a cap of 1000, 2500 ms left gives
  // 1000 and a deadline already past gives 0.
  return static_cast<int>(std::clamp<long long>(left, 0, cap));
}

// Writes all of `data` (blocking; the socket has a send time-out).
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the whole test process.
    ssize_t sent = base::RetryOnEintr([&] { return send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// A blocked send does not watch the stop event. This limit keeps a peer that stops reading from
// holding a thread, and the join that waits for it, without end.
void SetSendTimeout(int fd) {
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Waits until `fd` is readable; false when stopped, past the deadline or
// on error.
bool WaitReadable(int fd, const UniqueFd& stop, Clock::time_point deadline) {
  while (true) {
    if (Clock::now() >= deadline) return false;
    pollfd fds[2] = {{stop.get(), POLLIN, 0}, {fd, POLLIN, 0}};
    int ready = base::RetryOnEintr([&] { return poll(fds, 2, RemainingMillis(deadline, 1000)); });
    if (ready < 0) return false;
    // Stop is looked at first, so it wins when both descriptors are ready.
    if (fds[0].revents != 0) return false;
    // Hang-ups and errors count as readable too; the caller's next recv or accept reports them.
    if (fds[1].revents != 0) return true;
  }
}

// Reads until the end of the request head; the head and whatever came
// after it. False on end of stream, stop, deadline or an oversized head.
bool ReadHead(int fd, const UniqueFd& stop, Clock::time_point deadline, std::string* head, std::string* rest) {
  std::string buffer;
  // Tested before each read, so the buffer may pass the limit by less than one chunk.
  while (buffer.size() < kMaxHead) {
    if (!WaitReadable(fd, stop, deadline)) return false;
    char chunk[4096];
    ssize_t got = base::RetryOnEintr([&] { return recv(fd, chunk, sizeof chunk, 0); });
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(got));
    // Searches the whole buffer, since the blank line may be split between two chunks.
    size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      *head = buffer.substr(0, end + 4);
      *rest = buffer.substr(end + 4);
      return true;
    }
  }
  return false;
}

// Copies bytes both ways until both sides have closed (or stop/deadline).
void Relay(int a, int b, const UniqueFd& stop, Clock::time_point deadline) {
  bool open[2] = {true, true};
  int fd[2] = {a, b};
  while ((open[0] || open[1]) && Clock::now() < deadline) {
    // poll ignores a descriptor of -1. A side at its end would otherwise stay readable and turn
    // this loop into a busy one.
    pollfd fds[3] = {{stop.get(), POLLIN, 0}, {open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0}};
    int ready = base::RetryOnEintr([&] { return poll(fds, 3, RemainingMillis(deadline, 1000)); });
    if (ready < 0) return;
    if (fds[0].revents != 0) return;
    for (int side = 0; side < 2; ++side) {
      if (!open[side] || fds[side + 1].revents == 0) continue;
      char chunk[16384];
      ssize_t got = base::RetryOnEintr([&] { return recv(fd[side], chunk, sizeof chunk, 0); });
      if (got <= 0) {
        open[side] = false;
        // Passes on only the end of this direction; the other side may still be sending its
        // answer.
        shutdown(fd[1 - side], SHUT_WR);
        continue;
      }
      if (!SendAll(fd[1 - side], std::string_view(chunk, static_cast<size_t>(got)))) return;
    }
  }
}

std::string Lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, which a plain char above 127 can
  // be; hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// ---- RawServer -----------------------------------------------------------

RawServer::RawServer(Mode mode, std::string answer, std::chrono::seconds lifetime)
    : mode_(mode), answer_(std::move(answer)), stop_event_(NewStopEvent()) {
  listener_ = Listen(mode == Mode::kNeverAccept ? 0 : 16, &port_);
  if (mode == Mode::kNeverAccept) {
    // With a backlog of 0 the kernel queues one connection; once it holds
    // one, further connection requests are dropped unanswered.
    for (int i = 0; i < 2; ++i) {
      // Non-blocking, because the attempt that finds the queue full gets no reply and would hold
      // up the constructor.
      UniqueFd filler(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (filler.get() < 0) Fail("socket");
      sockaddr_in address = Loopback(port_);
      if (connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
          errno != EINPROGRESS) {
        Fail("connect");
      }
      // Kept beyond the loop, so that the connections go on filling the queue while the tests
      // connect.
      queue_fillers_.push_back(std::move(filler));
      // Let the first handshake complete before the next attempt.
      pollfd writable{queue_fillers_.back().get(), POLLOUT, 0};
      if (i == 0) poll(&writable, 1, 1000);
    }
  }
  auto deadline = Clock::now() + lifetime;
  // Started last, when the port, the listener and the fillers are in place.
  thread_ = std::thread([this, deadline] { Serve(deadline); });
}

RawServer::~RawServer() {
  // Signalled before the join, which would otherwise wait until the lifetime ends.
  Signal(stop_event_);
  thread_.join();
}

std::string RawServer::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

// One thread serves all connections from a single poll loop. Each round reads from the ready
// connections, drops those marked closed, and only then accepts a new one.
void RawServer::Serve(Clock::time_point deadline) {
  struct Connection {
    UniqueFd fd;
    std::string head;
    bool answered = false;
  };
  std::vector<Connection> connections;
  while (Clock::now() < deadline) {
    std::vector<pollfd> fds;
    fds.push_back({stop_event_.get(), POLLIN, 0});
    // The slot stays even when unused, so connection i is at index i + 2 in every mode.
    fds.push_back({mode_ == Mode::kNeverAccept ? -1 : listener_.get(), POLLIN, 0});
    for (const Connection& connection : connections) fds.push_back({connection.fd.get(), POLLIN, 0});
    int ready = base::RetryOnEintr([&] { return poll(fds.data(), fds.size(), RemainingMillis(deadline, 1000)); });
    if (ready < 0) return;
    if (fds[0].revents != 0) return;
    // Closing is only marked during the pass; erasing at once would shift the connections against
    // their poll entries.
    std::vector<bool> closed(connections.size(), false);
    for (size_t i = 0; i < connections.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      Connection& connection = connections[i];
      char chunk[4096];
      ssize_t got = base::RetryOnEintr([&] { return recv(connection.fd.get(), chunk, sizeof chunk, 0); });
      if (got <= 0) {
        closed[i] = true;
        continue;
      }
      received_.fetch_add(static_cast<size_t>(got));
      bool answers = mode_ == Mode::kAnswerThenStall || mode_ == Mode::kAnswerThenClose;
      // In the other modes bytes are read and counted but not kept. An answering mode answers once
      // per connection and merely counts what follows.
      if (!answers || connection.answered) continue;
      connection.head.append(chunk, static_cast<size_t>(got));
      if (connection.head.find("\r\n\r\n") != std::string::npos) {
        connection.answered = true;
        connection.head.clear();
        SendAll(connection.fd.get(), answer_);
        // Raised after the send has returned, so whoever sees the new count knows that the sending
        // is over.
        answered_.fetch_add(1);
        if (mode_ == Mode::kAnswerThenClose) closed[i] = true;
      } else if (connection.head.size() > kMaxHead) {
        closed[i] = true;
      }
    }
    // Goes backwards, so that an erase moves only entries already handled.
    for (size_t i = connections.size(); i-- > 0;) {
      if (closed[i]) connections.erase(connections.begin() + static_cast<long>(i));
    }
    if (fds[1].revents != 0) {
      int client = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        SetSendTimeout(client);
        connections.push_back(Connection{UniqueFd(client), {}, false});
        accepted_.fetch_add(1);
      }
    }
  }
}

// ---- ConnectProxy ----------------------------------------------------------

ConnectProxy::ConnectProxy(std::vector<std::string> mapped_hosts, std::chrono::seconds lifetime)
    : stop_event_(NewStopEvent()) {
  // Stored in lower case, as Serve looks hosts up in lower case: "Example.test" and "EXAMPLE.TEST"
  // are the same host.
  for (const std::string& host : mapped_hosts) mapped_hosts_.insert(Lower(host));
  mapped_hosts_.insert("localhost");
  mapped_hosts_.insert("127.0.0.1");
  listener_ = Listen(16, &port_);
  auto deadline = Clock::now() + lifetime;
  thread_ = std::thread([this, deadline] { Accept(deadline); });
}

ConnectProxy::~ConnectProxy() {
  Signal(stop_event_);
  // The accepting thread is joined first, because it is the one that adds to workers_; after that
  // the list no longer changes.
  thread_.join();
  for (std::thread& worker : workers_) worker.join();
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::request_lines() const {
  std::lock_guard lock(mutex_);
  return request_lines_;
}

// Gives every client its own worker, so an open tunnel does not hold up the next client. Finished
// workers stay in the list until the destructor joins them.
void ConnectProxy::Accept(Clock::time_point deadline) {
  while (WaitReadable(listener_.get(), stop_event_, deadline)) {
    int client = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    SetSendTimeout(client);
    workers_.emplace_back([this, client, deadline] { Serve(UniqueFd(client), deadline); });
  }
}

void ConnectProxy::Serve(UniqueFd client, Clock::time_point deadline) {
  std::string head;
  std::string rest;
  if (!ReadHead(client.get(), stop_event_, deadline, &head, &rest)) return;
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  {
    // Recorded before any check, so refused requests are listed too.
    std::lock_guard lock(mutex_);
    request_lines_.push_back(line);
  }
  auto refuse = [&](const char* status) {
    SendAll(client.get(), std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };

  size_t first_blank = line.find(' ');
  size_t last_blank = line.rfind(' ');
  // Needs two separate blanks. "CONNECT a:443 HTTP/1.1" has them at 7 and 13, which leaves "a:443"
  // between them; with a single blank both searches find the same one.
  if (first_blank == std::string::npos || last_blank == first_blank) return refuse("400 Bad Request");
  std::string method = line.substr(0, first_blank);
  std::string target = line.substr(first_blank + 1, last_blank - first_blank - 1);
  std::string version = line.substr(last_blank + 1);

  bool tunnel = method == "CONNECT";
  std::string authority;
  std::string origin_path = "/";
  std::string default_port = "80";
  if (tunnel) {
    authority = target;
  } else if (target.starts_with("http://")) {
    std::string after = target.substr(7);
    size_t slash = after.find('/');
    authority = after.substr(0, slash);
    if (slash != std::string::npos) origin_path = after.substr(slash);
  } else {
    return refuse("400 Bad Request");
  }
  std::string host = authority;
  std::string port = default_port;
  size_t colon = authority.rfind(':');
  // A colon with a bracket after it belongs to an IPv6 literal: "[::1]:443" splits into "[::1]"
  // and "443", while "[::1]" stays whole and keeps the default port.
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port_number = std::atoi(port.c_str());
  // atoi gives 0 for text that is no number, so such a port is refused here as well.
  if (!mapped_hosts_.contains(Lower(host)) || port_number <= 0 || port_number > 65535) {
    return refuse("403 Forbidden");
  }

  UniqueFd upstream(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = Loopback(port_number);
  if (upstream.get() < 0 ||
      connect(upstream.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return refuse("502 Bad Gateway");
  }
  SetSendTimeout(upstream.get());
  if (tunnel) {
    // The client must see this answer before any byte from upstream, so it goes out before the
    // relay starts.
    if (!SendAll(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  } else {
    rest = method + " " + origin_path + " " + version + head.substr(line_end) + rest;
  }
  // Bytes that came in together with the head are already off the socket; the relay would not see
  // them, so they are sent first.
  if (!rest.empty() && !SendAll(upstream.get(), rest)) return;
  // From here on bytes pass uninspected: a further request on the same connection is neither
  // recorded nor rewritten.
  Relay(client.get(), upstream.get(), stop_event_, deadline);
}

}  // namespace tavrik::testsupport
