// SPDX-License-Identifier: Apache-2.0
#include "http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "context/signals.h"
#include "crypto/certs.h"
#include "crypto/secret.h"
#include "http/proxy.h"
#include "http/url.h"
#include "support/error_matchers.h"
#include "support/process_memory.h"
#include "support/scoped_env.h"
#include "support/test_http_server.h"
#include "support/test_raw_servers.h"
#include "support/test_tls.h"

namespace tavrik::base {
namespace {

using testsupport::ConnectProxy;
using testsupport::ScopedEnv;
using testsupport::RawServer;
using testsupport::TestCertificateAuthority;
using testsupport::TestHttpServer;
using testsupport::TlsIdentity;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;

HttpClient MakeClient(Duration timeout = 10 * kSecond, std::optional<std::string> pinned_ca_pem = std::nullopt) {
  return HttpClient(HttpClientOptions{timeout, std::move(pinned_ca_pem)});
}

HttpRequest Get(std::string url) { return HttpRequest{"GET", std::move(url), {}, std::nullopt}; }

// ---- Requests and answers over plain HTTP ------------------------------------

class HttpClientTest : public testing::Test {
 protected:
  void SetUp() override { env_.ClearProxies(); }

  ScopedEnv env_;
  TestHttpServer server_;
  Context ctx_{Env::Default()};
};

TEST_F(HttpClientTest, ReturnsStatusHeadersInOrderAndBody) {
  server_.SetHandler([](const httplib::Request&, httplib::Response& response) {
    response.status = 418;
    response.set_header("X-First", "1");
    response.set_header("X-Second", "  two  ");
    response.set_header("X-First", "again");
    response.set_content("teapot", "text/plain");
  });
  HttpClient client = MakeClient();
  Result<HttpResponse> response = client.Do(ctx_, Get(server_.url() + "/v1/x?q=1"));
  ASSERT_THAT(response, testsupport::Succeeds());
  EXPECT_EQ(response->status, 418);
  EXPECT_EQ(response->body, "teapot");
  EXPECT_EQ(response->Header("x-first"), "1");
  EXPECT_EQ(response->Header("X-SECOND"), "two");
  EXPECT_EQ(response->Header("Content-Type"), "text/plain");
  EXPECT_EQ(response->Header("X-Missing"), std::nullopt);
  std::vector<std::string> firsts;
  for (const auto& [name, value] : response->headers) {
    if (name == "X-First") firsts.push_back(value);
  }
  EXPECT_THAT(firsts, ElementsAre("1", "again"));
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/v1/x?q=1");
}

TEST_F(HttpClientTest, RedirectIsTheAnswer) {
  server_.SetHandler([](const httplib::Request& request, httplib::Response& response) {
    if (request.path == "/start") {
      response.status = 302;
      response.set_header("Location", "/elsewhere");
      response.set_content("moved", "text/html");
    }
  });
  HttpClient client = MakeClient();
  Result<HttpResponse> response = client.Do(ctx_, Get(server_.url() + "/start"));
  ASSERT_THAT(response, testsupport::Succeeds());
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->Header("Location"), "/elsewhere");
  EXPECT_EQ(response->body, "moved");
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(HttpClientTest, SendsPathAsBuilt) {
  HttpClient client = MakeClient();
  std::string path = "/v1/releases/" + EscapePathSegment("..") + "/../" + EscapePathSegment("a/b") + "/./attest";
  Result<HttpResponse> response = client.Do(ctx_, Get(server_.url() + path));
  ASSERT_THAT(response, testsupport::Succeeds());
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/v1/releases/../../a%2Fb/./attest");
}

TEST_F(HttpClientTest, ReadsAtMostOneMebibyte) {
  const std::string big(2 * kMaxResponseBody, 'x');
  const std::string exact(kMaxResponseBody, 'y');
  server_.SetHandler([&](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.path == "/big" ? big : exact, "application/octet-stream");
  });
  HttpClient client = MakeClient();

  Result<HttpResponse> cut = client.Do(ctx_, Get(server_.url() + "/big"));
  ASSERT_THAT(cut, testsupport::Succeeds());
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body.size(), kMaxResponseBody);
  EXPECT_EQ(cut->body, big.substr(0, kMaxResponseBody));

