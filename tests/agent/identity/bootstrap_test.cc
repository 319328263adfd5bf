// SPDX-License-Identifier: Apache-2.0
#include "identity/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "http/url.h"
#include "support/error_matchers.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"
#include "support/shared_text.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "support/test_raw_servers.h"

namespace tavrik::identity {
namespace {

using testsupport::ConnectProxy;
using testsupport::FakeClock;
using testsupport::RawServer;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TestHttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;

// Runs the bootstrap client against a loopback HTTP server and checks how it waits for a session:
// which answers it retries, how long it pauses, which errors end the wait and what it sends. The
// BrokerTest fixture holds the shared state: a scripted server, a token file, a clock that records
// pauses and a cancellable context. A typical test scripts answers, calls Wait or a single call,
// then compares the result, the recorded pauses and the request count. Tests outside the fixture
// cover the retry rule, cancellation with the default Env and configuration from environment
// variables.
constexpr char kAdopted[] =
    R"({"namespace":"ns","session":"s","agent":"a1","attested":true,"token":"t","expiresAt":"2030-01-02T03:04:05Z",)"
    R"("spiffeId":"spiffe://tavrik/ns/s","jti":"j1","env":{"TAVRIK_RELEASE_ID":"r1","TAVRIK_NONCE":"n1"}})";

// A failed Result whose message is exactly `text`.
MATCHER_P(FailsWith, text, "") {
  // A successful Result has no error to read, so this case returns before arg.error() is touched.
  if (arg.ok()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "error: \"" << arg.error().message() << "\"";
  return arg.error().message() == text;
}

// Whole milliseconds, for readable failure output.
std::vector<int64_t> Millis(const std::vector<base::Duration>& durations) {
  // duration_cast drops fractions, so a pause of 50.9 ms would be listed as 50.
  std::vector<int64_t> out;
  for (base::Duration d : durations) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  return out;
}

struct Answer {
  int status;
  std::string body;
};

// A broker on loopback, an "sa-token" file holding "tok\n", and a context on
// a fake clock whose pauses return at once and are recorded.
class BrokerTest : public testing::Test {
 protected:
  BrokerTest() {
    // Proxy settings of the host would otherwise send the requests somewhere other than the
    // loopback broker.
    env_.ClearProxies();
    WriteToken("tok\n");
  }

  // Replaces the whole content. The temporary stream closes at the end of the statement, so the
  // new token is on disk when the function returns. The path is opened through a symbolic link if
  // one stands there.
  void WriteToken(const std::string& content) { std::ofstream(dir_ / "sa-token", std::ios::trunc) << content; }

  // Answers requests in order; the last answer repeats.
  void Script(std::vector<Answer> answers) {
    // Shared, so that copies of the handler count together, and atomic, because requests need not
    // be handled on the test's thread. Each call of Script starts again from the first answer.
    auto next = std::make_shared<std::atomic<size_t>>(0);
    broker_.SetHandler([answers = std::move(answers), next](const httplib::Request&, httplib::Response& response) {
      // With three answers, the requests numbered 0, 1 and 2 get their own, and number 5 gets
      // min(5, 2) = 2, the last one. The list must not be empty: size() - 1 would wrap around and
      // the index would be out of range.
      const Answer& answer = answers[std::min(next->fetch_add(1), answers.size() - 1)];
      response.status = answer.status;
      response.set_content(answer.body, "application/json");
    });
  }

  // A zero poll selects the client's defaults, which the tests below show to be 50 ms after a 425
  // and a back-off starting at 100 ms.
  BootstrapClient Client(base::Duration poll = base::Duration::zero()) const {
    return BootstrapClient{.url = broker_.url() + "/v1/bootstrap", .directory = dir_.path().string(), .http = http_,
                           .poll = poll};
  }

  std::vector<int64_t> PausesMs() const { return Millis(clock_.Slept()); }

  ScopedEnv env_;
  TempDir dir_;
  TestHttpServer broker_;
  std::shared_ptr<base::HttpClient> http_ =
      std::make_shared<base::HttpClient>(base::HttpClientOptions{10 * base::kSecond, std::nullopt});
  // The clock, its environment and the context are built from one another, and members are
  // initialised in declaration order, so these three must stay in this order.
  FakeClock clock_;
  testsupport::ClockEnv clock_env_{clock_};
  base::Context ctx_{clock_env_};
};

// ---- Answers and pauses ------------------------------------------------------------

TEST_F(BrokerTest, PausesWhileTooEarlyThenDecodesTheSession) {
  // A 425 with and without a body leads to the same pause. Three requests have two pauses between
  // them, and nothing is slept after the 200.
  Script({{425, ""}, {425, R"({"error":"not_adopted"})"}, {200, kAdopted}});
  base::Result<BootstrapResponse> response = Client().Wait(ctx_);
  ASSERT_THAT(response, testsupport::Succeeds());
  EXPECT_THAT(PausesMs(), ElementsAre(50, 50));
  EXPECT_EQ(broker_.request_count(), 3u);

  EXPECT_EQ(response->namespace_name, "ns");
  EXPECT_EQ(response->session, "s");
  EXPECT_EQ(response->agent, "a1");
  EXPECT_TRUE(response->attested);
  EXPECT_EQ(response->token, "t");
  EXPECT_EQ(base::FormatRfc3339Utc(response->expires_at), "2030-01-02T03:04:05Z");
  EXPECT_EQ(response->spiffe_id, "spiffe://tavrik/ns/s");
  EXPECT_EQ(response->jti, "j1");
  // The pairs are expected in order of name, although the JSON lists TAVRIK_RELEASE_ID first.
  EXPECT_THAT(response->environment, ElementsAre(Pair("TAVRIK_NONCE", "n1"), Pair("TAVRIK_RELEASE_ID", "r1")));
}

TEST_F(BrokerTest, OptionalMembersMayBeAbsentOrNull) {
  // Member names match in any letter case, an explicit null counts like a missing member, and the
  // unknown "other" is ignored. The missing expiresAt has to give the zero time, not a decoding
  // error.
  Script({{200, R"({"Namespace":"ns","SESSION":"s","attested":true,"token":null,"env":null,"other":[1]})"}});
  base::Result<BootstrapResponse> response = Client().Wait(ctx_);
  ASSERT_THAT(response, testsupport::Succeeds());
  EXPECT_EQ(response->namespace_name, "ns");
  EXPECT_EQ(response->session, "s");
  EXPECT_EQ(response->token, "");
  EXPECT_TRUE(response->expires_at.IsZero());
  EXPECT_THAT(response->environment, IsEmpty());
}

// The name becomes the suffix of the generated test's name, so it must be unique in its table and
// hold only letters, digits and underscores.
struct ScheduleCase {
  const char* name;
  base::Duration poll;
  std::vector<int> statuses;  // answered before the final 200
  std::vector<int64_t> pauses_ms;
};

// Only the parameter interface is added here, because BrokerTest already derives from
// testing::Test and TestWithParam would bring in that base a second time.
class ScheduleTest : public BrokerTest, public testing::WithParamInterface<ScheduleCase> {};

TEST_P(ScheduleTest, PausesBeforeEachRetry) {
  std::vector<Answer> answers;
  for (int status : GetParam().statuses) answers.push_back({status, R"({"error":"busy"})"});
  // The closing 200 ends the wait. Each scripted status costs one pause, and the total is one
  // request more than there are statuses.
  answers.push_back({200, kAdopted});
  Script(answers);
  base::Result<BootstrapResponse> response = Client(GetParam().poll).Wait(ctx_);
  ASSERT_THAT(response, testsupport::Succeeds());
  EXPECT_EQ(PausesMs(), GetParam().pauses_ms);
  EXPECT_EQ(broker_.request_count(), GetParam().statuses.size() + 1);
}

// The back-off starts at twice the poll and doubles up to 2000 ms: 100, 200, 400, 800, 1600, then
// 3200 is cut to 2000. A 425 uses the poll itself and leaves the back-off where it was, so 503,
// 503, 425, 503 gives 100, 200, 50, 400. With a poll of 20 ms the first 503 waits 40. With 3 s, a
// 425 waits the full 3000, as the cap applies only to the back-off, while a 503 gets 2000 instead
// of 6000.
INSTANTIATE_TEST_SUITE_P(
    Bootstrap, ScheduleTest,
    testing::Values(
        ScheduleCase{"BackOffDoubles", base::Duration::zero(), {503, 503, 503, 503, 503}, {100, 200, 400, 800, 1600}},
        ScheduleCase{"BackOffStaysAtTwoSeconds",
                     base::Duration::zero(),
                     {503, 503, 503, 503, 503, 503, 503, 503},
                     {100, 200, 400, 800, 1600, 2000, 2000, 2000}},
        ScheduleCase{"TooEarlyNeitherResetsNorAdvancesBackOff",
                     base::Duration::zero(),
                     {503, 503, 425, 503, 425, 425, 503},
                     {100, 200, 50, 400, 50, 50, 800}},
        ScheduleCase{"EveryServerErrorButNotImplementedRetries",
                     base::Duration::zero(),
                     {500, 502, 504, 599},
                     {100, 200, 400, 800}},
        ScheduleCase{"PollSetsPauseAndBackOffStart", 20 * base::kMillisecond, {425, 503, 503, 425}, {20, 40, 80, 20}},
        ScheduleCase{"BackOffCapAppliesToLongPoll", 3 * base::kSecond, {425, 503, 503}, {3000, 2000, 2000}}),
    [](const testing::TestParamInfo<ScheduleCase>& param_info) { return param_info.param.name; });

struct FinalCase {
  const char* name;
  Answer answer;
  int64_t status;
  const char* code;
  const char* message;
  const char* text;
};

class FinalErrorTest : public BrokerTest, public testing::WithParamInterface<FinalCase> {};

TEST_P(FinalErrorTest, ReturnedAfterOneRequest) {
  const FinalCase& want = GetParam();
  // If the client wrongly retried, the 200 would let it succeed and the test would fail at once.
  // With the error as the only answer, it would repeat and such a client would loop.
  Script({want.answer, {200, kAdopted}});
  base::Result<BootstrapResponse> response = Client().Wait(ctx_);
  ASSERT_THAT(response, FailsWith(want.text));
  // As gives a null pointer when the error is of another type, so this also proves that the typed
  // error survives behind the text.
  const BootstrapError* failure = response.error().As<BootstrapError>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->status, want.status);
  EXPECT_EQ(failure->code, want.code);
  EXPECT_EQ(failure->message, want.message);
  EXPECT_FALSE(failure->Retryable());
  EXPECT_EQ(broker_.request_count(), 1u);
  EXPECT_THAT(PausesMs(), IsEmpty());
}

// The separators stay even when code and message are empty, hence "bootstrap: HTTP 404 : ". The
// body is read leniently: text that is not JSON leaves both parts empty, and a member of the wrong
// type is skipped without losing its neighbours. A 302 is reported and not followed.
INSTANTIATE_TEST_SUITE_P(
    Bootstrap, FinalErrorTest,
    testing::Values(
        FinalCase{"NotImplemented",
                  {501, R"({"error":"not_implemented","error_description":"no warm pool here"})"},
                  501,
                  "not_implemented",
                  "no warm pool here",
                  "bootstrap: HTTP 501 not_implemented: no warm pool here"},
        FinalCase{"InvalidUTF8IsReplacedAndTheTextKept",
                  {403, "{\"error\":\"denied\",\"error_description\":\"pool\xfe full\"}"},
                  403,
                  "denied",
                  "pool\uFFFD full",
                  "bootstrap: HTTP 403 denied: pool\uFFFD full"},
        FinalCase{"NonJsonBody", {404, "404 page not found\n"}, 404, "", "", "bootstrap: HTTP 404 : "},
        FinalCase{"EmptyBody", {400, ""}, 400, "", "", "bootstrap: HTTP 400 : "},
        FinalCase{"MembersMatchWithoutLetterCase",
                  {401, R"({"ERROR":"unauthorized","Error_Description":"token rejected"})"},
                  401,
                  "unauthorized",
                  "token rejected",
                  "bootstrap: HTTP 401 unauthorized: token rejected"},
        FinalCase{"WrongTypedMemberIsSkipped",
                  {403, R"({"error":7,"error_description":"not in this pool"})"},
                  403,
                  "",
                  "not in this pool",
                  "bootstrap: HTTP 403 : not in this pool"},
        FinalCase{"StatusMemberDoesNotMakeItRetryable",
                  {400, R"({"status":503,"error":"bad_request","error_description":"d"})"},
                  400,
                  "bad_request",
                  "d",
                  "bootstrap: HTTP 400 bad_request: d"},
        FinalCase{"RedirectIsFinal", {302, ""}, 302, "", "", "bootstrap: HTTP 302 : "}),
    [](const testing::TestParamInfo<FinalCase>& param_info) { return param_info.param.name; });

TEST_F(BrokerTest, StatusMemberNeverReplacesTheHttpStatus) {
  Script({{503, R"({"Status":200,"error":"busy","error_description":"later"})"}, {200, kAdopted}});
  // A single call makes one request and hands back even a retryable error, where Wait would pause
  // and ask again.
  base::Result<BootstrapResponse> first = Client().call(ctx_, 20);
  ASSERT_THAT(first, FailsWith("bootstrap: HTTP 503 busy: later"));
  const BootstrapError* failure = first.error().As<BootstrapError>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->status, 503);
  EXPECT_TRUE(failure->Retryable());

