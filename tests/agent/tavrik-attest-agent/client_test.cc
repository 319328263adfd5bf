// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "agent_testing.h"
#include "json/json.h"
#include "support/scoped_env.h"
#include "support/shared_text.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "support/test_tls.h"

namespace tavrik::agent {
namespace {

using testsupport::TestHttpServer;

// The record a test decodes from a 200 answer, as the renewal challenge is.
struct Challenge {
  std::string nonce;
};

std::function<base::Error(const base::Json&)> DecodeInto(Challenge& out) {
  return [&out](const base::Json& json) -> base::Error {
    auto reader = base::JsonReader::Read(json, "ChallengeResponse");
    if (!reader.ok()) return reader.error();
    auto nonce = reader->String("nonce");
    if (!nonce.ok()) return nonce.error();
    out.nonce = *nonce;
    return base::Error();
  };
}

std::shared_ptr<base::HttpClient> PlainClient() {
  return NewHttpClient(base::Env::Default(), 10 * base::kSecond, "").value();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// ---- DoJson: every status and how it is classified -------------------------

enum class Class { kNone, kTerminal, kRetryAfter, kRenewalEnded };

struct StatusCase {
  const char* name;
  int status;
  testsupport::SharedText body;
  const char* content_type;
  std::optional<std::string> retry_after;
  // The message after "attest service: GET <url>: ", or, for 200, the whole
  // message.
  std::string message;
  Class expected_class;
  base::Duration after{0};
};

class DoJsonStatusTest : public ::testing::TestWithParam<StatusCase> {
 protected:
  void SetUp() override { env_.ClearProxies(); }
  testsupport::ScopedEnv env_;
  TestHttpServer server_;
  base::Context ctx_{base::Env::Default()};
};

TEST_P(DoJsonStatusTest, ClassifiesTheAnswer) {
  const StatusCase& c = GetParam();
  server_.SetHandler([&c](const httplib::Request&, httplib::Response& response) {
    response.status = c.status;
    if (c.status == 302) response.set_header("Location", "/elsewhere");
    if (c.retry_after) response.set_header("Retry-After", *c.retry_after);
    if (!c.body.str().empty()) response.set_content(c.body.str(), c.content_type);
  });
  const std::string url = server_.url() + "/v1/renewals/r1/challenge";
  Challenge challenge;
  base::Error error = DoJson(ctx_, *PlainClient(), "GET", url, std::nullopt, DecodeInto(challenge));

  EXPECT_EQ(server_.request_count(), 1u) << "a redirect must not be followed";
  const std::string m = "attest service: GET " + url + ": " + c.message;
  switch (c.expected_class) {
    case Class::kNone:
      EXPECT_THAT(error, FailsWith(c.status == 200 ? c.message : m));
      EXPECT_THAT(error, Not(HoldsClass<TerminalError>()));
      EXPECT_THAT(error, Not(HoldsClass<RetryAfterError>()));
      EXPECT_FALSE(error.Is(ErrRenewalEnded()));
      break;
    case Class::kTerminal:
      EXPECT_THAT(error, FailsWith(m));
      EXPECT_THAT(error, HoldsClass<TerminalError>());
      break;
    case Class::kRetryAfter:
      EXPECT_THAT(error, FailsWith(m));
      ASSERT_THAT(error, HoldsClass<RetryAfterError>());
      EXPECT_EQ(error.As<RetryAfterError>()->after(), c.after);
      EXPECT_THAT(error, Not(HoldsClass<TerminalError>()));
      break;
    case Class::kRenewalEnded:
      EXPECT_THAT(error, FailsWith("renewal period ended: " + m));
      EXPECT_THAT(error, FailsWithSentinel(ErrRenewalEnded()));
      EXPECT_THAT(error, Not(HoldsClass<TerminalError>()));
      EXPECT_THAT(error, Not(HoldsClass<RetryAfterError>()));
      break;
  }
}

const std::string kServiceError = R"({"error":"nonce mismatch","reason":"bad_evidence"})";

std::string ServiceError(int status) {
  return "status " + std::to_string(status) + R"( reason="bad_evidence": nonce mismatch)";
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, DoJsonStatusTest,
    ::testing::Values(
        StatusCase{"RedirectIsNotFollowed", 302, "moved", "text/plain", std::nullopt,
                   "status 302 reason=\"\": ", Class::kNone},
        StatusCase{"BodyOverOneMebibyteIsCut", 200, R"({"nonce":")" + std::string(1536 * 1024, 'n') + R"("})",
                   "application/json", std::nullopt, "attest service response: unexpected end of JSON input",
                   Class::kNone},
        StatusCase{"EmptyOkBody", 200, "", "application/json", std::nullopt,
                   "attest service response: unexpected end of JSON input", Class::kNone},
        StatusCase{"OkBodyOfTheWrongShape", 200, R"({"nonce":5})", "application/json", std::nullopt,
                   "attest service response: json: field ChallengeResponse.nonce: want a string, got a number",
                   Class::kNone},
        StatusCase{"NoContent", 204, "", "", std::nullopt, "status 204 reason=\"\": ", Class::kNone},
        StatusCase{"BadRequest", 400, kServiceError, "application/json", std::nullopt, ServiceError(400),
                   Class::kTerminal},
        StatusCase{"NotFound", 404, kServiceError, "application/json", std::nullopt, ServiceError(404),
                   Class::kTerminal},
        StatusCase{"Unauthorized", 401, kServiceError, "application/json", std::nullopt, ServiceError(401),
                   Class::kNone},
        StatusCase{"Forbidden", 403, kServiceError, "application/json", std::nullopt, ServiceError(403), Class::kNone},
        StatusCase{"Conflict", 409, kServiceError, "application/json", std::nullopt, ServiceError(409), Class::kNone},
        StatusCase{"InternalError", 500, kServiceError, "application/json", std::nullopt, ServiceError(500),
                   Class::kNone},
        StatusCase{"Gone", 410, kServiceError, "application/json", std::nullopt, ServiceError(410),
                   Class::kRenewalEnded},
        StatusCase{"HtmlErrorPage", 503, "<html><body><h1>503 Service Unavailable</h1></body></html>", "text/html",
                   std::nullopt, "status 503 reason=\"\": ", Class::kNone},
        StatusCase{"ErrorKeysInOtherCase", 500, R"({"ERROR":"down","Reason":"maintenance"})", "application/json",
                   std::nullopt, "status 500 reason=\"maintenance\": down", Class::kNone},
        StatusCase{"InvalidUTF8IsReplacedAndTheTextKept", 403, "{\"error\":\"nonce\xffmismatch\",\"reason\":\"bad\xc3\"}",
                   "application/json", std::nullopt,
                   "status 403 reason=\"bad\uFFFD\": nonce\uFFFDmismatch", Class::kNone},
        StatusCase{"ErrorOfTheWrongTypeStaysEmpty", 500, R"({"error":5,"reason":"r\"q"})", "application/json",
                   std::nullopt, R"(status 500 reason="r\"q": )", Class::kNone},
        StatusCase{"TooManyRequestsInSeconds", 429, kServiceError, "application/json", "120", ServiceError(429),
                   Class::kRetryAfter, 120 * base::kSecond},
        StatusCase{"TooManyRequestsNegative", 429, kServiceError, "application/json", "-5", ServiceError(429),
                   Class::kRetryAfter, -5 * base::kSecond},
        StatusCase{"TooManyRequestsDate", 429, kServiceError, "application/json", "Wed, 21 Oct 2015 07:28:00 GMT",
                   ServiceError(429), Class::kRetryAfter, base::Duration::zero()},
        StatusCase{"TooManyRequestsLetters", 429, kServiceError, "application/json", "12s", ServiceError(429),
                   Class::kRetryAfter, base::Duration::zero()},
        StatusCase{"TooManyRequestsWithoutHeader", 429, kServiceError, "application/json", std::nullopt,
                   ServiceError(429), Class::kRetryAfter, base::Duration::zero()},
        StatusCase{"TooManyRequestsHugeSaturates", 429, kServiceError, "application/json", "99999999999999999999999",
                   ServiceError(429), Class::kRetryAfter, base::kMaxDuration}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ParseRetryAfter, ReadsSignedWholeSecondsOnly) {
  struct Case {
    std::optional<std::string> value;
    base::Duration after;
  } cases[] = {
      {"0", base::Duration::zero()},
      {"+7", 7 * base::kSecond},
      {"007", 7 * base::kSecond},
      {"", base::Duration::zero()},
      {"+", base::Duration::zero()},
      {"-", base::Duration::zero()},
      {" 5", base::Duration::zero()},
      {"5 ", base::Duration::zero()},
      {"1.5", base::Duration::zero()},
      {"9223372036", 9223372036 * base::kSecond},
      {"9223372037", base::kMaxDuration},
      {"-99999999999999999999", base::kMinDuration},
      {std::nullopt, base::Duration::zero()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value), c.after) << (c.value ? *c.value : "(none)");
  }
}

// ---- DoJson: the request itself ---------------------------------------------

class DoJsonTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.ClearProxies(); }
  testsupport::ScopedEnv env_;
  TestHttpServer server_;
  base::Context ctx_{base::Env::Default()};
};