  Result<HttpResponse> whole = client.Do(ctx_, Get(server_.url() + "/exact"));
  ASSERT_THAT(whole, testsupport::Succeeds());
  EXPECT_EQ(whole->body, exact);
}

TEST_F(HttpClientTest, EmptyPostCarriesNoContentType) {
  HttpClient client = MakeClient();
  HttpRequest request{"POST", server_.url() + "/bootstrap", {{"Authorization", "Bearer abc"}}, std::nullopt};
  Result<HttpResponse> response = client.Do(ctx_, request);
  ASSERT_THAT(response, testsupport::Succeeds());
  ASSERT_EQ(server_.request_count(), 1u);
  TestHttpServer::Recorded sent = server_.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer abc");
  EXPECT_EQ(sent.Header("Content-Length"), "0");
  EXPECT_FALSE(sent.HasHeader("Content-Type"));
  EXPECT_FALSE(sent.HasHeader("User-Agent"));
  EXPECT_FALSE(sent.HasHeader("Expect"));
  EXPECT_FALSE(sent.HasHeader("Accept-Encoding"));
  EXPECT_EQ(sent.body, "");
}

TEST_F(HttpClientTest, PostSendsBodyAndOnlyTheCallersHeaders) {
  HttpClient client = MakeClient();
  // Larger than libcurl's threshold for "Expect: 100-continue".
  std::string body = "{\"evidence\":\"" + std::string(2 * 1024 * 1024, 'e') + "\"}";
  HttpRequest with_type{"POST", server_.url() + "/a", {{"Content-Type", "application/json"}}, body};
  HttpRequest without_type{"POST", server_.url() + "/b", {}, std::string("raw")};
  ASSERT_TRUE(client.Do(ctx_, with_type).ok());
  ASSERT_TRUE(client.Do(ctx_, without_type).ok());
  std::vector<TestHttpServer::Recorded> sent = server_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, body);
  EXPECT_FALSE(sent[0].HasHeader("Expect"));
  EXPECT_FALSE(sent[1].HasHeader("Content-Type"));
  EXPECT_EQ(sent[1].body, "raw");
}

TEST_F(HttpClientTest, GetSendsNoBody) {
  HttpClient client = MakeClient();
  ASSERT_TRUE(client.Do(ctx_, Get(server_.url() + "/challenge")).ok());
  TestHttpServer::Recorded sent = server_.requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_FALSE(sent.HasHeader("Content-Length"));
  EXPECT_FALSE(sent.HasHeader("Content-Type"));
}

TEST_F(HttpClientTest, HeaderThatCannotBeSentFailsWithoutTraffic) {
  HttpClient client = MakeClient();
  HttpRequest request{"GET", server_.url() + "/", {{"Authorization", "Bearer a\r\nX-Injected: 1"}}, std::nullopt};
  Result<HttpResponse> response = client.Do(ctx_, request);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().As<RequestBuildError>(), nullptr);
  EXPECT_THAT(response.error().message(), HasSubstr("invalid header field value"));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST(HttpClientAnswers, KeepsOnlyTheFinalHeaderBlock) {
  Context ctx{Env::Default()};
  RawServer server(RawServer::Mode::kAnswerThenStall,
                   "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                   "HTTP/1.1 200 OK\r\nX-Folded: one\r\n  two\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "2\r\nok\r\n0\r\nX-Trailer: t\r\n\r\n");
  HttpClient client = MakeClient();
  Result<HttpResponse> response = client.Do(ctx, Get(server.url() + "/"));
  ASSERT_THAT(response, testsupport::Succeeds());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "ok");
  EXPECT_THAT(response->headers, ElementsAre(Pair("X-Folded", "one two"), Pair("Transfer-Encoding", "chunked")));
}

TEST(HttpClientAnswers, BodyCutShortIsAnError) {
  Context ctx{Env::Default()};
  RawServer server(RawServer::Mode::kAnswerThenClose, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  HttpClient client = MakeClient();
  Result<HttpResponse> response = client.Do(ctx, Get(server.url() + "/"));
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().message(), StartsWith("Get \"" + server.url() + "/\": Transferred a partial file"));
}