  // A fresh script restarts the count at the first answer. A "status" of 200 in the body, as
  // number or text, must not end the retries, and the pauses checked below also show that the
  // earlier single call slept for nothing.
  Script({{503, R"({"status":200})"}, {503, R"({"status":"200"})"}, {200, kAdopted}});
  base::Result<BootstrapResponse> response = Client().Wait(ctx_);
  ASSERT_THAT(response, testsupport::Succeeds());
  EXPECT_THAT(PausesMs(), ElementsAre(100, 200));
}

// The rule has no upper bound: 999 is retryable like 500, while 499 and 0 are not.
TEST(BootstrapErrorTest, RetryableFromFiveHundredExceptNotImplemented) {
  for (int64_t status : {500, 502, 503, 504, 599, 999}) {
    EXPECT_TRUE(BootstrapError(status, "", "").Retryable()) << status;
  }
  for (int64_t status : {501, 499, 404, 400, 302, 200, 0}) {
    EXPECT_FALSE(BootstrapError(status, "", "").Retryable()) << status;
  }
}

// ---- Errors returned at once ---------------------------------------------------

struct DecodeCase {
  const char* name;
  testsupport::SharedText body;
  const char* detail;
};

class DecodeErrorTest : public BrokerTest, public testing::WithParamInterface<DecodeCase> {};

TEST_P(DecodeErrorTest, EndsTheWait) {
  // As with the final errors, the second answer would turn a mistaken retry into a success.
  Script({{200, GetParam().body.str()}, {200, kAdopted}});
  base::Result<BootstrapResponse> response = Client().Wait(ctx_);
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().message(), StartsWith("bootstrap: decoding response: "));
  EXPECT_THAT(response.error().message(), HasSubstr(GetParam().detail));
  // A body that cannot be decoded is not reported as an HTTP failure, so callers looking for a
  // BootstrapError find none and have no Retryable to consult.
  EXPECT_EQ(response.error().As<BootstrapError>(), nullptr);
  EXPECT_EQ(broker_.request_count(), 1u);
  EXPECT_THAT(PausesMs(), IsEmpty());
}