TEST_F(DoJsonTest, SendsContentTypeOnlyWithABody) {
  server_.SetHandler([](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"nonce":"n-1","extra":true})", "application/json");
  });
  Challenge challenge;
  ASSERT_THAT(DoJson(ctx_, *PlainClient(), "GET", server_.url() + "/v1/c", std::nullopt, DecodeInto(challenge)),
              Succeeds());
  EXPECT_EQ(challenge.nonce, "n-1");
  base::Json value = {{"evidence", {{"teeType", "sample"}}}};
  ASSERT_THAT(DoJson(ctx_, *PlainClient(), "POST", server_.url() + "/v1/r", value, DecodeInto(challenge)), Succeeds());

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_FALSE(requests[0].HasHeader("Content-Type"));
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"evidence":{"teeType":"sample"}})");
}

TEST_F(DoJsonTest, RequestThatCannotBeBuiltIsTerminal) {
  Challenge challenge;
  for (const char* url : {"", "no scheme", "http://[::1/v1/c", "http://u:hunter2@[::1/v1/c"}) {
    base::Error error = DoJson(ctx_, *PlainClient(), "GET", url, std::nullopt, DecodeInto(challenge));
    EXPECT_THAT(error, HoldsClass<TerminalError>()) << url;
    EXPECT_THAT(error, FailsWithMessage(Not(HasSubstr("hunter2")))) << url;
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(DoJsonTest, NoAnswerIsUnclassified) {
  const std::string url = server_.url() + "/v1/c";
  server_.Stop();
  Challenge challenge;
  base::Error error = DoJson(ctx_, *PlainClient(), "GET", url, std::nullopt, DecodeInto(challenge));
  EXPECT_THAT(error, FailsWithMessage(StartsWith("Get \"" + url + "\": ")));
  EXPECT_THAT(error, Not(HoldsClass<TerminalError>()));
  EXPECT_THAT(error, Not(HoldsClass<RetryAfterError>()));
}

TEST_F(DoJsonTest, PasswordInTheURLIsNeverShown) {
  server_.SetHandler([](const httplib::Request&, httplib::Response& response) {
    response.status = 500;
    response.set_content(kServiceError, "application/json");
  });
  const std::string url = server_.url_for_host("agent:hunter2@127.0.0.1") + "/v1/c";
  Challenge challenge;
  base::Error error = DoJson(ctx_, *PlainClient(), "GET", url, std::nullopt, DecodeInto(challenge));
  EXPECT_THAT(error, FailsWith("attest service: GET " + server_.url_for_host("agent:xxxxx@127.0.0.1") +
                               "/v1/c: " + ServiceError(500)));

  server_.Stop();
  error = DoJson(ctx_, *PlainClient(), "GET", url, std::nullopt, DecodeInto(challenge));
  EXPECT_THAT(error, FailsWithMessage(AllOf(HasSubstr("agent:xxxxx@"), Not(HasSubstr("hunter2")))));
}

// ---- NewHttpClient -----------------------------------------------------------

class NewHttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.ClearProxies(); }

  base::Result<std::shared_ptr<base::HttpClient>> WithBundle(const std::string& pem) {
    WriteFile(dir_ / "ca.pem", pem);
    return NewHttpClient(base::Env::Default(), 20 * base::kSecond, dir_ / "ca.pem");
  }

  testsupport::ScopedEnv env_;
  testsupport::TempDir dir_;
  testsupport::TestCertificateAuthority ca_;
  base::Context ctx_{base::Env::Default()};
};