TEST(HttpClientAnswers, HeaderLineOverTheLimitIsNamedAsSuch) {
  Context ctx{Env::Default()};
  RawServer server(RawServer::Mode::kAnswerThenClose,
                   "HTTP/1.1 200 OK\r\nX-Long: " + std::string(200 * 1024, 'a') + "\r\nContent-Length: 0\r\n\r\n");
  HttpClient client = MakeClient();
  Result<HttpResponse> response = client.Do(ctx, Get(server.url() + "/"));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(),
            "Get \"" + server.url() + "/\": response header line longer than 102400 bytes");
}

// ---- Failures ----------------------------------------------------------------

TEST(HttpClientErrors, UnparsableURLIsABuildError) {
  Context ctx{Env::Default()};
  HttpClient client = MakeClient();
  for (const char* url : {"127.0.0.1:8080/v1", "http://h:99999/", "http://user:secret@h:x/", "/relative"}) {
    Result<HttpResponse> response = client.Do(ctx, HttpRequest{"POST", url, {}, std::string("{}")});
    ASSERT_FALSE(response.ok()) << url;
    EXPECT_NE(response.error().As<RequestBuildError>(), nullptr) << url;
    EXPECT_THAT(response.error().message(), StartsWith("parse \"")) << url;
    EXPECT_THAT(response.error().message(), Not(HasSubstr("secret")));
  }
}

TEST(HttpClientErrors, InvalidMethodIsABuildError) {
  Context ctx{Env::Default()};
  HttpClient client = MakeClient();
  Result<HttpResponse> response = client.Do(ctx, HttpRequest{"GET X", "http://127.0.0.1:1/", {}, std::nullopt});
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().As<RequestBuildError>(), nullptr);
}

TEST(HttpClientErrors, UnsupportedSchemeFailsWhenSent) {
  Context ctx{Env::Default()};
  HttpClient client = MakeClient();
  for (const char* url : {"ftp://127.0.0.1:1/x", "gopher://127.0.0.1:1/", "dict://127.0.0.1:1/x"}) {
    Result<HttpResponse> response = client.Do(ctx, Get(url));
    ASSERT_FALSE(response.ok()) << url;
    EXPECT_EQ(response.error().As<RequestBuildError>(), nullptr) << url;
    EXPECT_THAT(response.error().message(), StartsWith("Get \"" + std::string(url) + "\": Unsupported protocol"));
  }
}

TEST(HttpClientErrors, RefusedConnectionNamesMethodAndRedactedURL) {
  Context ctx{Env::Default()};
  HttpClient client = MakeClient();
  Result<HttpResponse> response =
      client.Do(ctx, HttpRequest{"POST", "http://127.0.0.1:1/v1", {}, std::string("{}")});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().As<RequestBuildError>(), nullptr);
  EXPECT_THAT(response.error().message(), StartsWith("Post \"http://127.0.0.1:1/v1\": Couldn't connect to server"));

  response = client.Do(ctx, Get("http://agent:secret@127.0.0.1:1/v1"));
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().message(), StartsWith("Get \"http://agent:xxxxx@127.0.0.1:1/v1\": "));
  EXPECT_THAT(response.error().message(), Not(HasSubstr("secret")));
}

// A value libcurl refuses (each longer than its limit of 8000000 bytes)
// fails before any traffic, naming the option.
TEST(HttpClientErrors, RefusedOptionIsNamed) {
  struct Case {
    const char* option;
    std::string method;
    std::string https_proxy;
  };
  const std::string too_long(8'000'001, 'A');
  const Case cases[] = {
      {.option = "CURLOPT_CUSTOMREQUEST", .method = too_long, .https_proxy = ""},
      {.option = "CURLOPT_PROXY", .method = "GET", .https_proxy = "http://" + too_long},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.ClearProxies();
    if (!c.https_proxy.empty()) env.Set("HTTPS_PROXY", c.https_proxy);
    Context ctx{Env::Default()};
    HttpClient client = MakeClient();
    Result<HttpResponse> response = client.Do(ctx, HttpRequest{c.method, "https://attest.test:1/", {}, std::nullopt});
    ASSERT_FALSE(response.ok()) << c.option;
    EXPECT_THAT(response.error().message(),
                EndsWith(std::string(" \"https://attest.test:1/\": cannot configure the transfer: ") + c.option +
                         ": A libcurl function was given a bad argument"));
  }
}