// The opening {"namespace":" takes 14 characters, so with (1 << 20) - 14 letters the first 1 MiB
// ends right after the last "n". The closing quote and brace are cut off, and the decoder reports
// an unfinished text just as it does for an empty body.
INSTANTIATE_TEST_SUITE_P(
    Bootstrap, DecodeErrorTest,
    testing::Values(
        // Valid JSON of 1 MiB + 2 bytes: only the first 1 MiB is read.
        DecodeCase{"BodyCutAtOneMebibyte",
                   R"({"namespace":")" + std::string((1 << 20) - 14, 'n') + R"("})",
                   "unexpected end of JSON input"},
        DecodeCase{"EmptyBody", "", "unexpected end of JSON input"},
        DecodeCase{"NotAnObject", "[1]", "array"},
        DecodeCase{"AttestedAsText", R"({"attested":"true"})", "attested"},
        DecodeCase{"EnvWithNumber", R"({"attested":true,"env":{"TAVRIK_NONCE":1}})", "env"},
        DecodeCase{"EnvAsList", R"({"env":["TAVRIK_NONCE"]})", "env"},
        DecodeCase{"ExpiresAtNotRFC3339", R"({"expiresAt":"2030-01-02 03:04:05"})", "2030-01-02 03:04:05"},
        DecodeCase{"SessionAsNumber", R"({"session":12})", "session"}),
    [](const testing::TestParamInfo<DecodeCase>& param_info) { return param_info.param.name; });

