// SPDX-License-Identifier: Apache-2.0
#include "http/http_server.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cctype>
#include <cstring>
#include <exception>

#include "errors/eintr.h"
#include "text/text.h"

namespace tavrik::base {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Answers HTTP requests on a non-blocking listening socket, entirely on the caller's thread.
// ParseListenAddress turns text into the socket address that Listen binds. For each connection,
// ServeOne accepts and ServeConnection fixes one deadline, ReadRequest gathers bytes until the
// blank line and has ParseRequestHead judge them, and the handler's answer or an error answer goes
// out through FormatAnswer. Reading and sending both wait in WaitFor, so they share that deadline
// and the wake descriptors.
const char kWantAddress[] = "want HOST:PORT with an IP address, such as 127.0.0.1:9464 or [::1]:9464";

// An unlisted status still gets a complete status line, with "Error" as its phrase.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// RFC 9110 token characters.
bool IsTokenChar(char c) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar); }

// Visible ASCII, blanks and tabs only: no control bytes in a value.
bool IsFieldValue(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // Unsigned comparison lets bytes from 0x80 up pass, as in UTF-8 text; as signed chars they
    // would be negative and fail the 0x20 test.
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Checks one header line; false when it is malformed or announces a body.
bool AcceptHeader(std::string_view line) {
  size_t colon = line.find(':');
  // The name runs right up to the colon, so "Host : x" and a continuation line that starts with a
  // blank both fail the token test.
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
  std::string_view name = line.substr(0, colon);
  std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (!IsFieldValue(value)) return false;
  if (ToLower(name) == "transfer-encoding") return false;
  // The comparison is textual: "0" passes, while "00" or an empty value is refused like a real
  // body length.
  if (ToLower(name) == "content-length") return value == "0";
  return true;
}

Result<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or leading blank and stops at the first non-digit, so `end` must
  // reach the end of the text: "80x" fails there. Five digits can still exceed the range, as 99999
  // does, hence the last test.
  if (text.empty() || text.size() > 5 || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return Error::New("bad port " + Quote(text));
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  // The last colon separates the port, since an IPv6 host has colons of its own. An unbracketed
  // "::1:9464" gives the host "::1", which then fails as an IPv4 literal.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return Error::New(kWantAddress);
  std::string_view host = text.substr(0, colon);
  // The port is checked before the host, so text with both wrong reports the port.
  TAVRIK_ASSIGN_OR_RETURN(uint16_t port, ParsePort(text.substr(colon + 1)));
  ListenAddress out;
  out.host = std::string(host);
  out.port = port;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return Error::New(kWantAddress);
    std::string literal(host.substr(1, host.size() - 2));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.address);
    if (::inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) != 1) return Error::New("bad IP address " + Quote(literal));
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      // An IPv6-only socket cannot bind a mapped address: the IPv4 address
      // it stands for is listened on instead.
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      // A mapped address keeps its IPv4 part in the last 4 of its 16 bytes, already in network
      // order. It is copied out before `out.address` is cleared, because `v6` points into that
      // same storage.
      std::memcpy(&v4.sin_addr, &v6->sin6_addr.s6_addr[12], sizeof v4.sin_addr);
      v4.sin_port = htons(port);
      out.address = {};
      std::memcpy(&out.address, &v4, sizeof v4);
      out.length = sizeof(sockaddr_in);
      return out;
    }
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  std::string literal(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.address);
  if (::inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) != 1) return Error::New("bad IP address " + Quote(literal));
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  out.length = sizeof(sockaddr_in);
  return out;
}

size_t RequestHeadLength(std::string_view received) {
  // For "GET / HTTP/1.1\r\n\r\n" the blank line is found at 14 and the length is 18. A complete
  // head is at least 4 bytes long, so 0 can only mean incomplete.
  size_t end = received.find("\r\n\r\n");
  return end == std::string_view::npos ? 0 : end + 4;
}

// `*status` starts at 400, so each early return already carries the right code; only the end of
// the function changes it.
Result<RequestHead> ParseRequestHead(std::string_view head, int* status) {
  *status = 400;
  auto bad = [](std::string_view why) { return Error::New(std::string(why)); };
  size_t line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return bad("no request line");
  std::string_view line = head.substr(0, line_end);
  size_t first = line.find(' ');
  size_t last = line.rfind(' ');
  // Two different spaces are required. With more than two, as in "GET /a b HTTP/1.1", the extra
  // one lands in the target and is refused there.
  if (first == std::string_view::npos || first == last) return bad("malformed request line");
  RequestHead out{.method = std::string(line.substr(0, first)), .path = {}};
  std::string_view target = line.substr(first + 1, last - first - 1);
  std::string_view version = line.substr(last + 1);
  if (!IsToken(out.method)) return bad("malformed method");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad("unsupported version");
  if (target.empty() || target.front() != '/' ||
      !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
    return bad("malformed target");
  }
  out.path = std::string(target.substr(0, target.find('?')));
  std::string_view rest = head.substr(line_end + 2);
  // Each pass removes one header line with its CRLF, until only the CRLF of the blank line is
  // left. A head without headers starts in that state; one that lacks the blank line ends with
  // `rest` empty and is refused below.
  while (!rest.empty() && rest != "\r\n") {
    size_t end = rest.find("\r\n");
    if (end == std::string_view::npos || !AcceptHeader(rest.substr(0, end))) return bad("malformed header");
    rest.remove_prefix(end + 2);
  }
  if (rest != "\r\n") return bad("unterminated head");
  // The method is judged last, so 405 is given only to an otherwise acceptable head: a POST with
  // "Content-Length: 5" has already failed with 400.
  if (out.method != "GET") {
    *status = 405;
    return bad("method not allowed");
  }
  *status = 200;
  return out;
}

