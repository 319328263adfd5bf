// Scripted faults of the development peers, and stopping the server while
// answers are held back.

#include <chrono>
#include <future>
#include <thread>

#include "devservice_fixture.h"
#include "support/error_matchers.h"

namespace tavrik::devservice::testing {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Adds a release request that succeeds when no fault interferes, so another outcome in these tests
// comes from the script or from a stopped server.
class FaultsTest : public DevServiceTest {
 protected:
  // Returns the Result unopened, because Must aborts the process on a failed exchange and some
  // faults cause just that. The nonce is not used up by a release, so the call can be repeated.
  base::Result<base::HttpResponse> PostGoodRelease() {
    return Send("POST", "/v1/releases/rel-1/attest", Body(MakeEvidence(kNonce, key_.PublicBytes())));
  }

  attest::X25519PrivateKey key_ = Must(attest::X25519PrivateKey::Generate());
};

TEST_F(FaultsTest, ScriptedStatusesAreConsumedInOrderThenTheServiceAnswers) {
  FaultQueue& faults = service_->faults(Endpoint::kRelease);
  // The third argument becomes the Retry-After header; the second fault leaves it out and the
  // header is then absent.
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
  // The queued challenge fault must survive this release. The first challenge request then takes
  // it as a 500, and the next gets the service's own 404 for an unknown renewal.
  EXPECT_EQ(Must(PostGoodRelease()).status, 200);
  EXPECT_EQ(Must(Send("GET", "/v1/renewals/nope/challenge")).status, 500);
  EXPECT_EQ(Must(Send("GET", "/v1/renewals/nope/challenge")).status, 404);
}

TEST_F(FaultsTest, PersistentFaultAnswersWhileTheQueueIsEmpty) {
  FaultQueue& faults = service_->faults(Endpoint::kRelease);
  faults.SetPersistent(Fault::Status(503));
  // Pushed after the persistent fault but answered first: queued faults win, and the persistent
  // one fills in once they are gone.
  faults.Push(Fault::Status(502));
  EXPECT_EQ(Must(PostGoodRelease()).status, 502);
  EXPECT_EQ(Must(PostGoodRelease()).status, 503);
  EXPECT_EQ(Must(PostGoodRelease()).status, 503);
  faults.SetPersistent(std::nullopt);
  EXPECT_EQ(Must(PostGoodRelease()).status, 200);
}

TEST_F(FaultsTest, DelayHoldsTheAnswerBack) {
  service_->faults(Endpoint::kRelease).Push(Fault::Delay(300 * base::kMillisecond));
  auto start = Clock::now();
  EXPECT_EQ(Must(PostGoodRelease()).status, 200);
  // The measured time includes the round trip, so only a lower bound can be checked.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));

  // A client that gives up first sees a time-out.
  service_->faults(Endpoint::kRelease).Push(Fault::Delay(2 * base::kSecond));
  // 200 ms is well below the 2 s delay, while the fixture's own client waits up to 10 s. The
  // time-out arrives as a failed Result, not as an HTTP status.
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

  faults.Push(Fault::DropMidBody());
  base::Result<base::HttpResponse> cut = PostGoodRelease();
  ASSERT_FALSE(cut.ok());
  EXPECT_THAT(cut.error().message(), HasSubstr("bytes remaining"));

  faults.Push(Fault::OversizedBody());
  base::HttpResponse oversized = Must(PostGoodRelease());
  EXPECT_EQ(oversized.status, 200);
  // The exchange succeeds with exactly the client's maximum number of bytes, and what arrives is
  // no longer complete JSON. The 100-byte variant in the next test stays below that limit and
  // parses.
  EXPECT_EQ(oversized.body.size(), base::kMaxResponseBody);
  EXPECT_FALSE(base::ParseJson(oversized.body).ok());

  // Each fault was used once; the server still answers.
  EXPECT_EQ(Must(PostGoodRelease()).status, 200);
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
  // The explicit launch policy matters: a deferred call would not send anything until get(), which
  // comes after Stop.
  auto held = std::async(std::launch::async, [&] { return PostGoodRelease(); });
  // Wait until the request is in the service.
  for (int i = 0; i < 500 && service_->requests().empty(); ++i) {
    // Polls for at most 500 * 10 ms, about 5 s, and the assertion below then reports a request
    // that never arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(service_->requests().size(), 1u);

  auto start = Clock::now();
  server_->Stop();
  // Three seconds is far below both the 60 s delay and the client's 10 s limit, so an end within
  // it is due to Stop.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  base::Result<base::HttpResponse> answer = held.get();
  ASSERT_THAT(answer, testsupport::Succeeds());
  // The held client gets a complete 503 with a reason, not a broken connection.
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(ReasonOf(*answer), reason::kShuttingDown);

  // Stopped means stopped, and stopping again is harmless.
  EXPECT_FALSE(PostGoodRelease().ok());
  // TearDown calls Stop once more after this, so repeated calls must stay harmless.
  server_->Stop();
}

}  // namespace
}  // namespace tavrik::devservice::testing