TEST_F(BrokerTest, BodyOfExactlyOneMebibyteDecodes) {
  // 14 characters before the letters and 2 after them make exactly 1048576 bytes, the largest body
  // that is read whole.
  Script({{200, R"({"namespace":")" + std::string((1 << 20) - 16, 'n') + R"("})"}});
  base::Result<BootstrapResponse> response = Client().Wait(ctx_);
  ASSERT_THAT(response, testsupport::Succeeds());
  EXPECT_EQ(response->namespace_name.size(), (1u << 20) - 16);
}

TEST_F(BrokerTest, MissingTokenFileEndsTheWaitWithoutARequest) {
  std::filesystem::remove(dir_ / "sa-token");
  base::Result<BootstrapResponse> response = Client().Wait(ctx_);
  ASSERT_THAT(response, FailsWith("bootstrap: service account token: open " + (dir_ / "sa-token") +
                                  ": no such file or directory"));
  // The system error stays reachable behind the text. Having no BootstrapError sets this local
  // failure apart from a broker's answer, and Wait gives up on it without a pause.
  EXPECT_NE(response.error().As<base::SystemError>(), nullptr);
  EXPECT_EQ(response.error().As<BootstrapError>(), nullptr);
  EXPECT_EQ(broker_.request_count(), 0u);
  EXPECT_THAT(PausesMs(), IsEmpty());
}