std::string FormatAnswer(const HttpAnswer& answer) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(ReasonPhrase(answer.status)) + "\r\n";
  out += "Content-Type: " + answer.content_type + "\r\n";
  // Counts bytes, not characters, which is what the header field means for UTF-8 text.
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  if (answer.status == 405) out += "Allow: GET\r\n";
  out += "Connection: close\r\n\r\n";
  out += answer.body;
  return out;
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const ListenAddress& address, Handler handler) {
  const auto* storage = &address.address;
  // The code is a parameter so that errno is read at the point of failure, before building the
  // message can change it.
  auto fail = [&](int code) {
    return Error::New("listen " + address.host + ":" + std::to_string(address.port) + ": " + ErrnoText(code));
  };

  UniqueFd listener(::socket(storage->ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) return fail(errno);
  // Address reuse lets a restarted process bind the port while connections of its predecessor are
  // still in TIME_WAIT.
  int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps an IPv6 wildcard from also claiming the IPv4 side of the port.
  if (storage->ss_family == AF_INET6) ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(storage), address.length) != 0) return fail(errno);
  if (::listen(listener.get(), 8) != 0) return fail(errno);
  // With port 0 the number exists only after bind, so it is read back from the socket.
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) return fail(errno);
  uint16_t port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // The constructor is private, out of reach of std::make_unique.
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(listener), port, std::move(handler)));
}

HttpServer::HttpServer(UniqueFd listener, uint16_t port, Handler handler)
    : listener_(std::move(listener)), port_(port), handler_(std::move(handler)) {}

std::chrono::milliseconds HttpServer::ServeOne(std::span<const int> wake, SteadyClock::time_point deadline) {
  UniqueFd connection(
      RetryOnEintr([&] { return ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }));
  if (!connection.valid()) {
    // These failures leave the connection queued and the listener readable, so polling again at
    // once would spin. Other failures, such as a client that left before the accept, need no
    // pause.
    const bool starved = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    return starved ? kAcceptPause : std::chrono::milliseconds::zero();
  }
  // A handler that throws, or a failed allocation, costs this client its answer but does not reach
  // the caller's loop.
  try {
    ServeConnection(connection.get(), wake, deadline);
  } catch (const std::exception&) {
  }
  return std::chrono::milliseconds::zero();
}

bool HttpServer::WaitFor(int fd, short events, SteadyClock::time_point deadline, std::span<const int> wake) {
  for (;;) {
    // Rounded up, so a remaining 0.4 ms waits 1 ms instead of counting as expired. The time left
    // is computed anew after each EINTR, so signals cannot stretch the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    // poll ignores entries whose descriptor is -1, so unused wake slots stay silent. At most two
    // wake descriptors are watched.
    pollfd descriptors[3] = {{fd, events, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    for (size_t i = 0; i < wake.size() && i < 2; ++i) descriptors[i + 1].fd = wake[i];
    int ready = ::poll(descriptors, 3, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A wake wins even when `fd` is ready too. An error or hang-up on `fd` counts as ready, and
    // the next recv or send reports it.
    if (ready <= 0 || descriptors[1].revents != 0 || descriptors[2].revents != 0) return false;
    return true;
  }
}

std::optional<HttpAnswer> HttpServer::ReadRequest(int fd, SteadyClock::time_point deadline,
                                                  std::span<const int> wake, std::string& received) {
  char buffer[2048];
  while (RequestHeadLength(received) == 0) {
    if (received.size() >= kMaxRequestHead) return HttpAnswer{.status = 400, .body = "request head too large\n"};
    if (!WaitFor(fd, POLLIN, deadline, wake)) return std::nullopt;
    // Caps the total at kMaxRequestHead: with 8000 bytes held, at most 192 more are read. A head
    // of exactly 8192 bytes is still accepted, since completeness is tested before size.
    size_t room = std::min(sizeof buffer, kMaxRequestHead - received.size());
    ssize_t n = RetryOnEintr([&] { return ::recv(fd, buffer, room, 0); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return std::nullopt;  // closed or failed: nobody to answer
    received.append(buffer, static_cast<size_t>(n));
  }
  int status = 400;
  // Bytes received after the blank line are left out of the parse and ignored.
  auto head = ParseRequestHead(std::string_view(received).substr(0, RequestHeadLength(received)), &status);
  if (!head.ok()) return HttpAnswer{.status = status, .body = head.error().message() + "\n"};
  return handler_(head->path);
}

void HttpServer::ServeConnection(int fd, std::span<const int> wake, SteadyClock::time_point until) {
  const auto now = SteadyClock::now();
  // Relative to now, an `until` 10 ms away becomes 50 ms, 1 s stays 1 s, and the default
  // time_point::max() becomes 3 s.
  const auto deadline = now + std::clamp<SteadyClock::duration>(until - now, kLeastConnectionTime, kConnectionTime);
  std::string received;
  std::optional<HttpAnswer> answer = ReadRequest(fd, deadline, wake, received);
  if (!answer) return;
  const std::string bytes = FormatAnswer(*answer);
  size_t sent = 0;
  // Sending is tried before waiting, so a short answer can leave without a poll. `sent` carries
  // the position across partial sends.
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that could end the process.
    ssize_t n = RetryOnEintr([&] { return ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, deadline, wake)) return;
      continue;
    }
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace tavrik::base
