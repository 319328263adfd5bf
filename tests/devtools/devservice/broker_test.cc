// SPDX-License-Identifier: Apache-2.0
// The development identity broker over HTTP: long polls, adoption, the
// bearer token and scripted answers.

#include <chrono>
#include <future>
#include <thread>

#include "devservice_fixture.h"
#include "support/error_matchers.h"

namespace tavrik::devservice::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Drives the bootstrap poll along two paths: over HTTP through the fixture's server, and by
// calling Handle directly on brokers a test builds with its own settings. An unadopted broker
// answers 425, once the asked wait or the hold cap has passed; adoption turns the answer into 200.
// Waiting happens in real time while the brokers are given the fixture's fake clock, so elapsed
// time is measured with a steady clock, with tight lower bounds and generous upper ones. Polls
// that must be held while something else happens run on a second thread, and the test waits for
// the recorded request before acting.
class BrokerTest : public DevServiceTest {
 protected:
  // The default token is the accepted one; a test passes another to be refused. The result is
  // returned unwrapped, so a transport failure surfaces in the caller's Must.
  base::Result<base::HttpResponse> Poll(int wait, std::string token = std::string(kBrokerToken)) {
    return Send("POST", "/v1/bootstrap?wait=" + std::to_string(wait), std::nullopt,
                {{"Authorization", "Bearer " + token}});
  }

  // An answer without an "error" key gives an empty string, so the caller's comparison fails with
  // a readable value.
  static std::string ErrorCodeOf(const base::HttpResponse& response) {
    return JsonOf(response).value("error", "");
  }
};

TEST_F(BrokerTest, AnswersTooEarlyUntilAdoptedByTheAdminCall) {
  base::HttpResponse early = Must(Poll(0));
  EXPECT_EQ(early.status, 425);
  EXPECT_EQ(ErrorCodeOf(early), "not_adopted");
  EXPECT_FALSE(JsonOf(early).value("error_description", "").empty());

  base::HttpResponse adopted = Must(Send("POST", "/admin/adopt",
                                         R"({"namespace":"ns1","session":"s1","env":{"TAVRIK_NONCE":"n2","X":"y"}})"));
  ASSERT_EQ(adopted.status, 200) << adopted.body;

  // The broker is adopted by now, so the 20 asked for is an upper limit that is not used up.
  base::HttpResponse response = Must(Poll(20));
  ASSERT_EQ(response.status, 200) << response.body;
  base::Json answer = JsonOf(response);
  EXPECT_EQ(answer["namespace"], "ns1");
  EXPECT_EQ(answer["session"], "s1");
  EXPECT_EQ(answer["agent"], "dev-agent");
  EXPECT_EQ(answer["attested"], true);
  EXPECT_FALSE(answer["token"].get<std::string>().empty());
  // Exact equality works because the expiry is computed from the fixture's fake clock, not from
  // real time.
  EXPECT_EQ(answer["expiresAt"], base::FormatRfc3339Utc(clock_.Now().Add(base::kHour)));
  EXPECT_EQ(answer["spiffeId"], "spiffe://tavrik.dev/ns/ns1/session/s1");
  EXPECT_FALSE(answer["jti"].get<std::string>().empty());
  // The admin call's env entries are added to the defaults; the attest URL
  // is the server's own.
  EXPECT_EQ(base::DumpJson(answer["env"]),
            base::DumpJson(base::Json{{"TAVRIK_ATTEST_URL", server_->url()},
                                      {"TAVRIK_NONCE", "n2"},
                                      {"TAVRIK_RELEASE_ID", "rel-1"},
                                      {"X", "y"}}));
  // The poll returns the same answer the adopt call did, token and jti included, so polling does
  // not mint a new identity.
  EXPECT_EQ(base::DumpJson(answer), adopted.body);

  // Every poll was recorded as sent.
  std::vector<Request> polls = broker_->requests();
  // Two polls and one adopt call were sent, and the adopt call is not among the recorded requests.
  // The assertion guards the index used below.
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[1].method, "POST");
  EXPECT_EQ(polls[1].target, "/v1/bootstrap?wait=20");
  EXPECT_EQ(polls[1].Query(), "wait=20");
  // The header was sent as "Authorization"; the lookup ignores case.
  EXPECT_EQ(polls[1].Header("authorization"), "Bearer sa-token-1");
  EXPECT_TRUE(polls[1].body.empty());
}

TEST_F(BrokerTest, HeldPollEndsWithAdoptionOrAtTheHoldCap) {
  // The fixture caps holds at 200 ms, whatever the poll asks.
  auto start = Clock::now();
  EXPECT_EQ(Must(Poll(20)).status, 425);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  // An adoption while a poll is held answers it at once.
  BrokerSettings settings;
  // A separate broker is needed because the fixture's 200 ms cap would end the poll before the
  // adoption.
  settings.token = "t";
  Broker broker(std::move(settings), clock_);
  Request poll{"POST", "/v1/bootstrap?wait=30", {{"Authorization", "Bearer t"}}, ""};
  // Handle blocks its caller while it holds the poll. std::launch::async matters: a deferred call
  // would not start before get(), and the loop below would spin forever.
  auto held = std::async(std::launch::async, [&] { return broker.Handle(ctx_, poll); });
  while (broker.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The timer restarts here so that the time spent starting the thread is not counted.
  start = Clock::now();
  Adoption adoption;
  adoption.session = "late";
  broker.Adopt(adoption);
  Reply reply = held.get();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Must(base::ParseJson(reply.body))["session"], "late");
}