// The token is projected through symbolic links, as Kubernetes does; what
// they lead to must be a regular file of sensible size.
TEST_F(BrokerTest, TokenFileIsFollowedButMustBeASmallRegularFile) {
  Script({{200, kAdopted}});
  std::filesystem::create_directory(dir_ / "..data");
  std::ofstream(dir_ / "..data/sa-token") << "tok\n";
  std::filesystem::remove(dir_ / "sa-token");
  // A relative target is resolved from the directory that holds the link, so this leads to the
  // file inside dir_.
  std::filesystem::create_symlink("..data/sa-token", dir_ / "sa-token");
  ASSERT_TRUE(Client().Wait(ctx_).ok());

  const std::string path = dir_ / "sa-token";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string error;
  } cases[] = {
      {"link to a FIFO",
       [&] {
         // Only the target is replaced; the link from above still leads to it. A plain blocking
         // open of a FIFO without a writer would hang, so the client has to find out the file type
         // without getting stuck.
         std::filesystem::remove(dir_ / "..data/sa-token");
         ASSERT_EQ(::mkfifo((dir_ / "..data/sa-token").c_str(), 0600), 0);
       },
       "bootstrap: service account token: read " + path + ": not a regular file"},
      {"link to a device",
       [&] {
         std::filesystem::remove(dir_ / "sa-token");
         // Reading /dev/zero never reaches an end, so the type must be refused rather than the
         // content read to its end.
         std::filesystem::create_symlink("/dev/zero", dir_ / "sa-token");
       },
       "bootstrap: service account token: read " + path + ": not a regular file"},
      {"file over 64 KiB",
       [&] {
         // The link left by the previous case has to go first, or WriteToken would write into
         // /dev/zero instead of creating a regular file.
         std::filesystem::remove(dir_ / "sa-token");
         // 65537 bytes, one more than the limit of 65536.
         WriteToken(std::string((64 << 10) + 1, 't'));
       },
       "bootstrap: service account token: read " + path + ": larger than 65536 bytes"},
  };
  // The cases change the same directory one after another and depend on this order: the first
  // needs the link made above, and the third removes the link of the second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    EXPECT_THAT(Client().Wait(ctx_), FailsWith(c.error));
  }
  // The one request belongs to the successful wait at the top; a refused token file must stop the
  // client before it sends anything.
  EXPECT_EQ(broker_.request_count(), 1u);
}

