// SPDX-License-Identifier: Apache-2.0
// Scripted faults of the development peers, and stopping the server while
// answers are held back.

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "devservice_fixture.h"
#include "env/fs.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace tavrik::devservice::testing {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Scripts faults into the service's per-endpoint queues and checks what an HTTP client then sees.
// A fault must be pushed before the request it is meant for; each request takes the next one, and
// with the queue empty a persistent fault or else the service itself answers. The same correct
// release request is sent throughout, so a status other than 200 or a failed exchange on that
// endpoint points to the fault or to a stopped server. The service also records requests and
// answer statuses, which the tests use to count exchanges and to know when a request has arrived.
class FaultsTest : public DevServiceTest {
 protected:
  // Evidence is built afresh on each call but with the same nonce and key, and the service accepts
  // the repeats. The result stays unwrapped because several tests expect the exchange to fail.
  base::Result<base::HttpResponse> PostGoodRelease() {
    return Send("POST", "/v1/releases/rel-1/attest", Body(MakeEvidence(kNonce, key_.PublicBytes())));
  }

  // Member initializers run before SetUp, so the key is generated from the default environment and
  // not from fixture state.
  attest::X25519PrivateKey key_ = Must(attest::X25519PrivateKey::Generate(base::Env::Default()));
};

// --request-log: one whole line per exchange, also for a connection closed
// without an answer; a log that cannot be opened stops the start.
TEST_F(FaultsTest, RequestLogHasOneLinePerExchange) {
  testsupport::TempDir dir;
  DevServerOptions options;
  options.request_log = dir / "requests.log";
  DevServer logged(base::Env::Default(), *service_, nullptr, options);
  ASSERT_THAT(logged.Start(), testsupport::Succeeds());
  // Send takes its URL from server_, so repointing it routes the helpers through the logging
  // server. Both servers share the service, hence also its fault queues. The pointer does not own,
  // so the fixture's own server is still released by peers_.
  server_ = &logged;
  service_->faults(Endpoint::kRelease).Push(Fault::Drop());
  // Log stamps are real time, so the bounds come from the system clock and not from the fixture's
  // fake one.
  const int64_t before = base::SystemClock().Now().UnixSeconds();
  EXPECT_FALSE(PostGoodRelease().ok());
  EXPECT_EQ(Must(PostGoodRelease()).status, 200);
  EXPECT_EQ(Must(Send("GET", "/v1/renewals/a%2Fb/challenge")).status, 404);
  // Stopping before the file is read means no further exchange can add to it.
  logged.Stop();

  std::vector<std::string> lines;
  std::istringstream log(Must(base::ReadFile(dir / "requests.log")));
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  // A connection dropped without an answer is logged with status 0.
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("[0-9]+\\.[0-9]{6} POST /v1/releases/rel-1/attest 0 [0-9]+"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("[0-9]+\\.[0-9]{6} POST /v1/releases/rel-1/attest 200 [0-9]+"));
  // The target is logged as sent, with %2F still escaped.
  EXPECT_THAT(lines[2], ::testing::MatchesRegex("[0-9]+\\.[0-9]{6} GET /v1/renewals/a%2Fb/challenge 404 [0-9]+"));
  // stoll stops at the dot, so "1700000000.123456" would give 1700000000, whole seconds like the
  // value in before.
  const int64_t stamp = std::stoll(lines[0]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, before + 60);

  // The parent directory does not exist and is not created, so opening the log fails and Start
  // reports it.
  options.request_log = dir / "missing/requests.log";
  DevServer unopened(base::Env::Default(), *service_, nullptr, options);
  EXPECT_THAT(unopened.Start().message(), HasSubstr("--request-log: open " + options.request_log));
}

TEST_F(FaultsTest, ScriptedStatusesAreConsumedInOrderThenTheServiceAnswers) {
  FaultQueue& faults = service_->faults(Endpoint::kRelease);
  // The third argument becomes the Retry-After header; the next fault omits it, and the header is
  // then absent.
  faults.Push(Fault::Status(429, R"({"error":"slow down","reason":"busy"})", "120"));
  faults.Push(Fault::Status(503, "<html>down</html>"));
  EXPECT_EQ(faults.pending(), 2u);

  base::HttpResponse first = Must(PostGoodRelease());
  EXPECT_EQ(first.status, 429);
  EXPECT_EQ(first.Header("Retry-After"), "120");
  EXPECT_EQ(first.body, R"({"error":"slow down","reason":"busy"})");
  base::HttpResponse second = Must(PostGoodRelease());
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.body, "<html>down</html>");
  EXPECT_FALSE(second.Header("Retry-After").has_value());
  EXPECT_EQ(Must(PostGoodRelease()).status, 200);

  // Faults belong to their endpoint.
  service_->faults(Endpoint::kChallenge).Push(Fault::Status(500));
  EXPECT_EQ(Must(PostGoodRelease()).status, 200);
  // The scripted 500 survived the release request above because each endpoint has its own queue.
  // Once it is used, the service gives its own 404 for the unknown id.
  EXPECT_EQ(Must(Send("GET", "/v1/renewals/nope/challenge")).status, 500);
  EXPECT_EQ(Must(Send("GET", "/v1/renewals/nope/challenge")).status, 404);
}