TEST(HttpClientErrors, TimeOutBoundsTheWholeExchange) {
  Context ctx{Env::Default()};
  RawServer body_stalls(RawServer::Mode::kAnswerThenStall);
  HttpClient client = MakeClient(300 * kMillisecond);
  auto start = std::chrono::steady_clock::now();
  Result<HttpResponse> response = client.Do(ctx, Get(body_stalls.url() + "/v1"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().message(), HasSubstr("Timeout was reached"));
  EXPECT_FALSE(response.error().Is(ErrCanceled()));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

// ---- Cancellation --------------------------------------------------------------

struct StallCase {
  const char* name;
  RawServer::Mode mode;
  const char* scheme;
};

class CancellationTest : public testing::TestWithParam<StallCase> {};

TEST_P(CancellationTest, EndsTheTransferAtOnce) {
  RawServer server(GetParam().mode);
  Context ctx{Env::Default()};
  HttpClient client = MakeClient(20 * kSecond);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  std::string url = server.url(GetParam().scheme) + "/v1/releases/r/attest";
  Result<HttpResponse> response = client.Do(ctx, HttpRequest{"POST", url, {}, std::string("{}")});
  auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().Is(ErrCanceled()));
  EXPECT_EQ(response.error().message(), "Post \"" + url + "\": context canceled");
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

// A stop signal reaches a transfer blocked in its poll just as a
// cancellation does.
TEST_P(CancellationTest, StopSignalEndsTheTransferAtOnce) {
  RawServer server(GetParam().mode);
  Context ctx{Env::Default()};
  HttpClient client = MakeClient(20 * kSecond);
  SignalWatcher watcher(ctx);
  std::thread sender([waiter = pthread_self()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_kill(waiter, SIGTERM);
  });
  auto start = std::chrono::steady_clock::now();
  std::string url = server.url(GetParam().scheme) + "/v1/releases/r/attest";
  Result<HttpResponse> response = client.Do(ctx, HttpRequest{"POST", url, {}, std::string("{}")});
  auto elapsed = std::chrono::steady_clock::now() - start;
  sender.join();
  EXPECT_THAT(response, testsupport::FailsWith("Post \"" + url + "\": context canceled"));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(Stages, CancellationTest,
                         testing::Values(StallCase{"Connect", RawServer::Mode::kNeverAccept, "http"},
                                         StallCase{"TlsHandshake", RawServer::Mode::kSilent, "https"},
                                         StallCase{"Headers", RawServer::Mode::kSilent, "http"},
                                         StallCase{"Body", RawServer::Mode::kAnswerThenStall, "http"}),
                         [](const testing::TestParamInfo<StallCase>& param_info) { return param_info.param.name; });

TEST(Cancellation, CancelledContextSendsNothing) {
  TestHttpServer server;
  Context ctx{Env::Default()};
  ctx.Cancel();
  HttpClient client = MakeClient();
  Result<HttpResponse> response = client.Do(ctx, Get(server.url() + "/"));
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().Is(ErrCanceled()));
  EXPECT_EQ(server.request_count(), 0u);
}

// ---- Connections ---------------------------------------------------------------

// One client's exchanges share one connection, over HTTP and HTTPS alike.
TEST(HttpClientConnections, ConsecutiveExchangesShareOneConnection) {
  ScopedEnv env;
  env.ClearProxies();
  TestCertificateAuthority ca;
  TlsIdentity identity = ca.IssueServer({"localhost"});
  TestHttpServer plain;
  TestHttpServer tls(identity);
  Context ctx{Env::Default()};
  for (TestHttpServer* server : {&plain, &tls}) {
    HttpClient client = MakeClient(10 * kSecond, server == &tls ? std::optional(ca.certificate_pem()) : std::nullopt);
    ASSERT_TRUE(client.Do(ctx, Get(server->url() + "/challenge")).ok());
    Result<HttpResponse> second =
        client.Do(ctx, HttpRequest{"POST", server->url() + "/renew", {{"Content-Type", "application/json"}}, "{}"});
    ASSERT_THAT(second, testsupport::Succeeds());
    std::vector<TestHttpServer::Recorded> requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].remote_port, requests[1].remote_port) << server->url();
    // Nothing of the first request's options carries over to the second.
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, "{}");
  }
}