TEST_F(BrokerTest, MalformedURLIsReturnedUnchanged) {
  for (std::string url : {"http://[::1/v1/bootstrap", "http://127.0.0.1:99999/v1/bootstrap", "no scheme"}) {
    BootstrapClient client = Client();
    client.url = url;
    base::Result<BootstrapResponse> response = client.Wait(ctx_);
    ASSERT_FALSE(response.ok()) << url;
    EXPECT_NE(response.error().As<base::RequestBuildError>(), nullptr) << response.error().message();
    // The expected text comes from parsing what the client would request, with the wait time
    // already appended. The message must equal the parser's own, without the "bootstrap: " prefix
    // that other errors carry.
    base::Result<base::Url> parsed = base::ParseUrl(url + "?wait=20");
    ASSERT_FALSE(parsed.ok()) << url;
    EXPECT_EQ(response.error().message(), parsed.error().message());
  }
  // A URL that cannot be parsed will not improve with time, so it must not enter the back-off the
  // way a refused connection does.
  EXPECT_THAT(PausesMs(), IsEmpty());
}

// ---- Transport failures and cancellation --------------------------------------------

TEST_F(BrokerTest, RefusedConnectionRetriesAsUnavailable) {
  BootstrapClient client = Client();
  client.url = "http://127.0.0.1:1/v1/bootstrap";
  base::Result<BootstrapResponse> once = client.call(ctx_, 20);
  ASSERT_FALSE(once.ok());
  const BootstrapError* failure = once.error().As<BootstrapError>();
  ASSERT_NE(failure, nullptr) << once.error().message();
  // No HTTP answer exists here, so the client supplies the status and code itself. Using 503 makes
  // the failure retryable and puts it on the same back-off as a busy broker.
  EXPECT_EQ(failure->status, 503);
  EXPECT_EQ(failure->code, "unavailable");
  EXPECT_THAT(failure->message, StartsWith("Post \"http://127.0.0.1:1/v1/bootstrap?wait=20\": Couldn't connect"));
  EXPECT_EQ(once.error().message(), "bootstrap: HTTP 503 unavailable: " + failure->message);

  // Only the context ends the wait: cancel at the seventh pause.
  clock_.OnSleep([this](base::Duration) {
    // The current pause is already in the list when the callback runs, so cancelling at size 7
    // leaves exactly the seven pauses expected below.
    if (clock_.Slept().size() == 7) ctx_.Cancel();
  });
  base::Result<BootstrapResponse> waited = client.Wait(ctx_);
  ASSERT_THAT(waited, FailsWith("context canceled"));
  // The context's error replaces the last transport failure, so callers can tell a cancelled wait
  // from an unreachable broker.
  EXPECT_TRUE(waited.error().Is(base::ErrCanceled()));
  EXPECT_THAT(PausesMs(), ElementsAre(100, 200, 400, 800, 1600, 2000, 2000));
}

