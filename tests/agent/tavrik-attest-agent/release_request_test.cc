// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/release_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent_testing.h"
#include "json/json.h"
#include "support/closed_port.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_http_server.h"
#include "tavrik-attest-agent/client.h"
#include "text/base64.h"

namespace tavrik::agent {
namespace {

using testsupport::ClosedLoopbackPort;
using testsupport::TestHttpServer;

constexpr base::Duration kMs = base::kMillisecond;
constexpr base::Duration kS = base::kSecond;

const char kSealedJson[] =
    R"({"ephemeralPub":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",)"
    R"("nonce":"AAECAwQFBgcICQoL","ciphertext":"3q2+7w=="})";

void AnswerJson(httplib::Response& response, int status, const std::string& body) {
  response.status = status;
  response.set_content(body, "application/json");
}

class ReleaseRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearProxies();
    cfg_.attest_url = server_.url();
    cfg_.release_id = "rel-1";
    cfg_.max_wait = 60 * kS;
    runtime_.http_client = std::make_shared<base::HttpClient>(base::HttpClientOptions{10 * kS, std::nullopt});
    runtime_.log = log_.logger();
    request_.evidence.tee_type = "sample";
    request_.evidence.report = "report";
    request_.evidence.report_data = std::string(64, 'd');
    request_.evidence.runtime_data.ephemeral_pub_key = std::string(32, 'k');
    request_.evidence.runtime_data.nonce = "nonce-1";
  }

  // Answers each request with the next of `answers` (status, body); the
  // last one repeats. Records the fake clock's monotonic time of each.
  void Script(std::vector<std::pair<int, std::string>> answers) {
    server_.SetHandler([this, answers = std::move(answers)](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      attempt_times_.push_back(clock_.Monotonic());
      const auto& [status, body] = answers[std::min(attempt_times_.size(), answers.size()) - 1];
      AnswerJson(response, status, body);
    });
  }
  std::vector<base::Duration> AttemptTimes() {
    std::lock_guard lock(mutex_);
    return attempt_times_;
  }
  std::string ReleaseUrl() const { return server_.url() + "/v1/releases/rel-1/attest"; }
  std::vector<base::Json> Warnings() const { return log_.RecordsOf("attest request failed, retrying"); }

  testsupport::ScopedEnv env_;
  TestHttpServer server_;
  testsupport::FakeClock clock_;
  testsupport::ClockEnv clock_env_{clock_};
  base::Context ctx_{clock_env_};
  testsupport::LogCapture log_{clock_};
  Config cfg_;
  Runtime runtime_;
  attest::AttestRequest request_;
  std::mutex mutex_;
  std::vector<base::Duration> attempt_times_;
};

// ---- The back-off schedule ----------------------------------------------------

struct ScheduleCase {
  const char* name;
  base::Duration max_wait;
  std::vector<base::Duration> attempt_starts;
  std::vector<const char*> backoffs;  // "backoff" of each WARN record
};

class BackOffScheduleTest : public ReleaseRequestTest, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(BackOffScheduleTest, InstantFailuresAreRetriedUntilTheDeadline) {
  const ScheduleCase& c = GetParam();
  cfg_.max_wait = c.max_wait;
  cfg_.attest_url = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
  const std::string url = cfg_.attest_url + "/v1/releases/rel-1/attest";
  std::vector<base::Duration> attempt_starts = {base::Duration::zero()};
  clock_.OnSleep([&](base::Duration) { attempt_starts.push_back(clock_.Monotonic()); });

  auto answer = PostWithRetry(ctx_, *runtime_.http_client, cfg_, runtime_, request_);

  const size_t attempts = c.attempt_starts.size();
  EXPECT_EQ(attempt_starts, c.attempt_starts);
  ASSERT_FALSE(answer.ok());
  const std::string refused_prefix = "Post \"" + url + "\": ";
  EXPECT_THAT(answer, FailsWithMessage(
                          StartsWith("giving up after " + std::to_string(attempts) + " attempts: " + refused_prefix)));
  EXPECT_THAT(answer.error().cause(), FailsWithMessage(StartsWith(refused_prefix)));
  EXPECT_EQ(answer.error().message(),
            "giving up after " + std::to_string(attempts) + " attempts: " + answer.error().cause().message());
  EXPECT_THAT(answer, Not(HoldsClass<TerminalError>()));

  auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), c.backoffs.size());
  for (size_t i = 0; i < warnings.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(warnings[i]["level"], "WARN");
    EXPECT_EQ(warnings[i]["attempt"], i + 1);
    EXPECT_EQ(warnings[i]["backoff"], c.backoffs[i]);
    EXPECT_THAT(warnings[i]["err"].get<std::string>(), StartsWith(refused_prefix));
    // Attributes in this order, and no others.
    std::vector<std::string> keys;
    for (const auto& [key, value] : warnings[i].items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("time", "level", "msg", "attempt", "backoff", "err"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    MaxWait, BackOffScheduleTest,
    ::testing::Values(ScheduleCase{"Default60s",
                                   60 * kS,
                                   {0 * kMs, 500 * kMs, 1500 * kMs, 3500 * kMs, 7500 * kMs, 15500 * kMs, 23500 * kMs,
                                    31500 * kMs, 39500 * kMs, 47500 * kMs, 55500 * kMs},
                                   {"500ms", "1s", "2s", "4s", "8s", "8s", "8s", "8s", "8s", "8s"}},
                      ScheduleCase{
                          "FiveSeconds", 5 * kS, {0 * kMs, 500 * kMs, 1500 * kMs, 3500 * kMs}, {"500ms", "1s", "2s"}},
                      ScheduleCase{"BelowTheFirstBackOff", 499 * kMs, {0 * kMs}, {}},
                      ScheduleCase{"ExactlyTheFirstBackOff", 500 * kMs, {0 * kMs, 500 * kMs}, {"500ms"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ReleaseRequestTest, EveryAttemptSendsTheSameBodyOnTheSchedule) {
  cfg_.max_wait = 5 * kS;
  Script({{503, R"({"error":"overloaded","reason":"busy"})"}});
  auto answer = PostWithRetry(ctx_, *runtime_.http_client, cfg_, runtime_, request_);
  EXPECT_THAT(answer, FailsWith(R"(giving up after 4 attempts: attest service: status 503 reason="busy": overloaded)"));
  EXPECT_THAT(AttemptTimes(), ElementsAre(0 * kMs, 500 * kMs, 1500 * kMs, 3500 * kMs));
  const std::string body = base::DumpJson(attest::ToJson(request_));
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/releases/rel-1/attest");
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, body);
  }
}

TEST_F(ReleaseRequestTest, TransientFailureThenSuccess) {
  Script({{503, R"({"error":"overloaded","reason":"busy"})"}, {200, R"({"releaseId":"rel-1"})"}});
  auto answer = PostWithRetry(ctx_, *runtime_.http_client, cfg_, runtime_, request_);
  ASSERT_THAT(answer, Succeeds());
  EXPECT_EQ(answer->release_id, "rel-1");
  auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["attempt"], 1);
  EXPECT_EQ(warnings[0]["backoff"], "500ms");
  EXPECT_EQ(warnings[0]["err"], R"(attest service: status 503 reason="busy": overloaded)");
  EXPECT_THAT(clock_.Slept(), ElementsAre(500 * kMs));
}

TEST_F(ReleaseRequestTest, TooManyRequestsWaitsOnlyTheAgentsOwnBackOff) {
  server_.SetHandler([this](const httplib::Request&, httplib::Response& response) {
    if (server_.request_count() == 1) {
      response.set_header("Retry-After", "120");
      AnswerJson(response, 429, R"({"error":"slow down"})");
    } else {
      AnswerJson(response, 200, "{}");
    }
  });
  auto answer = PostWithRetry(ctx_, *runtime_.http_client, cfg_, runtime_, request_);
  ASSERT_THAT(answer, Succeeds());
  EXPECT_THAT(clock_.Slept(), ElementsAre(500 * kMs));
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_EQ(Warnings()[0]["err"], R"(attest service: status 429 reason="": slow down)");
}

TEST_F(ReleaseRequestTest, FinalAnswersEndAfterOneAttempt) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {404, R"({"error":"no such release","reason":"not_found"})",
       R"(attest service: status 404 reason="not_found": no such release)"},
      {410, R"({"error":"consumed"})", R"(attest service: status 410 reason="": consumed)"},
      {302, "see elsewhere", R"(attest service: status 302 reason="": )"},
      {401, R"({"reason":"auth"})", R"(attest service: status 401 reason="auth": )"},
      {200, "not json", "attest service response: " + base::ParseJson("not json").error().message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TestHttpServer server;
    server.SetHandler([&c](const httplib::Request&, httplib::Response& response) {
      if (c.status == 302) response.set_header("Location", "/v1/other");
      response.status = c.status;
      response.set_content(c.body, "text/plain");
    });
    cfg_.attest_url = server.url();
    auto answer = PostWithRetry(ctx_, *runtime_.http_client, cfg_, runtime_, request_);
    EXPECT_THAT(answer, FailsWith(c.error));
    EXPECT_THAT(answer, HoldsClass<TerminalError>());
    EXPECT_EQ(server.request_count(), 1u);
  }
  EXPECT_THAT(Warnings(), IsEmpty());
  EXPECT_THAT(clock_.Slept(), IsEmpty());
}

TEST_F(ReleaseRequestTest, UnparsableURLIsFinalButUnsupportedSchemeIsRetried) {
  cfg_.attest_url = "http://[::1";
  auto answer = PostWithRetry(ctx_, *runtime_.http_client, cfg_, runtime_, request_);
  EXPECT_THAT(answer, HoldsClass<TerminalError>());
  EXPECT_THAT(answer, FailsWithMessage(StartsWith("parse \"http://[::1/v1/releases/rel-1/attest\": ")));
  EXPECT_THAT(Warnings(), IsEmpty());

  cfg_.attest_url = "ftp://127.0.0.1:1";
  cfg_.max_wait = 5 * kS;
  answer = PostWithRetry(ctx_, *runtime_.http_client, cfg_, runtime_, request_);
  EXPECT_THAT(answer, Not(HoldsClass<TerminalError>()));
  EXPECT_THAT(answer, FailsWithMessage(StartsWith(
                          "giving up after 4 attempts: Post \"ftp://127.0.0.1:1/v1/releases/rel-1/attest\": ")));
  EXPECT_EQ(Warnings().size(), 3u);
}

TEST_F(ReleaseRequestTest, CancellationDuringTheThirdWait) {
  Script({{500, "{}"}});
  int sleeps = 0;
  clock_.OnSleep([&](base::Duration) {
    if (++sleeps == 3) ctx_.Cancel();
  });
  auto answer = PostWithRetry(ctx_, *runtime_.http_client, cfg_, runtime_, request_);
  EXPECT_THAT(answer, FailsWith("context canceled"));
  EXPECT_THAT(answer, FailsWithSentinel(base::ErrCanceled()));
  EXPECT_EQ(server_.request_count(), 3u);
  EXPECT_EQ(Warnings().size(), 3u);
  EXPECT_THAT(log_.Messages(), ElementsAre("attest request failed, retrying", "attest request failed, retrying",
                                           "attest request failed, retrying"));
}

TEST_F(ReleaseRequestTest, CancellationDuringAnAttemptEndsAfterItsWarning) {
  server_.SetHandler([this](const httplib::Request&, httplib::Response& response) {
    ctx_.Cancel();
    AnswerJson(response, 503, "{}");
  });
  auto answer = PostWithRetry(ctx_, *runtime_.http_client, cfg_, runtime_, request_);
  EXPECT_THAT(answer, FailsWith("context canceled"));
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(Warnings().size(), 1u);
  EXPECT_THAT(clock_.Slept(), IsEmpty());
}

TEST_F(ReleaseRequestTest, PasswordInTheURLNeverReachesErrorsOrLogs) {
  cfg_.attest_url = "http://agent:hunter2@127.0.0.1:" + std::to_string(ClosedLoopbackPort());
  cfg_.max_wait = 1 * kS;
  auto answer = PostWithRetry(ctx_, *runtime_.http_client, cfg_, runtime_, request_);
  EXPECT_THAT(answer, FailsWithMessage(AllOf(HasSubstr("agent:xxxxx@127.0.0.1"), Not(HasSubstr("hunter2")))));
  ASSERT_EQ(Warnings().size(), 1u);
  for (const std::string& line : log_.Lines()) EXPECT_THAT(line, Not(HasSubstr("hunter2")));
}

// ---- The release URL ----------------------------------------------------------

TEST_F(ReleaseRequestTest, ReleaseURLIsTrimmedAndEscaped) {
  Script({{200, "{}"}});
  struct Case {
    std::string base_suffix;
    std::string release_id;
    std::string target;
  } cases[] = {
      {"///", "rel-1", "/v1/releases/rel-1/attest"},
      {"", "a/b c", "/v1/releases/a%2Fb%20c/attest"},
      {"/", "x:y@z", "/v1/releases/x:y@z/attest"},
      {"", "..", "/v1/releases/../attest"},
      {"", "é?;,%", "/v1/releases/%C3%A9%3F%3B%2C%25/attest"},
  };
  for (const Case& c : cases) {
    cfg_.attest_url = server_.url() + c.base_suffix;
    cfg_.release_id = c.release_id;
    ASSERT_THAT(PostWithRetry(ctx_, *runtime_.http_client, cfg_, runtime_, request_), Succeeds()) << c.release_id;
    EXPECT_EQ(server_.requests().back().target, c.target);
  }
}

TEST(TrimSlash, RemovesEveryTrailingSlashOnly) {
  EXPECT_EQ(TrimSlash("http://h/a///"), "http://h/a");
  EXPECT_EQ(TrimSlash("http://h//a"), "http://h//a");
  EXPECT_EQ(TrimSlash("///"), "");
  EXPECT_EQ(TrimSlash(""), "");
}

// ---- PostOnce and the answer ----------------------------------------------------

TEST_F(ReleaseRequestTest, PostOnceClassifiesByItsOwnRules) {
  struct Case {
    int status;
    bool terminal;
  } cases[] = {{400, true}, {401, true},  {403, true},  {404, true},  {409, true},  {410, true}, {204, true},
               {301, true}, {429, false}, {500, false}, {502, false}, {503, false}, {599, false}};
  for (const Case& c : cases) {
    server_.SetHandler([&c](const httplib::Request&, httplib::Response& response) {
      response.set_header("Retry-After", "120");
      if (c.status != 204) AnswerJson(response, c.status, R"({"error":"e","reason":"r"})");
      response.status = c.status;
    });
    auto answer = PostOnce(ctx_, *runtime_.http_client, ReleaseUrl(), "{}");
    const std::string text = c.status == 204
                                 ? "attest service: status 204 reason=\"\": "
                                 : "attest service: status " + std::to_string(c.status) + " reason=\"r\": e";
    EXPECT_THAT(answer, FailsWith(text)) << c.status;
    EXPECT_EQ(answer.error().As<TerminalError>() != nullptr, c.terminal) << c.status;
    EXPECT_THAT(answer, Not(HoldsClass<RetryAfterError>())) << c.status;
    EXPECT_FALSE(answer.error().Is(ErrRenewalEnded())) << c.status;
  }
}

TEST_F(ReleaseRequestTest, AnswerDecodesWithOrWithoutRenewalTerms) {
  Script({{200, std::string(R"({"releaseId":"rel-1","sealed":)") + kSealedJson + "}"},
          {200, std::string(R"({"ReleaseID":"rel-2","SEALED":)") + kSealedJson +
                    R"(,"renewalId":"ren-9","renewUntil":"2030-01-02T03:04:05.5+01:00","signature":")" +
                    base::Base64Encode(std::string(64, 's')) + R"(","unknown":[1]})"},
          {200, R"({"renewUntil":"tomorrow"})"}});
  auto plain = PostOnce(ctx_, *runtime_.http_client, ReleaseUrl(), "{}");
  ASSERT_THAT(plain, Succeeds());
  EXPECT_EQ(plain->release_id, "rel-1");
  EXPECT_EQ(plain->sealed.ciphertext, "\xde\xad\xbe\xef");
  EXPECT_EQ(plain->sealed.nonce.size(), 12u);
  EXPECT_EQ(plain->renewal_id, "");
  EXPECT_TRUE(plain->renew_until.IsZero());
  EXPECT_EQ(plain->signature, "");

  auto renewable = PostOnce(ctx_, *runtime_.http_client, ReleaseUrl(), "{}");
  ASSERT_THAT(renewable, Succeeds());
  EXPECT_EQ(renewable->release_id, "rel-2");
  EXPECT_EQ(renewable->sealed, plain->sealed);
  EXPECT_EQ(renewable->renewal_id, "ren-9");
  EXPECT_EQ(base::FormatRfc3339Utc(renewable->renew_until), "2030-01-02T02:04:05.5Z");
  EXPECT_EQ(renewable->signature, std::string(64, 's'));

  auto bad = PostOnce(ctx_, *runtime_.http_client, ReleaseUrl(), "{}");
  EXPECT_THAT(bad, HoldsClass<TerminalError>());
  EXPECT_THAT(bad, FailsWithMessage(StartsWith("attest service response: ")));
}

}  // namespace
}  // namespace tavrik::agent
