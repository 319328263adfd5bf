// SPDX-License-Identifier: Apache-2.0
// The renewal loop in-process, against the development attest service on
// loopback, with a fake clock: no test waits out real seconds.
#include "tavrik-attest-agent/sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_testing.h"
#include "attest/envelope.h"
#include "devservice/fault.h"
#include "devservice/keys.h"
#include "env/fs.h"
#include "json/json.h"
#include "support/dev_peers.h"
#include "support/fake_clock.h"
#include "support/jwt.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tavrik-attest-agent/client.h"
#include "tavrik-attest-agent/state.h"

namespace tavrik::agent {
namespace {

using devservice::Endpoint;
using devservice::Fault;

namespace fs = std::filesystem;

// Drives RunSidecar through whole renewal cycles and checks the waits it asks for, the requests
// the service answers, the log and the token file. The sidecar reads key and renewal id from the
// state directory and the lifetime from the token on disk, sleeps until the token is due, then
// fetches a challenge (GET) and posts a renewal for it. Its sleeps move the fake clock, which the
// service shares unless a test gives it another, so every instant can be worked out exactly. The
// loop has no end of its own: a test needs a renewal period that runs out, a cancelled context or
// a final error, or Run does not return.
constexpr int64_t kLifetimeSeconds = 10;
constexpr char kRenewalId[] = "rid-1";

// The agent's state after a renewable release "rid-1" with a kept key, a
// token issued at the test's start, and the development service that
// renews it, its tokens lasting kLifetimeSeconds.
class SidecarTest : public ::testing::Test {
 protected:
  // The key pair ties both sides together: the raw private half goes to the state directory, and
  // the public half is what StartPeers registers with the service. agent_public_ therefore has to
  // be set before StartPeers is called.
  void SetUp() override {
    auto x25519 = attest::X25519PrivateKey::Generate(base::Env::Default());
    ASSERT_THAT(x25519, Succeeds());
    agent_public_ = x25519->PublicBytes();
    auto raw = x25519->RawPrivate();
    ASSERT_THAT(raw, Succeeds());
    ASSERT_THAT(WriteAtomic(base::Env::Default(), dir_ / "state/key", raw->view()), Succeeds());
    // The blanks around the id are deliberate. The service knows it as "rid-1", so renewals work
    // only if the agent trims what it reads.
    ASSERT_THAT(WriteAtomic(base::Env::Default(), dir_ / "state/renewal", " rid-1\n"), Succeeds());
    WriteTokenLasting(kLifetimeSeconds * base::kSecond);

    StartPeers(kLifetimeSeconds * base::kSecond);
    cfg_.out = dir_ / "out/token";
    cfg_.state_dir = dir_ / "state";
    cfg_.renew_at = 0.8;
    cfg_.tee = "sample";
    cfg_.sample_key = dir_ / "sample.pem";
    cfg_.sample_measurement = testsupport::kSampleMeasurement;
    runtime_.log = log_.logger();
  }

  // (Re)starts the development peers with tokens lasting `token_lifetime`,
  // their clock `service_clock` (the agent's by default); the renewal runs
  // for a day.
  void StartPeers(base::Duration token_lifetime, base::Clock* service_clock = nullptr) {
    // The old peers go before the new ones are built. URL and sample key are then taken again from
    // the new ones, because a Config filled from the old peers would no longer fit. Ending with
    // EndRenewalsAt discards any shorter period, so a test has to set its own after this call.
    peers_.reset();
    testsupport::DevPeersOptions options;
    options.clock = service_clock != nullptr ? service_clock : &clock_;
    options.token_lifetime = token_lifetime;
    peers_ = std::make_unique<testsupport::DevPeers>(std::move(options));
    cfg_.attest_url = peers_->url();
    std::ofstream(dir_ / "sample.pem") << peers_->SampleKeyPem();
    EndRenewalsAt(base::kHour * 24);
  }
  // The renewal period of "rid-1" ends `after` the test's start: the
  // service answers 410 from then on.
  void EndRenewalsAt(base::Duration after) {
    // Counted from start_, not from the clock's current time, so the end does not move when a test
    // calls this late. Zero means the period is already over: the first challenge not taken by a
    // queued fault gets the 410, which many tests use to end the loop.
    peers_->service().RegisterRenewal(kRenewalId, "rel-1", agent_public_, start_.Add(after));
  }
  devservice::FaultQueue& Faults(Endpoint endpoint) { return peers_->service().faults(endpoint); }

  // Writes the token file, arrived (modified) at `arrived`: by default now
  // by the test's clock.
  void WriteToken(const std::string& payload, std::optional<base::Time> arrived = std::nullopt) {
    // The token carries no valid signature; the sidecar takes only its times from the file. Tokens
    // from the service are verified separately, in ExpectTokenIssuedAt.
    ASSERT_THAT(WriteAtomic(base::Env::Default(), cfg_out(), testsupport::UnsignedJwt(payload)), Succeeds());
    const base::Time at = arrived.value_or(clock_.Now());
    // The file has just been written at the real time, while the agent compares its modification
    // time with the fake clock. Without this step the token would seem to have arrived years away
    // from its "iat" and count as clock skew.
    const timespec times[2] = {{at.UnixSeconds(), at.Nanosecond()}, {at.UnixSeconds(), at.Nanosecond()}};
    ASSERT_EQ(::utimensat(AT_FDCWD, cfg_out().c_str(), times, 0), 0);
  }
  // A token issued now for `lifetime`.
  void WriteTokenLasting(base::Duration lifetime) {
    // Both claims are whole seconds, and the division drops any fraction of the lifetime. At the
    // test's start a lifetime of 10 s gives iat 1800000000 and exp 1800000010.
    const int64_t now = clock_.Now().UnixSeconds();
    WriteToken(R"({"iat":)" + std::to_string(now) + R"(,"exp":)" +
               std::to_string(now + lifetime / base::kSecond) + "}");
  }
  // Spelled out instead of read from cfg_.out, because SetUp writes the first token before
  // cfg_.out is assigned.
  std::string cfg_out() const { return dir_ / "out/token"; }
  // The token file holds the token the service issued at `issued`.
  void ExpectTokenIssuedAt(base::Duration issued) {
    auto claims =
        testsupport::VerifiedClaims(Must(base::ReadFile(cfg_out())), peers_->service().TokenPublicKey());
    ASSERT_TRUE(claims.has_value());
    EXPECT_EQ((*claims)["iat"], start_.Add(issued).UnixSeconds());
  }