// A kept connection that the server has closed is opened again.
TEST(HttpClientConnections, ConnectionClosedByTheServerIsReopened) {
  RawServer server(RawServer::Mode::kAnswerThenClose, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  HttpClient client = MakeClient();
  Context ctx{Env::Default()};
  for (int i = 0; i < 2; ++i) {
    Result<HttpResponse> response =
        client.Do(ctx, HttpRequest{"POST", server.url() + "/v1/renew", {}, std::string("{}")});
    ASSERT_THAT(response, testsupport::Succeeds()) << i;
    EXPECT_EQ(response->body, "ok");
  }
  EXPECT_EQ(server.accepted(), 2);
}

// ---- TLS with a pinned CA ------------------------------------------------------

class PinnedTlsTest : public testing::Test {
 protected:
  void SetUp() override { env_.ClearProxies(); }

  ScopedEnv env_;
  TestCertificateAuthority ca_;
  TestCertificateAuthority other_ca_{"another test CA"};
  TlsIdentity identity_ = ca_.IssueServer({"attest.localhost", "localhost"});
  TestHttpServer server_{identity_};
  Context ctx_{Env::Default()};
};

TEST_F(PinnedTlsTest, TrustsExactlyThePinnedCA) {
  HttpClient pinned = MakeClient(10 * kSecond, ca_.certificate_pem());
  Result<HttpResponse> response = pinned.Do(ctx_, Get(server_.url() + "/v1"));
  ASSERT_THAT(response, testsupport::Succeeds());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "ok");

  HttpClient other = MakeClient(10 * kSecond, other_ca_.certificate_pem());
  Result<HttpResponse> rejected = other.Do(ctx_, Get(server_.url() + "/v1"));
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().As<RequestBuildError>(), nullptr);
  EXPECT_THAT(rejected.error().message(), StartsWith("Get \"" + server_.url() + "/v1\": "));

  // The system trust store does not know the test CA either.
  HttpClient system = MakeClient();
  EXPECT_FALSE(system.Do(ctx_, Get(server_.url() + "/v1")).ok());
  EXPECT_EQ(server_.request_count(), 1u);
}

// The pinned bundle is parsed once per client; every new connection of the
// client still verifies against it, and only against it.
TEST_F(PinnedTlsTest, EveryNewConnectionVerifiesAgainstThePinnedBundle) {
  const HttpRequest closing{"GET", server_.url() + "/v1", {{"Connection", "close"}}, std::nullopt};
  HttpClient pinned = MakeClient(10 * kSecond, ca_.certificate_pem());
  HttpClient other = MakeClient(10 * kSecond, other_ca_.certificate_pem());
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(pinned.Do(ctx_, closing), testsupport::Succeeds()) << i;
    EXPECT_FALSE(other.Do(ctx_, closing).ok()) << i;
  }
  std::vector<TestHttpServer::Recorded> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].remote_port, requests[1].remote_port);
}