const char kBrokenCertificate[] = "-----BEGIN CERTIFICATE-----\nMIIBkTCB+wIJAK1\n-----END CERTIFICATE-----\n";

TEST_F(NewHttpClientTest, WithoutBundleUsesTheSystemDefaults) {
  auto client = NewHttpClient(base::Env::Default(), 20 * base::kSecond, "");
  ASSERT_THAT(client, Succeeds());
  EXPECT_EQ((*client)->options().timeout, 20 * base::kSecond);
  EXPECT_FALSE((*client)->options().pinned_ca_pem.has_value());
}

TEST_F(NewHttpClientTest, UnreadableBundleFails) {
  const std::string missing = dir_ / "missing.pem";
  EXPECT_THAT(NewHttpClient(base::Env::Default(), 20 * base::kSecond, missing),
              FailsWith("--ca-file: open " + missing + ": no such file or directory"));
}

TEST_F(NewHttpClientTest, BundleWithoutUsableCertificateFails) {
  testsupport::TlsIdentity server = ca_.IssueServer({"localhost"});
  for (const std::string& pem : {server.key_pem, std::string(kBrokenCertificate) + kBrokenCertificate, std::string(""),
                                 std::string("just text\n")}) {
    EXPECT_THAT(WithBundle(pem), FailsWith("--ca-file: no PEM certificates")) << pem;
  }
}

