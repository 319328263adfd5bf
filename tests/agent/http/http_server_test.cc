// SPDX-License-Identifier: Apache-2.0
#include "context/context.h"
#include "http/http_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "env/unique_fd.h"
#include "support/raw_http.h"

namespace tavrik::base {
namespace {

using testsupport::RawGet;
using testsupport::RawHttpExchange;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- Listen addresses --------------------------------------------------

struct AddressCase {
  const char* text;
  int family;           // 0: refused
  uint16_t port;
  const char* error;    // when refused: the message
};

class ListenAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ListenAddressTest, ParsesOrRefuses) {
  const AddressCase& c = GetParam();
  auto address = ParseListenAddress(c.text);
  if (c.family == 0) {
    ASSERT_FALSE(address.ok());
    EXPECT_EQ(address.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(address.ok()) << address.error().message();
  EXPECT_EQ(address->address.ss_family, c.family);
  const uint16_t port = c.family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&address->address)->sin_port
                                            : reinterpret_cast<const sockaddr_in6*>(&address->address)->sin6_port;
  EXPECT_EQ(ntohs(port), c.port);
}

constexpr char kWant[] = "want HOST:PORT with an IP address, such as 127.0.0.1:9464 or [::1]:9464";

INSTANTIATE_TEST_SUITE_P(
    Table, ListenAddressTest,
    ::testing::Values(AddressCase{"127.0.0.1:9464", AF_INET, 9464, ""}, AddressCase{"0.0.0.0:0", AF_INET, 0, ""},
                      AddressCase{"[::1]:9464", AF_INET6, 9464, ""}, AddressCase{"[::]:65535", AF_INET6, 65535, ""},
                      // IPv4-mapped: the IPv4 address it stands for.
                      AddressCase{"[::ffff:127.0.0.1]:9464", AF_INET, 9464, ""},
                      AddressCase{"[::ffff:0.0.0.0]:0", AF_INET, 0, ""},
                      AddressCase{"", 0, 0, kWant}, AddressCase{"9464", 0, 0, kWant},
                      AddressCase{":9464", 0, 0, kWant}, AddressCase{"[::1:9464", 0, 0, kWant},
                      AddressCase{"[]:9464", 0, 0, kWant},
                      AddressCase{"localhost:9464", 0, 0, "bad IP address \"localhost\""},
                      AddressCase{"::1:9464", 0, 0, "bad IP address \"::1\""},
                      AddressCase{"[127.0.0.1]:9464", 0, 0, "bad IP address \"127.0.0.1\""},
                      AddressCase{"127.0.0.1:", 0, 0, "bad port \"\""},
                      AddressCase{"127.0.0.1:65536", 0, 0, "bad port \"65536\""},
                      AddressCase{"127.0.0.1:+80", 0, 0, "bad port \"+80\""},
                      AddressCase{"127.0.0.1:80 ", 0, 0, "bad port \"80 \""}));

// ---- Request heads -------------------------------------------------------

struct HeadCase {
  const char* name;
  std::string head;
  int status;
  const char* path;  // when 200
};

class RequestHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadTest, AcceptsOnlyAWellFormedGet) {
  const HeadCase& c = GetParam();
  ASSERT_EQ(RequestHeadLength(c.head), c.head.size());
  int status = 0;
  auto head = ParseRequestHead(c.head, &status);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(head.ok(), c.status == 200);
  if (head.ok()) {
    EXPECT_EQ(head->path, c.path);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestHeadTest,
    ::testing::Values(
        HeadCase{"Get", "GET /metrics HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n", 200, "/metrics"},
        HeadCase{"Http10NoHeaders", "GET /healthz HTTP/1.0\r\n\r\n", 200, "/healthz"},
        HeadCase{"QueryDropped", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", 200, "/metrics"},
        HeadCase{"ZeroLength", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 200, "/"},
        HeadCase{"Post", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, ""},
        HeadCase{"Head", "HEAD /metrics HTTP/1.1\r\n\r\n", 405, ""},
        HeadCase{"Body", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 400, ""},
        HeadCase{"Chunked", "GET / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", 400, ""},
        HeadCase{"Version", "GET / HTTP/2.0\r\n\r\n", 400, ""},
        HeadCase{"AbsoluteTarget", "GET http://a/ HTTP/1.1\r\n\r\n", 400, ""},
        HeadCase{"ExtraSpace", "GET  / HTTP/1.1\r\n\r\n", 400, ""},
        HeadCase{"NoVersion", "GET /\r\n\r\n", 400, ""},
        HeadCase{"HeaderWithoutColon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 400, ""},
        HeadCase{"SpaceInName", "GET / HTTP/1.1\r\nHo st: a\r\n\r\n", 400, ""},
        HeadCase{"ControlInValue", "GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n", 400, ""},
        HeadCase{"BinaryMethod", std::string("\x16\x03\x01 / HTTP/1.1\r\n\r\n"), 400, ""}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(RequestHeadLengthTest, CountsThroughTheBlankLine) {
  EXPECT_EQ(RequestHeadLength("GET / HTTP/1.1\r\n"), 0u);
  EXPECT_EQ(RequestHeadLength("GET / HTTP/1.1\n\n"), 0u);  // bare line feeds never end a head
  EXPECT_EQ(RequestHeadLength("GET / HTTP/1.1\r\n\r\nrest"), 18u);
}

// ---- The server ----------------------------------------------------------

// The server as the agent runs it: served by a context's wait, on a
// thread of its own here, until the context is cancelled.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = HttpServer::Listen(*ParseListenAddress("127.0.0.1:0"), [](std::string_view path) {
      if (path != "/hello") return HttpAnswer{.status = 404, .body = "not found\n"};
      return HttpAnswer{.content_type = "text/x-test", .body = "hi\n"};
    });
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    ASSERT_NE(server_->port(), 0);
    context_.ServeWhileWaiting(server_->listener(),
                               [this](std::span<const int> wake, auto deadline) { return server_->ServeOne(wake, deadline); });
    waiter_ = std::thread([this] { context_.WaitUntil(std::chrono::steady_clock::time_point::max()); });
  }
  void TearDown() override { Stop(); }
  void Stop() {
    context_.Cancel();
    if (waiter_.joinable()) waiter_.join();
  }
  // A client that connects and sends nothing, once the server has taken
  // its connection; invalid when it cannot connect.
  UniqueFd ConnectSilently() const {
    UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return silent;
  }
  Context context_{Env::Default()};
  std::unique_ptr<HttpServer> server_;
  std::thread waiter_;
};

TEST_F(HttpServerTest, AnswersAndCloses) {
  EXPECT_EQ(RawGet(server_->port(), "/hello"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/x-test\r\nContent-Length: 3\r\nConnection: close\r\n\r\nhi\n");
  EXPECT_THAT(RawGet(server_->port(), "/other"), StartsWith("HTTP/1.1 404 Not Found\r\n"));
  std::string post = RawHttpExchange(server_->port(), "DELETE /hello HTTP/1.1\r\n\r\n");
  EXPECT_THAT(post, StartsWith("HTTP/1.1 405 Method Not Allowed\r\n"));
  EXPECT_THAT(post, HasSubstr("\r\nAllow: GET\r\n"));
}

TEST_F(HttpServerTest, RefusesOversizedAndGarbageHeads) {
  EXPECT_THAT(RawHttpExchange(server_->port(), "GET /hello HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a')),
              StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  std::string garbage;
  for (int i = 0; i < 600; ++i) garbage += static_cast<char>((i * 37) % 256);
  garbage += "\r\n\r\n";
  EXPECT_THAT(RawHttpExchange(server_->port(), garbage), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  // Still serving.
  EXPECT_THAT(RawGet(server_->port(), "/hello"), StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(HttpServerTest, ASilentClientHoldsTheServerOnlyForItsTime) {
  UniqueFd silent = ConnectSilently();
  ASSERT_TRUE(silent.valid());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(RawGet(server_->port(), "/hello"), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kConnectionTime + std::chrono::seconds(2));
  char byte = 0;
  EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0) << "the silent connection was closed without an answer";
}

TEST_F(HttpServerTest, CancellationEndsAConnectionInProgress) {
  UniqueFd silent = ConnectSilently();
  ASSERT_TRUE(silent.valid());
  const auto start = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(HttpServerListenTest, ListensOnIpv6AndNamesABusyAddress) {
  auto first = HttpServer::Listen(*ParseListenAddress("[::1]:0"), [](std::string_view) { return HttpAnswer{}; });
  if (!first.ok()) GTEST_SKIP() << "no IPv6 loopback: " << first.error().message();
  Context context{Env::Default()};
  context.ServeWhileWaiting((*first)->listener(), [&](std::span<const int> wake, auto deadline) { return (*first)->ServeOne(wake, deadline); });
  std::thread waiter([&] { context.WaitUntil(std::chrono::steady_clock::time_point::max()); });
  EXPECT_THAT(RawGet((*first)->port(), "/", "::1"), StartsWith("HTTP/1.1 200 OK\r\n"));
  context.Cancel();
  waiter.join();
  auto second = HttpServer::Listen(*ParseListenAddress("[::1]:" + std::to_string((*first)->port())),
                                   [](std::string_view) { return HttpAnswer{}; });
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "listen [::1]:" + std::to_string((*first)->port()) + ": address already in use");
}

// An IPv4-mapped address listens on its IPv4 address (an IPv6 socket
// cannot bind it: "invalid argument"), and a busy one is named as written.
TEST(HttpServerListenTest, ListensOnTheIpv4AddressAMappedAddressStandsFor) {
  auto first =
      HttpServer::Listen(*ParseListenAddress("[::ffff:127.0.0.1]:0"), [](std::string_view) { return HttpAnswer{}; });
  ASSERT_TRUE(first.ok()) << first.error().message();
  Context context{Env::Default()};
  context.ServeWhileWaiting((*first)->listener(), [&](std::span<const int> wake, auto deadline) { return (*first)->ServeOne(wake, deadline); });
  std::thread waiter([&] { context.WaitUntil(std::chrono::steady_clock::time_point::max()); });
  EXPECT_THAT(RawGet((*first)->port(), "/"), StartsWith("HTTP/1.1 200 OK\r\n"));
  context.Cancel();
  waiter.join();
  const std::string port = std::to_string((*first)->port());
  auto second = HttpServer::Listen(*ParseListenAddress("[::ffff:127.0.0.1]:" + port),
                                   [](std::string_view) { return HttpAnswer{}; });
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "listen [::ffff:127.0.0.1]:" + port + ": address already in use");
}

}  // namespace
}  // namespace tavrik::base