// What a TLS connection decrypted is not left in OpenSSL's buffers, in use
// or freed, once it was handed over: here a body that only the wire
// carried (the server sends it from a buffer it wipes, the caller wipes its
// copy) is found in the process's memory no more often than a string of the
// same kind that never travelled.
TEST_F(PinnedTlsTest, ReceivedPlaintextIsNotLeftInTlsBuffers) {
  auto random_text = [] {
    std::random_device random;
    std::string text = "plaintext-";
    for (int i = 0; i < 32; ++i) text += "0123456789abcdef"[random() % 16];
    return text;
  };
  const std::string secret = random_text();
  const std::string control = random_text();
  server_.SetHandler([&](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(
        secret.size(), "text/plain", [&](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset != 0) return true;
          std::string sent = secret;
          sink.write(sent.data(), sent.size());
          Wipe(sent);
          return true;
        });
  });
  {
    HttpClient pinned = MakeClient(10 * kSecond, ca_.certificate_pem());
    Result<HttpResponse> response = pinned.Do(ctx_, Get(server_.url() + "/v1"));
    ASSERT_THAT(response, testsupport::Succeeds());
    ASSERT_EQ(response->body, secret);
    Wipe(response->body);
  }
  server_.Stop();
  auto counts = testsupport::CountInProcessMemory(::getpid(), {secret, control});
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ((*counts)[0], (*counts)[1]);
}

// As with any bundle libcurl loads, a pinned certificate below a root (here
// the server's own) is a trust anchor.
TEST_F(PinnedTlsTest, PinnedServerCertificateIsTrustedItself) {
  HttpClient pinned = MakeClient(10 * kSecond, identity_.certificate_pem);
  EXPECT_THAT(pinned.Do(ctx_, Get(server_.url() + "/v1")), testsupport::Succeeds());
}

TEST_F(PinnedTlsTest, AcceptsABundleFilteredFromMixedPEM) {
  std::string bundle = "junk before\n" + identity_.key_pem + other_ca_.certificate_pem() + ca_.certificate_pem();
  Result<std::string> filtered = FilterPemCertificates(bundle);
  ASSERT_THAT(filtered, testsupport::Succeeds());
  HttpClient pinned = MakeClient(10 * kSecond, *filtered);
  Result<HttpResponse> response = pinned.Do(ctx_, Get(server_.url_for_host("localhost") + "/"));
  ASSERT_THAT(response, testsupport::Succeeds());
}

TEST_F(PinnedTlsTest, PinnedClientIgnoresProxySettings) {
  ConnectProxy proxy;
  env_.Set("HTTPS_PROXY", proxy.url());
  env_.Set("https_proxy", proxy.url());
  HttpClient pinned = MakeClient(10 * kSecond, ca_.certificate_pem());
  Result<HttpResponse> response = pinned.Do(ctx_, Get(server_.url_for_host("attest.localhost") + "/v1"));
  ASSERT_THAT(response, testsupport::Succeeds());
  EXPECT_THAT(proxy.request_lines(), IsEmpty());
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(PinnedTlsTest, UnpinnedClientTunnelsThroughTheProxy) {
  ConnectProxy proxy;
  env_.Set("HTTPS_PROXY", proxy.url());
  HttpClient system = MakeClient();
  std::string url = server_.url_for_host("attest.test") + "/v1";
  Result<HttpResponse> response = system.Do(ctx_, Get(url));
  // The tunnel is made; the system trust store then refuses the test CA.
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().message(), StartsWith("Get \"" + url + "\": "));
  EXPECT_THAT(proxy.request_lines(),
              ElementsAre("CONNECT attest.test:" + std::to_string(server_.port()) + " HTTP/1.1"));
}

// ---- Proxies for plain HTTP ----------------------------------------------------

class HttpProxyTest : public testing::Test {
 protected:
  void SetUp() override { env_.ClearProxies(); }

  std::string TargetLine(const std::string& host, const std::string& path) {
    return "GET http://" + host + ":" + std::to_string(server_.port()) + path + " HTTP/1.1";
  }

  ScopedEnv env_;
  TestHttpServer server_;
  ConnectProxy proxy_;
  Context ctx_{Env::Default()};
  HttpClient client_ = MakeClient();
};

TEST_F(HttpProxyTest, UpperCaseHttpProxyIsUsed) {
  env_.Set("HTTP_PROXY", proxy_.url());
  Result<HttpResponse> response = client_.Do(ctx_, Get(server_.url_for_host("attest.localhost") + "/x"));
  ASSERT_THAT(response, testsupport::Succeeds());
  EXPECT_EQ(response->body, "ok");
  EXPECT_THAT(proxy_.request_lines(), ElementsAre(TargetLine("attest.localhost", "/x")));
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/x");
}