TEST_F(BrokerTest, AdoptsByItselfAfterTheConfiguredDelay) {
  BrokerSettings settings;
  settings.token = "t";
  settings.adopt_after = 300 * base::kMillisecond;
  settings.adoption.session = "auto";
  Broker broker(std::move(settings), clock_);
  // No server stands in front of this broker, so the attest URL is set by hand. Nothing connects
  // to it; the test just looks for it in the answer's env.
  broker.SetAttestUrl("http://127.0.0.1:1");
  Request poll{"POST", "/v1/bootstrap", {{"Authorization", "Bearer t"}}, ""};

  auto start = Clock::now();
  EXPECT_EQ(broker.Handle(ctx_, poll).status, 425);  // no wait asked
  EXPECT_FALSE(broker.adopted());
  // A wait of 10 outlasts the 300 ms delay, so the adoption falls within the hold and this poll
  // ends with 200 instead of 425.
  poll.target = "/v1/bootstrap?wait=10";
  Reply reply = broker.Handle(ctx_, poll);
  EXPECT_EQ(reply.status, 200);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  base::Json answer = Must(base::ParseJson(reply.body));
  EXPECT_EQ(answer["session"], "auto");
  EXPECT_EQ(answer["env"]["TAVRIK_ATTEST_URL"], "http://127.0.0.1:1");
}

TEST_F(BrokerTest, RefusesPollsWithoutTheBearerToken) {
  // Adopting first separates the causes: a refusal below cannot be a 425 in disguise, and the last
  // poll shows that the right token gets 200.
  broker_->Adopt(broker_->DefaultAdoption());
  base::HttpResponse wrong = Must(Poll(0, "other"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(ErrorCodeOf(wrong), "unauthorized");
  EXPECT_FALSE(JsonOf(wrong).value("error_description", "").empty());

  base::HttpResponse missing = Must(Send("POST", "/v1/bootstrap?wait=0"));
  EXPECT_EQ(missing.status, 401);
  // This request and the next carry the valid token, so 405 and 400 stem from the method and the
  // malformed wait, not from authorization.
  EXPECT_EQ(Must(Send("GET", "/v1/bootstrap", std::nullopt, {{"Authorization", "Bearer sa-token-1"}})).status, 405);
  EXPECT_EQ(Must(Send("POST", "/v1/bootstrap?wait=soon", std::nullopt,
                      {{"Authorization", "Bearer sa-token-1"}}))
                .status,
            400);
  EXPECT_EQ(Must(Poll(0)).status, 200);
}

TEST_F(BrokerTest, ScriptedAnswersComeFirst) {
  broker_->Adopt(broker_->DefaultAdoption());
  broker_->faults().Push(Fault::Status(503, R"({"error":"busy","error_description":"try later"})"));
  // The broker is already adopted, so this 425 can come from the script alone; the third poll,
  // with the queue empty, gets the real 200.
  broker_->faults().Push(Fault::Status(425));
  base::HttpResponse busy = Must(Poll(20));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(ErrorCodeOf(busy), "busy");
  EXPECT_EQ(Must(Poll(20)).status, 425);
  EXPECT_EQ(Must(Poll(20)).status, 200);
  EXPECT_EQ(broker_->requests().size(), 3u);
}

TEST_F(BrokerTest, StopEndsHeldPollsAtOnce) {
  BrokerSettings settings;
  settings.token = "t";
  Broker broker(std::move(settings), clock_);  // holds up to 25 s
  // The server keeps a pointer to the broker, so it is declared after it and destroyed first.
  DevServer server(base::Env::Default(), *service_, &broker);
  ASSERT_TRUE(server.Start().ok());
  base::HttpRequest request{"POST", server.url() + "/v1/bootstrap?wait=20", {{"Authorization", "Bearer t"}}, ""};
  auto held = std::async(std::launch::async, [&] {
    // The fixture's client gives up after 10 s. This one allows 30 s, longer than the wait of 20,
    // so a client time-out cannot be what ends the poll.
    base::HttpClient client(base::HttpClientOptions{30 * base::kSecond, std::nullopt});
    return client.Do(ctx_, request);
  });
  while (broker.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto start = Clock::now();
  server.Stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  base::Result<base::HttpResponse> answer = held.get();
  // Stopping still delivers a complete HTTP answer to the held poll; the connection is not simply
  // cut.
  ASSERT_THAT(answer, testsupport::Succeeds());
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(ErrorCodeOf(*answer), "unavailable");
}

}  // namespace
}  // namespace tavrik::devservice::testing