TEST_F(NewHttpClientTest, PinnedBundleReachesAServerItSigned) {
  TestHttpServer server(ca_.IssueServer({"localhost"}));
  server.SetHandler([](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"nonce":"pinned"})", "application/json");
  });
  // One good certificate among a private key and broken blocks.
  auto client = WithBundle(std::string("leading text\n") + kBrokenCertificate + ca_.IssueServer({"x"}).key_pem +
                           ca_.certificate_pem() + kBrokenCertificate);
  ASSERT_THAT(client, Succeeds());
  Challenge challenge;
  ASSERT_THAT(DoJson(ctx_, **client, "GET", server.url() + "/v1/c", std::nullopt, DecodeInto(challenge)), Succeeds());
  EXPECT_EQ(challenge.nonce, "pinned");
}

TEST_F(NewHttpClientTest, ServerOutsideThePinnedBundleFailsUnclassified) {
  testsupport::TestCertificateAuthority other("another CA");
  TestHttpServer server(other.IssueServer({"localhost"}));
  auto client = WithBundle(ca_.certificate_pem());
  ASSERT_THAT(client, Succeeds());
  Challenge challenge;
  base::Error error = DoJson(ctx_, **client, "GET", server.url() + "/v1/c", std::nullopt, DecodeInto(challenge));
  EXPECT_THAT(error, FailsWithMessage(StartsWith("Get \"" + server.url() + "/v1/c\": ")));
  EXPECT_THAT(error, Not(HoldsClass<TerminalError>()));
  EXPECT_THAT(error, Not(HoldsClass<RetryAfterError>()));
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace tavrik::agent