  // Challenges the service issued (GET) and renewals it answered (POST).
  int Answered(std::string_view method) const {
    std::vector<devservice::Request> requests = peers_->service().requests();
    std::vector<int> statuses = peers_->service().statuses();
    int count = 0;
    // Requests and statuses are matched by index. Only answers with status 200 count, so injected
    // 503s and the closing 410 are left out, while a renewal answered with an edited or unusable
    // token still counts.
    for (size_t i = 0; i < requests.size(); ++i) count += requests[i].method == method && statuses[i] == 200;
    return count;
  }
  int challenges() const { return Answered("GET"); }
  int renewals() const { return Answered("POST"); }

  base::Error Run() { return RunSidecar(ctx_, Checked(cfg_, Purpose::kSidecar), runtime_); }

  std::vector<std::string> Backoffs() {
    std::vector<std::string> out;
    for (auto& record : log_.RecordsOf("token renewal failed; keeping the current token and retrying")) {
      out.push_back(record["backoff"]);
    }
    return out;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (auto& record : log_.Records()) {
      // Leaves out the WARN records, so the expected sequences show only the normal course of the
      // loop; failed attempts are read through Backoffs().
      if (record["level"] == "INFO") out.push_back(record["msg"]);
    }
    return out;
  }

  testsupport::TempDir dir_;
  // This instant is 2027-01-15T08:00:00Z, the base of the timestamps expected in the log records.
  // It is declared before clock_, which is initialized from it.
  const base::Time start_ = base::Time::FromUnix(1'800'000'000);
  testsupport::FakeClock clock_{start_};
  testsupport::ClockEnv clock_env_{clock_};
  base::Context ctx_{clock_env_};
  std::unique_ptr<testsupport::DevPeers> peers_;
  testsupport::LogCapture log_{clock_};
  std::string agent_public_;
  Config cfg_;
  Runtime runtime_;
};

TEST_F(SidecarTest, RenewsAtTheFractionOfTheLifetimeUntilThePeriodEnds) {
  // Each token lasts 10 s and is due after 8 s. The fourth attempt falls at 32 s, past the end at
  // 30 s, and gets the 410, so there are four waits but three renewals.
  EndRenewalsAt(30 * base::kSecond);  // after the renewals at 8, 16 and 24 s
  base::Error error = Run();
  ASSERT_THAT(error, testsupport::Succeeds());
  EXPECT_EQ(renewals(), 3);
  // 0.8 of a 10 s lifetime, each cycle.
  EXPECT_THAT(clock_.Slept(), ElementsAre(8 * base::kSecond, 8 * base::kSecond, 8 * base::kSecond, 8 * base::kSecond));
  EXPECT_THAT(Messages(), ElementsAre("token renewal scheduled", "session token renewed", "token renewal scheduled",
                                      "session token renewed", "token renewal scheduled", "session token renewed",
                                      "token renewal scheduled", "renewal period ended; sidecar done"));
  auto scheduled = log_.RecordsOf("token renewal scheduled").front();
  EXPECT_EQ(scheduled["renewalId"], "rid-1");  // trimmed
  EXPECT_EQ(scheduled["exp"], "2027-01-15T08:00:10Z");
  EXPECT_EQ(scheduled["renewAt"], "2027-01-15T08:00:08Z");
  auto renewed = log_.RecordsOf("session token renewed").front();
  // The first renewed token is issued at 8 s and lasts 10 s, hence 08:00:18.
  EXPECT_EQ(renewed["exp"], "2027-01-15T08:00:18Z");
  EXPECT_EQ(log_.RecordsOf("renewal period ended; sidecar done").front()["renewalId"], "rid-1");
  ExpectTokenIssuedAt(24 * base::kSecond);
  struct stat info{};
  ASSERT_EQ(::stat(cfg_out().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0400);
}

TEST_F(SidecarTest, StayAliveWaitsForTheStopAfterThePeriodEnds) {
  EndRenewalsAt(12 * base::kSecond);  // after the renewal at 8 s
  cfg_.stay_alive = true;
  cfg_.out_mode = 0444;
  int long_waits = 0;
  clock_.OnSleep([&](base::Duration d) {
    // The length tells the two kinds of wait apart: the renewal waits are 8 s, while the idle
    // waits after the period's end last an hour or more. Cancelling at the third shows that the
    // sidecar keeps waiting and does not leave after one long sleep.
    if (d >= base::kHour && ++long_waits == 3) ctx_.Cancel();
  });
  ASSERT_THAT(Run(), Succeeds());
  EXPECT_EQ(long_waits, 3);
  EXPECT_EQ(Messages().back(), "renewal period ended; sidecar done");
  struct stat info{};
  ASSERT_EQ(::stat(cfg_out().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0444);  // the renewed token
}

TEST_F(SidecarTest, BackoffDoublesToItsCeiling) {
  for (int i = 0; i < 9; ++i) Faults(Endpoint::kChallenge).Push(Fault::Status(503, "<html>busy</html>"));
  // Queued faults are served before the service looks at the period, so all nine failures arrive
  // although it has already ended. The waits double up to 64 s; the next would be 128 s and is cut
  // to the ceiling of two minutes.
  EndRenewalsAt(base::Duration::zero());
  ASSERT_THAT(Run(), Succeeds());
  // Nine failures; the tenth request gets the 410.
  EXPECT_THAT(Backoffs(), ElementsAre("1s", "2s", "4s", "8s", "16s", "32s", "1m4s", "2m0s", "2m0s"));
  auto warn = log_.RecordsOf("token renewal failed; keeping the current token and retrying").front();
  EXPECT_EQ(warn["level"], "WARN");
  EXPECT_THAT(warn["err"].get<std::string>(), StartsWith("attest service: GET " + peers_->url() +
                                                         "/v1/renewals/rid-1/challenge: status 503 reason=\"\": "));
}

// A service delay lengthens one wait, and only up to when the current
// token lapses; past that the back-off alone holds.
TEST_F(SidecarTest, ServiceDelayLengthensOneWaitUpToTheTokensLife) {
  // In the first case the token is due at 800 s and lives until 1000 s, so the 30 s delay holds in
  // full, and the back-off goes on to 2 s as if it had waited 1 s. In the second the attempt at 8
  // s leaves 2 s of life, which caps a day's delay. In the last the failures at 8 s and 9 s lead
  // to an attempt at 11 s, after the lapse at 10 s, so the delay is ignored and the plain 4 s
  // holds.
  const struct {
    const char* name;
    base::Duration lifetime;  // of the token on disk, renewed at 0.8 of it
    std::vector<Fault> faults;
    std::vector<std::string> backoffs;
  } cases[] = {
      {"within the token's life", 1000 * base::kSecond,
       {Fault::Status(429, "", "30"), Fault::Status(503), Fault::Status(429, "", "0"), Fault::Status(429)},
       {"30s", "2s", "4s", "8s"}},
      {"a day, 2 s before the token lapses", 10 * base::kSecond,
       {Fault::Status(429, "", "86400"), Fault::Status(503)}, {"2s", "2s"}},
      {"beyond the duration range", 10 * base::kSecond, {Fault::Status(429, "", "99999999999999999999")}, {"2s"}},
      {"after the token lapsed", 10 * base::kSecond,
       {Fault::Status(503), Fault::Status(503), Fault::Status(429, "", "86400")}, {"1s", "2s", "4s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case moved the clock on. It has to be set back before the token is written,
    // since the token's times and the file's arrival are both taken from it.
    clock_.SetNow(start_);
    WriteTokenLasting(c.lifetime);
    // A capture of its own for each case, so the back-off list holds no records from earlier ones.
    testsupport::LogCapture log{clock_};
    runtime_.log = log.logger();
    for (const Fault& fault : c.faults) Faults(Endpoint::kChallenge).Push(fault);
    EndRenewalsAt(base::Duration::zero());
    ASSERT_THAT(RunSidecar(ctx_, Checked(cfg_, Purpose::kSidecar), runtime_), Succeeds());
    std::vector<std::string> backoffs;
    for (auto& record : log.RecordsOf("token renewal failed; keeping the current token and retrying")) {
      backoffs.push_back(record["backoff"]);
    }
    EXPECT_EQ(backoffs, c.backoffs);
  }
}

TEST_F(SidecarTest, BackoffStartsOverAfterASuccess) {
  // Challenges: two failures, then one that leads to a renewal at 11 s, a
  // failure, and the renewal at 20 s.
  for (Fault fault : {Fault::Status(503), Fault::Status(503), Fault{}, Fault::Status(503)}) {
    Faults(Endpoint::kChallenge).Push(fault);
  }
  // The token renewed at 11 s is due at 19 s, where the third failure falls; its 1 s wait leads to
  // the renewal at 20 s. That token is due at 28 s, past the end at 25 s, so the run stops there.
  EndRenewalsAt(25 * base::kSecond);
  ASSERT_THAT(Run(), Succeeds());
  EXPECT_THAT(Backoffs(), ElementsAre("1s", "2s", "1s"));
}

TEST_F(SidecarTest, FinalAnswersEndWithTheirError) {
  // Unlike 503 and 429, these answers are not retried, and unlike 410 they end the run with an
  // error. The second round starts with the clock at 8 s and the same token, which is then due at
  // once.
  for (int status : {400, 404}) {
    SCOPED_TRACE(status);
    Faults(Endpoint::kChallenge).Push(Fault::Status(status, R"({"error":"no such renewal","reason":"unknown"})"));
    base::Error error = Run();
    ASSERT_FALSE(error.ok());
    EXPECT_NE(error.As<TerminalError>(), nullptr);
    EXPECT_THAT(error.message(), HasSubstr("status " + std::to_string(status) +
                                           " reason=\"unknown\": no such renewal"));
  }
  EXPECT_EQ(renewals(), 0);
}

TEST_F(SidecarTest, StopDuringBackoffEndsWithoutError) {
  for (int i = 0; i < 5; ++i) Faults(Endpoint::kChallenge).Push(Fault::Status(503));
  std::string before = base::ReadFile(cfg_out()).value();
  int sleeps = 0;
  clock_.OnSleep([&](base::Duration) {
    // The first sleep is the 8 s wait for the renewal, the next two are back-offs of 1 s and 2 s.
    // The stop thus falls into a back-off, with faults still queued, and the old token has to
    // survive it unchanged.
    if (++sleeps == 3) ctx_.Cancel();
  });
  ASSERT_THAT(Run(), Succeeds());
  EXPECT_EQ(Messages().back(), "shutting down renewal sidecar");
  EXPECT_EQ(base::ReadFile(cfg_out()).value(), before);
}

TEST_F(SidecarTest, StopWhileScheduledEndsWithoutError) {
  // Cancelled before the run starts: the loop still reads its state and logs the schedule, but its
  // first wait returns at once and no challenge is asked for.
  ctx_.Cancel();
  ASSERT_THAT(Run(), Succeeds());
  EXPECT_THAT(Messages(), ElementsAre("token renewal scheduled", "shutting down renewal sidecar"));
  EXPECT_EQ(challenges(), 0);
}

TEST_F(SidecarTest, FailedTokenWriteIsRetriedWithANewChallenge) {
  // The renewal at 8 s is answered but cannot be written; the one at 9 s is
  // written.
  EndRenewalsAt(12 * base::kSecond);
  int sleeps = 0;
  clock_.OnSleep([&](base::Duration) {
    ++sleeps;
    if (sleeps == 1) {
      // While scheduled: a non-empty directory takes the token's place, so
      // the renewed token cannot be renamed over it.
      fs::remove(cfg_out());
      fs::create_directories(fs::path(cfg_out()) / "blocker");
    } else if (sleeps == 2) {
      // The second sleep is the 1 s back-off after the failed rename. Clearing the path here lets
      // the attempt at 9 s succeed.
      fs::remove_all(cfg_out());
    }
  });
  ASSERT_THAT(Run(), Succeeds());
  EXPECT_THAT(Backoffs(), ElementsAre("1s"));
  EXPECT_THAT(log_.RecordsOf("token renewal failed; keeping the current token and retrying")
                  .front()["err"]
                  .get<std::string>(),
              StartsWith("rename "));
  // Two challenges for one written token: the retry starts again from a new challenge and does not
  // reuse the one already answered. The file accordingly holds the token issued at 9 s, not the
  // lost one from 8 s.
  EXPECT_EQ(challenges(), 2);
  ExpectTokenIssuedAt(9 * base::kSecond);
}

// The service's clock: the agent's, moved by `offset`.
class OffsetClock final : public base::Clock {
 public:
  // Only the wall clock is shifted. Monotonic time and sleeps go straight to the local clock, so
  // both sides advance together and a wait has the same length for each. The local clock is held
  // by reference and has to outlive this one.
  OffsetClock(base::Clock& local, base::Duration offset) : local_(local), offset_(offset) {}
  base::Time Now() override { return local_.Now().Add(offset_); }
  base::MonoTime Monotonic() override { return local_.Monotonic(); }
  bool SleepFor(const base::Cancellation& cancellation, base::Duration d) override {
    return local_.SleepFor(cancellation, d);
  }

 private:
  base::Clock& local_;
  base::Duration offset_;
};

// An agent whose clock disagrees with the service's renews 20 s tokens
// every 16 s, counted from each token's arrival, and says so once; within
// kMaxClockSkew the token's own instants hold.
TEST_F(SidecarTest, SkewedClockRenewsByTheTokensLifetime) {
  // With a local clock 2 s ahead, the token seems issued at -2 s and due 16 s later, so the wait
  // is 14 s. At 15 s ahead the difference is too large, and the wait is the full 16 s from
  // arrival. A negative local_ahead means the agent is behind.
  const struct {
    const char* name;
    base::Duration local_ahead;  // of the service's clock
    base::Duration renewal_wait;
    const char* skew;  // the WARN record's "skew", or none
  } cases[] = {
      {"1 h behind", -base::kHour, 16 * base::kSecond, "-1h0m0s"},
      {"1 h ahead", base::kHour, 16 * base::kSecond, "1h0m0s"},
      {"15 s ahead", 15 * base::kSecond, 16 * base::kSecond, "15s"},
      {"2 s ahead: the token's instants", 2 * base::kSecond, 14 * base::kSecond, nullptr},
  };
  // Keeps every case's clock alive, because the peers hold a plain pointer to the one they were
  // started with. The unique_ptr elements also keep their addresses when the vector grows.
  std::vector<std::unique_ptr<OffsetClock>> service_clocks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.SetNow(start_);
    OffsetClock& service = *service_clocks.emplace_back(std::make_unique<OffsetClock>(clock_, -c.local_ahead));
    StartPeers(20 * base::kSecond, &service);
    // The issue time comes from the service's clock, while WriteToken stamps the file with the
    // agent's. The gap between the two is the skew that the agent has to notice.
    const int64_t issued = service.Now().UnixSeconds();
    WriteToken(R"({"iat":)" + std::to_string(issued) + R"(,"exp":)" + std::to_string(issued + 20) + "}");
    // Four renewals, then the end of the period.
    peers_->service().RegisterRenewal(kRenewalId, "rel-1", agent_public_, service.Now().Add(70 * base::kSecond));
    testsupport::LogCapture log{clock_};
    runtime_.log = log.logger();
    // The clock's list of sleeps runs on over all cases, so the count before the run marks where
    // this case's waits begin.
    const size_t slept_before = clock_.Slept().size();
    ASSERT_THAT(RunSidecar(ctx_, Checked(cfg_, Purpose::kSidecar), runtime_), Succeeds());
    EXPECT_EQ(renewals(), 4);
    std::vector<base::Duration> slept = clock_.Slept();
    slept.erase(slept.begin(), slept.begin() + static_cast<ptrdiff_t>(slept_before));
    // Five equal waits make up each case: at 16 s apart the renewals fall at 16, 32, 48 and 64 s,
    // and the attempt at 80 s is past the end at 70 s. At 14 s apart the fifth attempt falls
    // exactly on 70 s, where the period counts as ended.
    EXPECT_THAT(slept, ::testing::Each(c.renewal_wait));
    EXPECT_THAT(log.RecordsOf("token renewal failed; keeping the current token and retrying"), IsEmpty());
    auto skewed = log.RecordsOf("local clock disagrees with the token's issue time; renewing by the token's lifetime");
    if (c.skew == nullptr) {
      EXPECT_THAT(skewed, IsEmpty());
      continue;
    }
    // The loop schedules five times with the same skew, yet the warning has to appear once and not
    // with every token.
    ASSERT_EQ(skewed.size(), 1u);
    EXPECT_EQ(skewed.front()["level"], "WARN");
    EXPECT_EQ(skewed.front()["skew"], c.skew);
    EXPECT_EQ(skewed.front()["iat"], base::FormatRfc3339Utc(base::Time::FromUnix(issued)));
    EXPECT_EQ(skewed.front()["arrived"], base::FormatRfc3339Utc(start_));
  }
  // The last peers still point at a clock owned by service_clocks. They are destroyed here because
  // the fixture's member would otherwise outlive that local vector.
  peers_.reset();
}

// A renewed token that cannot be scheduled is a failed attempt: the token
// on disk stays, and the next attempt renews it.
TEST_F(SidecarTest, RenewedTokenWithoutUsableExpiryIsNotWritten) {
  // A discarded JSON value stands for leaving the claim out altogether. Zero, negative and
  // out-of-range numbers are treated like a missing exp, while text that is no number is reported
  // as a payload error.
  const struct {
    const char* name;
    base::Json exp;
    const char* err;
  } cases[] = {
      {"absent", base::Json(base::Json::value_t::discarded), "renewed token: token has no exp"},
      {"null", nullptr, "renewed token: token has no exp"},
      {"0", 0, "renewed token: token has no exp"},
      {"negative", -1, "renewed token: token has no exp"},
      {"beyond the float range", "1e400", "renewed token: token has no exp"},
      {"not a number", "soon", "renewed token: token payload: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.SetNow(start_);
    WriteTokenLasting(kLifetimeSeconds * base::kSecond);
    const std::string before = Must(base::ReadFile(cfg_out()));
    testsupport::LogCapture log{clock_};
    runtime_.log = log.logger();
    Faults(Endpoint::kRenewal).Push(Fault::TokenExpiry(c.exp));
    // The attempt at 8 s gets the token; the file holds the old one until
    // the attempt at 9 s, and the period ends after it.
    bool checked = false;
    clock_.OnSleep([&](base::Duration d) {
      // The renewal wait is 8 s, so a wait of exactly 1 s is the back-off after the rejected
      // token, when the file must still hold the old one. The flag proves that this moment came;
      // without it the test could pass with the comparison never made.
      if (d == base::kSecond && !checked) {
        checked = true;
        EXPECT_EQ(Must(base::ReadFile(cfg_out())), before);
      }
    });
    // The end lies between the retry at 9 s, which must still succeed, and the new token's due
    // time at 17 s, which then gets the 410.
    EndRenewalsAt(9500 * base::kMillisecond);
    ASSERT_THAT(RunSidecar(ctx_, Checked(cfg_, Purpose::kSidecar), runtime_), Succeeds());
    EXPECT_TRUE(checked);
    auto failed = log.RecordsOf("token renewal failed; keeping the current token and retrying");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed.front()["err"].get<std::string>(), StartsWith(c.err));
    EXPECT_EQ(failed.front()["backoff"], "1s");
    auto renewed = log.RecordsOf("session token renewed");
    ASSERT_EQ(renewed.size(), 1u);
    EXPECT_EQ(renewed.front()["exp"], "2027-01-15T08:00:19Z");
    ExpectTokenIssuedAt(9 * base::kSecond);
    // The hook refers to variables of this round of the loop, so it has to be removed before they
    // go out of scope.
    clock_.OnSleep(nullptr);
  }
}

TEST_F(SidecarTest, AlreadyDueTokensAreRenewedAtOnceThenNotInATightLoop) {
  // Long expired and stamped with a matching arrival time, so the token is simply overdue and not
  // a case of clock skew.
  WriteToken(R"({"iat":1,"exp":2})", base::Time::FromUnix(1));  // due at start: renewed at once
  StartPeers(base::Duration::zero());  // renewed tokens expire as issued
  EndRenewalsAt(3 * base::kSecond);    // after the renewals at 0, 1 and 2 s
  ASSERT_THAT(Run(), Succeeds());
  EXPECT_EQ(renewals(), 3);
  // No wait comes before the first renewal. After it every new token is due the moment it arrives,
  // and the loop still pauses 1 s each time; the attempt at 3 s then meets the end of the period.
  EXPECT_THAT(clock_.Slept(), ElementsAre(base::kSecond, base::kSecond, base::kSecond));
}

TEST_F(SidecarTest, UnsignedAnswerIsRetriedWhenKeysAreTrusted) {
  // A freshly generated key is enough, since the answer's signature is removed and nothing has to
  // match it. Setting a trusted key is what makes a signature required.
  auto trusted = devservice::GenerateEd25519();
  ASSERT_THAT(trusted, Succeeds());
  cfg_.response_pub = trusted->public_key;
  Faults(Endpoint::kRenewal).Push(Fault::EditedAnswer({{"signature", nullptr}}));
  // The failure at 8 s is followed by a 1 s back-off, so the retry falls exactly on the end at 9 s
  // and gets the 410. The bad signature counts as a failed attempt here, whereas it ends RunInit's
  // release at once.
  EndRenewalsAt(9 * base::kSecond);
  // The only renewal answer (at 8 s) is unsigned, and the period then ends.
  ASSERT_THAT(Run(), Succeeds());
  EXPECT_THAT(log_.RecordsOf("token renewal failed; keeping the current token and retrying").front()["err"],
              "renew response: attest: response signature missing or invalid");
}

TEST_F(SidecarTest, RenewalIdIsEscapedInThePath) {
  // The slash has to become %2F and the space %20; a bare slash would split the id into two path
  // segments and reach another resource. The extra slashes put on the URL below must not show up
  // in the request target either.
  ASSERT_THAT(WriteAtomic(base::Env::Default(), dir_ / "state/renewal", "a/b c"), Succeeds());
  peers_->service().RegisterRenewal("a/b c", "rel-1", agent_public_, start_);  // ended
  cfg_.attest_url = peers_->url() + "//";
  ASSERT_THAT(Run(), Succeeds());
  ASSERT_FALSE(peers_->service().requests().empty());
  EXPECT_EQ(peers_->service().requests().front().target, "/v1/renewals/a%2Fb%20c/challenge");
}

TEST_F(SidecarTest, StartChecks) {
  // Each change gets its own Config and its own copy of the state directory, so removing or
  // damaging a file affects one case only. The key sizes of 31 and 33 bytes lie on either side of
  // the required 32. Messages are compared by prefix, because the rest can hold paths and system
  // error text.
  struct Case {
    const char* name;
    std::function<void(Config&, testsupport::TempDir&)> change;
    const char* message_prefix;
  } cases[] = {
      {"no url", [](Config& c, auto&) { c.attest_url = ""; }, "--attest-url and --out are required"},
      {"no out", [](Config& c, auto&) { c.out = ""; }, "--attest-url and --out are required"},
      {"renew-at 0", [](Config& c, auto&) { c.renew_at = 0; }, "--renew-at must be in (0,1), got 0"},
      {"renew-at 1", [](Config& c, auto&) { c.renew_at = 1; }, "--renew-at must be in (0,1), got 1"},
      {"renew-at -0.5", [](Config& c, auto&) { c.renew_at = -0.5; }, "--renew-at must be in (0,1), got -0.5"},
      {"renew-at 1.5", [](Config& c, auto&) { c.renew_at = 1.5; }, "--renew-at must be in (0,1), got 1.5"},
      {"renew-at NaN", [](Config& c, auto&) { c.renew_at = std::nan(""); }, "--renew-at must be in (0,1), got NaN"},
      {"jitter at renew-at", [](Config& c, auto&) { c.renew_jitter = 0.8; },
       "--renew-jitter must be 0 (off) or in (0,0.8) (below --renew-at), got 0.8"},
      {"jitter negative", [](Config& c, auto&) { c.renew_jitter = -0.1; },
       "--renew-jitter must be 0 (off) or in (0,0.8) (below --renew-at), got -0.1"},
      {"jitter NaN", [](Config& c, auto&) { c.renew_jitter = std::nan(""); },
       "--renew-jitter must be 0 (off) or in (0,0.8) (below --renew-at), got NaN"},
      {"no renewal file", [](Config&, auto& d) { fs::remove(d / "state/renewal"); }, "renewal id: open "},
      {"no key file", [](Config&, auto& d) { fs::remove(d / "state/key"); }, "ephemeral key: open "},
      {"short key",
       [](Config&, auto& d) {
         ASSERT_TRUE(WriteAtomic(base::Env::Default(), d / "state/key", std::string(31, 'k')).ok());
       },
       "ephemeral key: "},
      {"long key",
       [](Config&, auto& d) {
         ASSERT_TRUE(WriteAtomic(base::Env::Default(), d / "state/key", std::string(33, 'k')).ok());
       },
       "ephemeral key: "},
      {"no token", [](Config&, auto& d) { fs::remove(d / "out/token"); }, "read token: open "},
      {"bad ca file", [](Config& c, auto&) { c.ca_file = "/nonexistent"; }, "--ca-file: open /nonexistent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir scratch;
    Config cfg = cfg_;
    // Each case changes a copy of the state.
    fs::copy(dir_.path(), scratch.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    cfg.state_dir = scratch / "state";
    cfg.out = cfg.out.empty() ? "" : scratch / "out/token";
    // Runs after the paths have been pointed at the copy, so a case can still blank cfg.out or
    // replace a file there.
    c.change(cfg, scratch);
    // Checked as the entry point checks them, then run.
    base::Result<Settings> settings = Settings::Check(cfg, Purpose::kSidecar);
    // Flag errors come from Settings::Check and file errors from RunSidecar. Taking whichever
    // fails lets one table cover both, and the count after the loop shows that none of them got as
    // far as a challenge.
    base::Error error = settings.ok() ? RunSidecar(ctx_, *settings, runtime_) : settings.error();
    ASSERT_FALSE(error.ok());
    EXPECT_THAT(error.message(), StartsWith(c.message_prefix));
  }
  EXPECT_EQ(challenges(), 0);
}

// Files in the state directory that the agent did not write: links, FIFOs,
// devices and oversized files are refused at once, and nothing is sent.
TEST_F(SidecarTest, HostileStateFilesAreRefused) {
  // A refusal at open shows the system's text for a link that may not be followed; a refusal at
  // read means the file was opened and then rejected for its type or size. Each message holds
  // {dir} exactly once, as the replacement below requires.
  struct Case {
    const char* name;
    std::function<void(const fs::path& scratch)> change;
    const char* message;  // {dir} stands for the case's directory
  } cases[] = {
      {"renewal id linked to another file",
       [](const fs::path& d) {
         std::ofstream(d / "secret") << "root-only content";
         fs::remove(d / "state/renewal");
         fs::create_symlink(d / "secret", d / "state/renewal");
       },
       "renewal id: open {dir}/state/renewal: too many levels of symbolic links"},
      {"renewal id of 10 MB",
       [](const fs::path& d) {
         ASSERT_TRUE(WriteAtomic(base::Env::Default(), d / "state/renewal", std::string(10 << 20, 'r')).ok());
       },
       "renewal id: read {dir}/state/renewal: larger than 4096 bytes"},
      {"key linked to /dev/zero",
       [](const fs::path& d) {
         fs::remove(d / "state/key");
         // Reading this device never reaches an end, so following the link with an unbounded read
         // would hang or use up memory.
         fs::create_symlink("/dev/zero", d / "state/key");
       },
       "ephemeral key: open {dir}/state/key: too many levels of symbolic links"},
      {"key one byte too long",
       [](const fs::path& d) {
         ASSERT_TRUE(WriteAtomic(base::Env::Default(), d / "state/key", std::string(33, 'k')).ok());
       },
       "ephemeral key: read {dir}/state/key: larger than 32 bytes"},
      {"key a FIFO",
       [](const fs::path& d) {
         fs::remove(d / "state/key");
         // A FIFO without a writer blocks a plain open for reading. The test finishing at all
         // shows that the agent neither waits in open nor tries to read from it.
         ASSERT_EQ(::mkfifo((d / "state/key").c_str(), 0600), 0);
       },
       "ephemeral key: read {dir}/state/key: not a regular file"},
      {"token linked to the kept key",
       [](const fs::path& d) {
         fs::remove(d / "out/token");
         // Both files belong to the agent, but the link is still not followed; otherwise the
         // private key's bytes would be parsed as a token.
         fs::create_symlink(d / "state/key", d / "out/token");
       },
       "read token: open {dir}/out/token: too many levels of symbolic links"},
      {"token a FIFO",
       [](const fs::path& d) {
         fs::remove(d / "out/token");
         ASSERT_EQ(::mkfifo((d / "out/token").c_str(), 0600), 0);
       },
       "read token: read {dir}/out/token: not a regular file"},
      {"token over 1 MiB",
       [](const fs::path& d) {
         // One byte over 1048576, the smallest size that has to be refused.
         ASSERT_TRUE(WriteAtomic(base::Env::Default(), d / "out/token", std::string((1 << 20) + 1, 't')).ok());
       },
       "read token: read {dir}/out/token: larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir scratch;
    fs::copy(dir_.path(), scratch.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    Config cfg = cfg_;
    cfg.state_dir = scratch / "state";
    cfg.out = scratch / "out/token";
    c.change(scratch.path());
    base::Error error = RunSidecar(ctx_, Checked(cfg, Purpose::kSidecar), runtime_);
    std::string message = c.message;
    message.replace(message.find("{dir}"), 5, scratch.path().string());
    EXPECT_THAT(error.message(), StartsWith(message));
  }
  EXPECT_EQ(challenges(), 0);
}

TEST_F(SidecarTest, StateDirectoryOfTheAgentsUserIsMadePrivate) {
  ASSERT_EQ(::chmod((dir_ / "state").c_str(), 0777), 0);
  // Lets the run end without error at its first challenge, so the mode is examined after a normal
  // start and not after a refusal.
  EndRenewalsAt(base::Duration::zero());
  ASSERT_THAT(Run(), Succeeds());
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "state").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(SidecarTest, StateDirectoryOfAnotherUserIsRefused) {
  // Only root may give a directory to another user, so elsewhere the test is skipped and not
  // failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  ASSERT_EQ(::chown((dir_ / "state").c_str(), 65534, 65534), 0);
  base::Error error = Run();
  EXPECT_THAT(error.message(), StartsWith("state directory " + dir_ / "state" + " is owned by uid 65534"));
  EXPECT_THAT(error.message(), HasSubstr("not by the agent's user (uid 0)"));
  EXPECT_EQ(challenges(), 0);
}

TEST_F(SidecarTest, LinkAsStateOrTokenDirectoryIsRefusedBeforeRenewing) {
  // The real directory is moved aside and linked back under its old name, so all files can still
  // be reached through the path. The refusal can then come only from the link, not from something
  // missing.
  fs::rename(dir_ / "state", dir_ / "real-state");
  fs::create_symlink(dir_ / "real-state", dir_ / "state");
  EXPECT_THAT(Run(), FailsWith("state directory " + dir_ / "state" +
                               " is a symbolic link; give --state-dir the directory it names"));
  // Removes the link and not its target, then puts the real directory back, so that the second
  // half fails on the token directory alone.
  fs::remove(dir_ / "state");
  fs::rename(dir_ / "real-state", dir_ / "state");
  fs::rename(dir_ / "out", dir_ / "real-out");
  fs::create_symlink(dir_ / "real-out", dir_ / "out");
  EXPECT_THAT(Run(), FailsWith("token directory " + dir_ / "out" +
                               " is a symbolic link; give --out a path in the directory it names"));
  EXPECT_EQ(challenges(), 0);
}

TEST_F(SidecarTest, StartErrorsNameTheirRemedy) {
  fs::remove(dir_ / "state/renewal");
  EXPECT_THAT(Run().message(), HasSubstr("(wrong --state-dir, or the release was not registered with renewUntil?)"));
  // The renewal id has to be back before the key is removed: it is read first, and its error would
  // hide the one about the key.
  ASSERT_THAT(WriteAtomic(base::Env::Default(), dir_ / "state/renewal", "rid-1"), Succeeds());
  fs::remove(dir_ / "state/key");
  EXPECT_THAT(Run().message(), HasSubstr("(init container needs --keep-key-for-renewal)"));
  // The hint is for a key that was never written, not for one that is
  // there but unusable.
  ASSERT_THAT(WriteAtomic(base::Env::Default(), dir_ / "state/key", std::string(33, 'k')), Succeeds());
  EXPECT_EQ(Run().message(), "ephemeral key: read " + dir_ / "state/key" + ": larger than 32 bytes");
  ASSERT_THAT(WriteAtomic(base::Env::Default(), dir_ / "state/key", ""), Succeeds());
  // An empty key file exists, so the error must not suggest --keep-key-for-renewal; the flag was
  // plainly in use when the file was written.
  EXPECT_THAT(Run().message(), AllOf(StartsWith("ephemeral key: "), Not(HasSubstr("--keep-key-for-renewal"))));
}

// Each renewed token is handed over (here it disappears at once, as if the
// workload now owned it); the loop schedules from the token it wrote and
// never reads the file back.
TEST_F(SidecarTest, RenewedTokensAreNotReadBack) {
  struct HandsTheTokenOver : base::Env {
    HandsTheTokenOver(base::Clock& fake_clock, std::string out) : fake(fake_clock), path(std::move(out)) {}
    base::Clock& clock() override { return fake; }
    // Does the real rename first and removes the file only if that succeeded, so the agent sees an
    // ordinary successful write. The names are relative to directory descriptors, hence the
    // comparison with the path's last element; other renames pass through untouched.
    base::Error RenameAt(int from_dir_fd, const std::string& from, int to_dir_fd, const std::string& to) override {
      base::Error result = base::Env::RenameAt(from_dir_fd, from, to_dir_fd, to);
      if (result.ok() && to == std::filesystem::path(path).filename()) ::unlinkat(to_dir_fd, to.c_str(), 0);
      return result;
    }
    base::Clock& fake;
    std::string path;
  } env(clock_, cfg_out());
  base::Context ctx(env);
  EndRenewalsAt(30 * base::kSecond);
  ASSERT_THAT(RunSidecar(ctx, Checked(cfg_, Purpose::kSidecar), runtime_), Succeeds());
  // Were the file read again for the next schedule, the loop would stop on a missing token after
  // the first renewal. Three renewals at the usual 8 s steps show that it works from the token in
  // memory.
  EXPECT_EQ(renewals(), 3);
  EXPECT_THAT(clock_.Slept(), ElementsAre(8 * base::kSecond, 8 * base::kSecond, 8 * base::kSecond, 8 * base::kSecond));
}

// --renew-jitter: the renewal instant and the back-off waits drawn from the
// Env's random source, here fixed to one 64-bit value.
TEST_F(SidecarTest, JitterSpreadsRenewalsAndBackoffs) {
  struct FixedRandom : base::Env {
    explicit FixedRandom(base::Clock& fake_clock) : fake(fake_clock) {}
    base::Clock& clock() override { return fake; }
    base::Error RandomBytes(std::span<uint8_t> out) override {
      // Counted before the failure check, so calls to a failing source are counted as well. The
      // jitter-off case relies on the count staying at zero.
      ++calls;
      if (fail) return base::PathError("getrandom", "", EIO);
      // Spreads the value lowest byte first and repeats it every eight bytes, so a request of any
      // length gets a defined result.
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(bits >> (8 * (i % 8)));
      return base::Error();
    }
    base::Clock& fake;
    uint64_t bits = 0;
    bool fail = false;
    int calls = 0;
  };
  struct Case {
    const char* name;
    // The draw moves the renewal earlier by its share of the jitter: for 100 s tokens, --renew-at
    // 0.8 and jitter 0.3, one half gives 80 - 15 = 65 s. Back-offs are multiplied by the draw, so
    // 1, 2 and 4 s become 0.5, 1 and 2 s. Retry-After then acts as a floor and lifts the last to 3
    // s; a full 4 s wait already exceeds it.
    double jitter;
    uint64_t bits;  // the draw: 0 gives 0, all ones 1, 1 << 63 one half
    bool fail;      // the random source fails
    base::Duration renewal_wait;
    std::vector<std::string> backoffs;  // after 503, 503, 429 with Retry-After 3
  } cases[] = {
      {"off", 0, ~uint64_t{0}, false, 80 * base::kSecond, {"1s", "2s", "4s"}},
      {"draw 0: at --renew-at, no back-off wait", 0.3, 0, false, 80 * base::kSecond, {"0s", "0s", "3s"}},
      {"draw 1: earliest, full waits", 0.3, ~uint64_t{0}, false, 50 * base::kSecond, {"1s", "2s", "4s"}},
      {"draw 1/2", 0.3, uint64_t{1} << 63, false, 65 * base::kSecond, {"500ms", "1s", "3s"}},
      {"source fails: no jitter", 0.3, 0, true, 80 * base::kSecond, {"1s", "2s", "4s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedRandom env(clock_);
    env.bits = c.bits;
    env.fail = c.fail;
    base::Context ctx(env);
    clock_.SetNow(start_);
    testsupport::LogCapture log{clock_};
    WriteTokenLasting(100 * base::kSecond);
    for (Fault fault : {Fault::Status(503), Fault::Status(503), Fault::Status(429, "", "3")}) {
      Faults(Endpoint::kChallenge).Push(fault);
    }
    EndRenewalsAt(base::Duration::zero());
    size_t slept_before = clock_.Slept().size();
    Config cfg = cfg_;
    cfg.renew_jitter = c.jitter;
    Runtime runtime;
    runtime.log = log.logger();
    ASSERT_THAT(RunSidecar(ctx, Checked(cfg, Purpose::kSidecar), runtime), Succeeds());
    ASSERT_GT(clock_.Slept().size(), slept_before);
    // The first sleep of the case is the wait for the renewal. The small tolerance allows for
    // rounding in the fraction arithmetic and for an all-ones draw that may fall just short of 1.
    EXPECT_NEAR(clock_.Slept()[slept_before].count(), c.renewal_wait.count(), 1000);
    std::vector<std::string> backoffs;
    for (auto& record : log.RecordsOf("token renewal failed; keeping the current token and retrying")) {
      backoffs.push_back(record["backoff"]);
    }
    EXPECT_EQ(backoffs, c.backoffs);
    // With jitter off the random source must not be consulted at all, so a sidecar without the
    // flag does not depend on it.
    if (c.jitter == 0) {
      EXPECT_EQ(env.calls, 0);
    }
  }
}

}  // namespace
}  // namespace tavrik::agent
