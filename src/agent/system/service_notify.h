// SPDX-License-Identifier: Apache-2.0
// Notifications to the service manager: one datagram per message to the
// socket named by $NOTIFY_SOCKET (a path, or an abstract socket when the
// name starts with "@"), with messages such as "READY=1", "STATUS=..." and
// "STOPPING=1". The protocol is systemd's stable notification protocol;
// no library is needed for it.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>

#include "env/unique_fd.h"
#include "errors/error.h"
#include "errors/result.h"

namespace tavrik::base {

class ServiceNotifier {
 public:
  // A notifier for the socket `name` (the value of NOTIFY_SOCKET): nothing
  // when `name` is empty. Errors: "NOTIFY_SOCKET: want an absolute path or
  // @name, got <q>", or the socket's creation failure.
  static Result<std::optional<ServiceNotifier>> ForSocket(std::string_view name);

  // Sends `message` as one datagram without waiting: when the manager's
  // queue is full the message is not sent. Errors: "notify: <reason>"
  // ("notify: resource temporarily unavailable" for a full queue).
  // Thread-safety: may be called from any thread.
  Error Send(std::string_view message) const;

  // A STATUS= message; line breaks in `text` become blanks so that the
  // status stays one line.
  static std::string StatusMessage(std::string_view text);

 private:
  ServiceNotifier(UniqueFd fd, const sockaddr_un& address, socklen_t length)
      : fd_(std::move(fd)), address_(address), length_(length) {}

  UniqueFd fd_;
  sockaddr_un address_{};
  socklen_t length_ = 0;
};

}  // namespace tavrik::base
