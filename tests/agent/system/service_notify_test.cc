// SPDX-License-Identifier: Apache-2.0
#include "system/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "env/unique_fd.h"
#include "support/temp_dir.h"

namespace tavrik::base {
namespace {

// A datagram socket bound to `name` (a path, or "@name" for an abstract
// one), as the service manager holds it.
UniqueFd BindDatagram(const std::string& name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
  if (name[0] == '@') address.sun_path[0] = '\0';
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return UniqueFd();
  return fd;
}

std::string Receive(const UniqueFd& fd) {
  char buffer[1024];
  ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
  return n < 0 ? "<nothing>" : std::string(buffer, static_cast<size_t>(n));
}

TEST(ServiceNotifierTest, SendsOneDatagramPerMessage) {
  testsupport::TempDir dir;
  const std::string abstract = "@tavrik-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {dir / "notify", abstract}) {
    SCOPED_TRACE(name);
    UniqueFd manager = BindDatagram(name);
    ASSERT_TRUE(manager.valid());
    auto notifier = ServiceNotifier::ForSocket(name);
    ASSERT_TRUE(notifier.ok() && notifier->has_value());
    ASSERT_TRUE((*notifier)->Send("READY=1\nSTATUS=up").ok());
    ASSERT_TRUE((*notifier)->Send("STOPPING=1").ok());
    EXPECT_EQ(Receive(manager), "READY=1\nSTATUS=up");
    EXPECT_EQ(Receive(manager), "STOPPING=1");
  }
}

TEST(ServiceNotifierTest, NothingWithoutASocketAndErrorsForABadOne) {
  auto none = ServiceNotifier::ForSocket("");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  for (const std::string& bad : {std::string("relative/path"), std::string("@"), std::string(200, '/')}) {
    auto refused = ServiceNotifier::ForSocket(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().message().substr(0, 48), "NOTIFY_SOCKET: want an absolute path or @name, g");
  }
  testsupport::TempDir dir;
  auto gone = ServiceNotifier::ForSocket(dir / "nobody-listens");
  ASSERT_TRUE(gone.ok() && gone->has_value());
  EXPECT_EQ((*gone)->Send("READY=1").message(), "notify: no such file or directory");
}

TEST(ServiceNotifierTest, StatusStaysOneLine) {
  EXPECT_EQ(ServiceNotifier::StatusMessage("retrying in 1s: a\nb\r\nc"), "STATUS=retrying in 1s: a b  c");
}

}  // namespace
}  // namespace tavrik::base