TEST_F(HttpProxyTest, LowerCaseWins) {
  env_.Set("HTTP_PROXY", "http://127.0.0.1:1");
  env_.Set("http_proxy", proxy_.url().substr(std::string("http://").size()));  // no scheme: http
  Result<HttpResponse> response = client_.Do(ctx_, Get(server_.url_for_host("attest.localhost") + "/y"));
  ASSERT_THAT(response, testsupport::Succeeds());
  EXPECT_THAT(proxy_.request_lines(), ElementsAre(TargetLine("attest.localhost", "/y")));
}

TEST_F(HttpProxyTest, NoProxyGoesDirect) {
  env_.Set("HTTP_PROXY", proxy_.url());
  env_.Set("NO_PROXY", "example.com, .localhost");
  Result<HttpResponse> response = client_.Do(ctx_, Get(server_.url_for_host("attest.localhost") + "/z"));
  ASSERT_THAT(response, testsupport::Succeeds());
  EXPECT_THAT(proxy_.request_lines(), IsEmpty());
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(HttpProxyTest, LoopbackIsNeverProxied) {
  env_.Set("HTTP_PROXY", proxy_.url());
  env_.Set("http_proxy", proxy_.url());
  for (std::string host : {"127.0.0.1", "localhost"}) {
    Result<HttpResponse> response = client_.Do(ctx_, Get(server_.url_for_host(host) + "/"));
    ASSERT_THAT(response, testsupport::Succeeds()) << host;
  }
  EXPECT_THAT(proxy_.request_lines(), IsEmpty());
  EXPECT_EQ(server_.request_count(), 2u);
}

// ---- Proxy selection -----------------------------------------------------------

struct ProxyCase {
  const char* url;
  std::map<std::string, std::string> env;
  const char* proxy;  // expected; "" for a direct connection
};

// Named in test output by its input, not by its bytes.
void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.url << " with " << testing::PrintToString(c.env); }

class ProxyFromEnvironmentTest : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyFromEnvironmentTest, Selects) {
  const ProxyCase& c = GetParam();
  Result<Url> url = ParseUrl(c.url);
  ASSERT_THAT(url, testsupport::Succeeds());
  auto lookup = [&](const char* name) -> const char* {
    auto found = c.env.find(name);
    return found == c.env.end() ? nullptr : found->second.c_str();
  };
  EXPECT_EQ(ProxyFromEnvironment(*url, lookup), c.proxy) << c.url;
}