TEST_F(BrokerTest, CancelledDuringAPauseReturnsTheContextError) {
  // The single answer repeats without end, so only the cancellation can finish this wait.
  Script({{425, ""}});
  clock_.OnSleep([this](base::Duration) {
    if (clock_.Slept().size() == 2) ctx_.Cancel();
  });
  base::Result<BootstrapResponse> response = Client().Wait(ctx_);
  ASSERT_THAT(response, FailsWith("context canceled"));
  EXPECT_TRUE(response.error().Is(base::ErrCanceled()));
  EXPECT_EQ(response.error().As<BootstrapError>(), nullptr);
  // The cancel falls in the second pause, which follows the second request; a third would mean
  // that the context was not checked after sleeping.
  EXPECT_EQ(broker_.request_count(), 2u);
}

TEST_F(BrokerTest, AlreadyCancelledContextSendsNothing) {
  ctx_.Cancel();
  base::Result<BootstrapResponse> response = Client().Wait(ctx_);
  // The scripted answers are not needed, because the context must be checked before the first
  // request.
  ASSERT_THAT(response, FailsWith("context canceled"));
  EXPECT_EQ(broker_.request_count(), 0u);
}

TEST(BootstrapCancellation, CancelledDuringARequestReturnsPromptly) {
  ScopedEnv env;
  env.ClearProxies();
  TempDir dir;
  std::ofstream(dir / "sa-token") << "tok";
  RawServer silent(RawServer::Mode::kSilent);
  // No HTTP client of its own: each request uses the 35 s default client,
  // far longer than the test waits.
  BootstrapClient client{.url = silent.url() + "/v1/bootstrap", .directory = dir.path().string(), .http = nullptr,
                         .poll = base::Duration::zero()};
  base::Context ctx{base::Env::Default()};
  std::thread canceller([&] {
    // The delay gives the request time to reach the server, so that the cancel interrupts a
    // transfer and not the start of the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  base::Result<BootstrapResponse> response = client.Wait(ctx);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_THAT(response, FailsWith("context canceled"));
  EXPECT_TRUE(response.error().Is(base::ErrCanceled()));
  // Far below the 35 s of the default client, so the return cannot come from its timeout, yet with
  // ample room for a slow machine after the 200 ms delay.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  // At least one accepted connection shows that the client had really begun a request.
  EXPECT_GE(silent.accepted(), 1);
}

// ---- The request on the wire ----------------------------------------------------

TEST_F(BrokerTest, PostsOnlyTheBearerTokenReadAfreshForEachPoll) {
  std::atomic<int> seen{0};
  broker_.SetHandler([&](const httplib::Request&, httplib::Response& response) {
    // fetch_add returns the old value, so only the first request enters here. The token is
    // rewritten before the 425 goes out, which guarantees that the client can find the new one
    // when it polls again.
    if (seen.fetch_add(1) == 0) {
      // White space on both sides, including the carriage return, must be trimmed: the second
      // header below is expected to be just "Bearer second".
      WriteToken("\t second \r\n");
      response.status = 425;
      return;
    }
    response.set_content(kAdopted, "application/json");
  });
  ASSERT_TRUE(Client().Wait(ctx_).ok());

  std::vector<TestHttpServer::Recorded> sent = broker_.requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const TestHttpServer::Recorded& request : sent) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/bootstrap?wait=20");
    EXPECT_FALSE(request.HasHeader("Content-Type"));
    EXPECT_FALSE(request.HasHeader("Transfer-Encoding"));
    EXPECT_FALSE(request.HasHeader("User-Agent"));
    EXPECT_FALSE(request.HasHeader("Expect"));
    // An empty POST may either leave out the length or state it as 0, and both are accepted.
    if (request.HasHeader("Content-Length")) {
      EXPECT_EQ(request.Header("Content-Length"), "0");
    }
    EXPECT_EQ(request.body, "");
  }
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent[1].Header("Authorization"), "Bearer second");
}

