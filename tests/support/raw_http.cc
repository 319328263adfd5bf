// SPDX-License-Identifier: Apache-2.0
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "env/unique_fd.h"

namespace tavrik::testsupport {

// Sends a request byte for byte over a fresh TCP connection and collects the answer unparsed, so
// that a test sees exactly what the server wrote. Sending comes first and reading after it, with
// one time limit for the whole of the reading. RawGet only builds a request for this exchange, and
// BodyOf cuts the head off the text that comes back.
std::string RawHttpExchange(uint16_t port, std::string_view request, const std::string& host) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  // The literal itself selects the address family. No name is looked up, so "localhost" fits
  // neither form and gives an empty answer.
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else {
    return "";
  }
  base::UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return "";
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading it all
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd descriptor{fd.get(), POLLIN, 0};
    // The remaining time is tested before it reaches poll, which takes a negative timeout as "wait
    // forever". After 4 s of reading, poll gets at most 6000 ms.
    if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    // A close by the server and a receive error both end the loop; what arrived until then is
    // still returned.
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  return answer;
}

std::string RawGet(uint16_t port, std::string_view path, const std::string& host) {
  // No "Connection: close" is sent: a server that keeps the connection open holds the caller until
  // it closes or the 10 s are over.
  return RawHttpExchange(port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: scraper\r\nAccept: */*\r\n\r\n",
                         host);
}

std::string BodyOf(std::string_view answer) {
  // The first blank line ends the head, so later ones stay in the body. A chunked body keeps its
  // chunk framing.
  size_t end = answer.find("\r\n\r\n");
  return end == std::string_view::npos ? "" : std::string(answer.substr(end + 4));
}

}  // namespace tavrik::testsupport