const std::map<std::string, std::string> kBoth = {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://ps:2"}};

std::map<std::string, std::string> WithNoProxy(const std::string& no_proxy) {
  auto env = kBoth;
  env["NO_PROXY"] = no_proxy;
  return env;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyFromEnvironmentTest,
    testing::Values(
        // The variable follows the scheme, whatever its letter case.
        ProxyCase{"http://a.example/", kBoth, "http://p:1"},
        ProxyCase{"HTTPS://a.example/", kBoth, "http://ps:2"},
        ProxyCase{"ftp://a.example/", kBoth, ""},
        ProxyCase{"https://a.example/", {{"HTTP_PROXY", "http://p:1"}}, ""},
        ProxyCase{"http://a.example/", {}, ""},
        // Lower case wins; an empty variable counts as unset.
        ProxyCase{"http://a.example/", {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, "http://low:1"},
        ProxyCase{"https://a.example/", {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", ""}}, "http://up:1"},
        ProxyCase{"https://a.example/", {{"HTTPS_PROXY", "https://secure:3"}}, "https://secure:3"},
        ProxyCase{"https://a.example/", {{"HTTPS_PROXY", "proxy.corp:3128"}}, "http://proxy.corp:3128"},
        // Loopback hosts.
        ProxyCase{"http://localhost:8080/", kBoth, ""},
        ProxyCase{"http://LocalHost/", kBoth, ""},
        ProxyCase{"https://127.0.0.1/", kBoth, ""},
        ProxyCase{"https://127.255.0.9/", kBoth, ""},
        ProxyCase{"https://[::1]:8443/", kBoth, ""},
        ProxyCase{"https://128.0.0.1/", kBoth, "http://ps:2"},
        ProxyCase{"https://attest.localhost/", kBoth, "http://ps:2"},
        // NO_PROXY.
        ProxyCase{"https://a.example/", WithNoProxy("*"), ""},
        ProxyCase{"https://a.example/", WithNoProxy("a.example"), ""},
        ProxyCase{"https://A.Example/", WithNoProxy("other, A.EXAMPLE "), ""},
        ProxyCase{"https://x.a.example/", WithNoProxy("a.example"), ""},
        ProxyCase{"https://a.example/", WithNoProxy(".a.example"), ""},
        ProxyCase{"https://x.a.example/", WithNoProxy("*.a.example"), ""},
        ProxyCase{"https://xa.example/", WithNoProxy("a.example"), "http://ps:2"},
        ProxyCase{"https://a.example.org/", WithNoProxy("a.example"), "http://ps:2"},
        ProxyCase{"https://a.example/", WithNoProxy("a.example:443"), ""},
        ProxyCase{"https://a.example:8443/", WithNoProxy("a.example:443"), "http://ps:2"},
        ProxyCase{"http://a.example/", WithNoProxy("a.example:80"), ""},
        ProxyCase{"https://10.1.2.3/", WithNoProxy("10.0.0.0/8"), ""},
        ProxyCase{"https://11.1.2.3/", WithNoProxy("10.0.0.0/8"), "http://ps:2"},
        ProxyCase{"https://10.1.2.3/", WithNoProxy("10.1.2.3"), ""},
        ProxyCase{"https://10.1.2.3:9/", WithNoProxy("10.1.2.3:9"), ""},
        ProxyCase{"https://[2001:db8::5]/", WithNoProxy("2001:db8::/32"), ""},
        ProxyCase{"https://[2001:db8::5]/", WithNoProxy("[2001:db8::5]:443"), ""},
        ProxyCase{"https://[2001:db8::5]/", WithNoProxy("2001:db8::6"), "http://ps:2"},
        ProxyCase{"https://a.example/", {{"HTTPS_PROXY", "http://ps:2"}, {"no_proxy", "a.example"}}, ""},
        ProxyCase{"https://a.example/", {{"HTTPS_PROXY", "http://ps:2"}, {"no_proxy", ""}, {"NO_PROXY", "*"}}, ""},
        ProxyCase{"https://a.example/", WithNoProxy(" , ,"), "http://ps:2"}));

// ---- Pinned bundle filtering ---------------------------------------------------

TEST(FilterPemCertificates, KeepsOnlyUsableCertificates) {
  TestCertificateAuthority first("first");
  TestCertificateAuthority second("second");
  TlsIdentity leaf = first.IssueServer({"localhost"});
  const std::string broken_base64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  const std::string not_der = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  std::string with_headers = first.certificate_pem();
  with_headers.insert(with_headers.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n");
  std::string bundle = "comment\n" + broken_base64 + leaf.key_pem + not_der + with_headers +
                       second.certificate_pem() + "between\n" + leaf.certificate_pem;

  Result<std::string> filtered = FilterPemCertificates(bundle);
  ASSERT_THAT(filtered, testsupport::Succeeds());
  EXPECT_EQ(*filtered, second.certificate_pem() + leaf.certificate_pem);
}

TEST(FilterPemCertificates, NoUsableCertificateIsAnError) {
  TestCertificateAuthority ca;
  TlsIdentity leaf = ca.IssueServer({"localhost"});
  for (const std::string& pem : {std::string(), std::string("no pem at all"), leaf.key_pem,
                                 std::string("-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n"),
                                 std::string("-----BEGIN CERTIFICATE-----\nMIIB")}) {
    Result<std::string> filtered = FilterPemCertificates(pem);
    ASSERT_FALSE(filtered.ok());
    EXPECT_EQ(filtered.error().message(), "no PEM certificates");
  }
}

}  // namespace
}  // namespace tavrik::base