TEST_F(BrokerTest, WaitTimeIsAppendedByPlainConcatenation) {
  // The test server refuses a target with a second "?", so the request
  // lines are read at a proxy in front of it.
  ConnectProxy proxy;
  // The fixture's constructor cleared the proxy variables, so this one is set afterwards and
  // before any request.
  env_.Set("HTTP_PROXY", proxy.url());
  Script({{200, kAdopted}});
  BootstrapClient client = Client();
  const std::string origin = broker_.url_for_host("attest.test");
  client.url = origin + "/v1/bootstrap?pool=a";
  // A client of its own for each call: the proxy reads only the first
  // request line of a connection, and a shared client keeps its connection.
  client.http = nullptr;
  // Whatever the server answers to the first, both lines reach the proxy.
  (void)client.call(ctx_, 20);
  base::Result<BootstrapResponse> without_wait = client.call(ctx_, 0);
  ASSERT_THAT(without_wait, testsupport::Succeeds());
  // A plain HTTP proxy receives the absolute URL in the request line. The client adds "?wait=20"
  // without looking for an existing query, and a wait of 0 adds nothing.
  EXPECT_THAT(proxy.request_lines(), ElementsAre("POST " + origin + "/v1/bootstrap?pool=a?wait=20 HTTP/1.1",
                                                 "POST " + origin + "/v1/bootstrap?pool=a HTTP/1.1"));
}

// ---- Configuration from the environment ----------------------------------------------

TEST(BootstrapClientFromEnvTest, NoClientWithoutURL) {
  ScopedEnv env;
  env.Unset("TAVRIK_BOOTSTRAP_URL");
  // A directory alone must not enable the client; the URL decides, and an empty URL counts as
  // unset.
  env.Set("TAVRIK_BOOTSTRAP_DIR", "/tmp/ignored");
  EXPECT_FALSE(BootstrapClientFromEnv().has_value());
  env.Set("TAVRIK_BOOTSTRAP_URL", "");
  EXPECT_FALSE(BootstrapClientFromEnv().has_value());
}

TEST(BootstrapClientFromEnvTest, TakesURLAndDirectory) {
  ScopedEnv env;
  env.Set("TAVRIK_BOOTSTRAP_URL", "http://broker.test/v1/bootstrap");
  env.Set("TAVRIK_BOOTSTRAP_DIR", "/run/pool");
  std::optional<BootstrapClient> client = BootstrapClientFromEnv();
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->url, "http://broker.test/v1/bootstrap");
  EXPECT_EQ(client->directory, "/run/pool");
  EXPECT_EQ(client->dir(), "/run/pool");
  // Only the two settings come from the environment. A null http means that requests use the
  // default client, and a zero poll means the default pauses.
  EXPECT_EQ(client->http, nullptr);
  EXPECT_EQ(client->poll, base::Duration::zero());
}

TEST(BootstrapClientFromEnvTest, DirectoryDefaultsWhenUnsetOrEmpty) {
  ScopedEnv env;
  env.Set("TAVRIK_BOOTSTRAP_URL", "http://127.0.0.1:1/v1/bootstrap");
  for (bool empty : {false, true}) {
    if (empty) {
      env.Set("TAVRIK_BOOTSTRAP_DIR", "");
    } else {
      env.Unset("TAVRIK_BOOTSTRAP_DIR");
    }
    std::optional<BootstrapClient> client = BootstrapClientFromEnv();
    ASSERT_TRUE(client.has_value());
    // The field keeps the empty value and dir() supplies the default when asked, so unset and
    // empty lead to the same path.
    EXPECT_EQ(client->directory, "");
    EXPECT_EQ(client->dir(), "/var/run/tavrik/bootstrap");
  }
  // The skip comes after the loop so that the defaults are checked on every host. Where a token
  // exists, the call below would get past the file and fail for another reason.
  if (std::filesystem::exists("/var/run/tavrik/bootstrap/sa-token")) GTEST_SKIP() << "this host has a token";
  base::Context ctx{base::Env::Default()};
  base::Result<BootstrapResponse> response = BootstrapClientFromEnv()->call(ctx, 20);
  ASSERT_FALSE(response.ok());
  // The match stops before the system's reason, which can differ between hosts, for example a
  // missing directory or a denied permission.
  EXPECT_THAT(response.error().message(),
              StartsWith("bootstrap: service account token: open /var/run/tavrik/bootstrap/sa-token: "));
}

}  // namespace
}  // namespace tavrik::identity
