// SPDX-License-Identifier: Apache-2.0
#include "system/service_notify.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "errors/eintr.h"
#include "text/text.h"

namespace tavrik::base {

Result<std::optional<ServiceNotifier>> ServiceNotifier::ForSocket(std::string_view name) {
  if (name.empty()) return std::optional<ServiceNotifier>();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path needs room for its closing zero byte, so it must be shorter than sun_path, while an
  // @name may fill it completely. The minimum of two characters refuses a bare "/" or "@".
  if ((name.front() != '/' && name.front() != '@') || name.size() < 2 || name.size() > sizeof(address.sun_path) ||
      (name.front() == '/' && name.size() == sizeof(address.sun_path))) {
    return Error::New("NOTIFY_SOCKET: want an absolute path or @name, got " + Quote(name));
  }
  // No terminator is copied: the zero-initialised address already supplies the one a path needs.
  std::memcpy(address.sun_path, name.data(), name.size());
  // An abstract socket's name starts with a zero byte and has no end mark.
  if (name.front() == '@') address.sun_path[0] = '\0';
  // The length must be exact, because every byte counted belongs to an abstract name, trailing
  // zeros included. After the offset, "@abc" counts 4 bytes and "/run/n" counts 7 with its
  // terminator.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                             (name.front() == '/' ? 1 : 0));
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::New("notify: " + ErrnoText(errno));
  return std::optional<ServiceNotifier>(ServiceNotifier(std::move(fd), address, length));
}

// The socket is never connected; the address goes with each datagram, so a missing receiver shows
// up here and not in ForSocket.
Error ServiceNotifier::Send(std::string_view message) const {
  ssize_t sent = RetryOnEintr([&] {
    return ::sendto(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&address_), length_);
  });
  if (sent < 0) return Error::New("notify: " + ErrnoText(errno));
  return Error();
}

std::string ServiceNotifier::StatusMessage(std::string_view text) {
  std::string out = "STATUS=" + std::string(text);
  // A line break separates assignments in this protocol, so "a\nREADY=1" is sent as "STATUS=a
  // READY=1", not as two assignments.
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return out;
}

}  // namespace tavrik::base