TEST_F(FaultsTest, PersistentFaultAnswersWhileTheQueueIsEmpty) {
  FaultQueue& faults = service_->faults(Endpoint::kRelease);
  faults.SetPersistent(Fault::Status(503));
  // Pushed after the persistent fault yet answered first: the sequence is 502 from the queue, then
  // 503 for as long as the persistent fault is set.
  faults.Push(Fault::Status(502));
  EXPECT_EQ(Must(PostGoodRelease()).status, 502);
  EXPECT_EQ(Must(PostGoodRelease()).status, 503);
  EXPECT_EQ(Must(PostGoodRelease()).status, 503);
  faults.SetPersistent(std::nullopt);
  EXPECT_EQ(Must(PostGoodRelease()).status, 200);
}

TEST_F(FaultsTest, DelayHoldsTheAnswerBack) {
  // A delay does not replace the answer; the service's own 200 follows once it has passed.
  service_->faults(Endpoint::kRelease).Push(Fault::Delay(300 * base::kMillisecond));
  auto start = Clock::now();
  EXPECT_EQ(Must(PostGoodRelease()).status, 200);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));

  // A client that gives up first sees a time-out.
  service_->faults(Endpoint::kRelease).Push(Fault::Delay(2 * base::kSecond));
  // The 200 ms limit is far below the 2 s delay, whereas the fixture's client, with 10 s, would
  // wait it out. Send is tied to that client, so the request is built by hand.
  base::HttpClient impatient(base::HttpClientOptions{200 * base::kMillisecond, std::nullopt});
  base::HttpRequest request{"POST", server_->url() + "/v1/releases/rel-1/attest", {},
                            Body(MakeEvidence(kNonce, key_.PublicBytes()))};
  EXPECT_FALSE(impatient.Do(ctx_, request).ok());
}

TEST_F(FaultsTest, BrokenAnswersFailTheExchange) {
  FaultQueue& faults = service_->faults(Endpoint::kRelease);

  faults.Push(Fault::Drop());
  base::Result<base::HttpResponse> dropped = PostGoodRelease();
  ASSERT_FALSE(dropped.ok());
  EXPECT_THAT(dropped.error().message(), HasSubstr("Empty reply"));

  // The answer starts with status 200 and is cut within its body, which is why the status list
  // below shows 200 for an exchange the client reports as failed.
  faults.Push(Fault::DropMidBody());
  base::Result<base::HttpResponse> cut = PostGoodRelease();
  ASSERT_FALSE(cut.ok());
  EXPECT_THAT(cut.error().message(), HasSubstr("bytes remaining"));

  faults.Push(Fault::OversizedBody());
  base::HttpResponse oversized = Must(PostGoodRelease());
  EXPECT_EQ(oversized.status, 200);
  // The default size is exactly the client's limit, so the body is still accepted whole but does
  // not parse as JSON.
  EXPECT_EQ(oversized.body.size(), base::kMaxResponseBody);
  EXPECT_FALSE(base::ParseJson(oversized.body).ok());

  // Each fault was used once; the server still answers.
  EXPECT_EQ(Must(PostGoodRelease()).status, 200);
  // Three faulted requests and the final good one: faulted requests are recorded too.
  EXPECT_EQ(service_->requests().size(), 4u);
  // The status of each answer; none for the dropped connection.
  EXPECT_THAT(service_->statuses(), ::testing::ElementsAre(0, 200, 200, 200));
}

TEST_F(FaultsTest, SmallOversizedBodyIsStillJson) {
  service_->faults(Endpoint::kRelease).Push(Fault::OversizedBody(100));
  base::HttpResponse response = Must(PostGoodRelease());
  EXPECT_EQ(response.body.size(), 100u);
  EXPECT_TRUE(base::ParseJson(response.body).ok());
}

TEST_F(FaultsTest, StopEndsHeldAnswersAtOnce) {
  service_->faults(Endpoint::kRelease).Push(Fault::Delay(60 * base::kSecond));
  // The request needs its own thread, as it blocks until the server stops. The client would give
  // up after 10 s, well before the 60 s delay ends, so Stop has to come first.
  auto held = std::async(std::launch::async, [&] { return PostGoodRelease(); });
  // Wait until the request is in the service.
  for (int i = 0; i < 500 && service_->requests().empty(); ++i) {
    // The wait is bounded at 500 rounds of 10 ms, about 5 s, so a request that never arrives fails
    // the assertion below instead of hanging the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(service_->requests().size(), 1u);

  auto start = Clock::now();
  server_->Stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  base::Result<base::HttpResponse> answer = held.get();
  // The held request receives a proper 503 with a reason, not a broken connection.
  ASSERT_THAT(answer, testsupport::Succeeds());
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(ReasonOf(*answer), reason::kShuttingDown);

  // Stopped means stopped, and stopping again is harmless.
  EXPECT_FALSE(PostGoodRelease().ok());
  server_->Stop();
}

}  // namespace
}  // namespace tavrik::devservice::testing
