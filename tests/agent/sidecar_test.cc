// The renewal loop in-process, against a scripted renewal service on
// loopback, with a fake clock: no test waits out real seconds.
#include "tavrik-attest-agent/sidecar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "attest/api.h"
#include "attest/seal.h"
#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "devservice/seal.h"
#include "support/error_matchers.h"
#include "support/fake_clock.h"
#include "support/jwt.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "tavrik-attest-agent/client.h"
#include "tavrik-attest-agent/state.h"

namespace tavrik::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Both the token from SetUp and the tokens of the service last this long. The expected times rest
// on it: 0.8 of 10 s gives the waits of 8 s.
constexpr int64_t kLifetimeSeconds = 10;

// A scripted answer for one request; a 200 is answered by the service.
struct Scripted {
  // A 200 entry uses up one request and then takes the ordinary path in Handle, where its body and
  // retry_after are ignored.
  int status = 200;
  std::string body;
  std::string retry_after;
};

// The renewal service: challenges and renewals that seal a fresh token to
// the evidence's key, unless the script says otherwise.
class FakeRenewalService {
 public:
  explicit FakeRenewalService(testsupport::FakeClock& clock) : clock_(clock) {
    server_.SetHandler([this](const httplib::Request& request, httplib::Response& response) {
      Handle(request, response);
    });
  }

  std::string url() const { return server_.url(); }
  testsupport::TestHttpServer& server() { return server_; }

  // Answers for the coming requests, in order (challenges and renewals).
  void Script(std::vector<Scripted> answers) {
    std::lock_guard lock(mutex_);
    script_.insert(script_.end(), answers.begin(), answers.end());
  }
  // The payload of the tokens issued from now on ({iat} and {exp} filled).
  void SetTokenPayload(std::string payload) {
    std::lock_guard lock(mutex_);
    payload_ = std::move(payload);
  }
  // After `count` successful renewals, every request is answered 410.
  void EndAfter(int count) {
    std::lock_guard lock(mutex_);
    end_after_ = count;
  }
  int renewals() const {
    std::lock_guard lock(mutex_);
    return renewals_;
  }
  int challenges() const {
    std::lock_guard lock(mutex_);
    return challenges_;
  }
  std::string last_token() const {
    std::lock_guard lock(mutex_);
    return last_token_;
  }

 private:
  // One renewal takes two requests, a GET for the challenge and then the renewal itself, and each
  // uses up one script entry. The script is consulted first, then the end of the period, and only
  // then is the request served, so a refusal from either leaves the nonce and both counters as
  // they were.
  void Handle(const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    bool scripted_success = false;
    if (!script_.empty()) {
      Scripted next = script_.front();
      script_.pop_front();
      if (next.status != 200) {
        response.status = next.status;
        if (!next.retry_after.empty()) response.set_header("Retry-After", next.retry_after);
        response.set_content(next.body, "application/json");
        return;
      }
      // A scripted 200 also skips the end-of-period check below.
      scripted_success = true;
    }
    // A negative end_after_ means the period has no end, and 0 ends it at the first request that
    // the script does not answer. With EndAfter(3), the challenge request after the third renewal
    // gets the 410.
    if (!scripted_success && end_after_ >= 0 && renewals_ >= end_after_) {
      response.status = 410;
      response.set_content(R"({"error":"renewal period over","reason":"expired"})", "application/json");
      return;
    }
    if (request.method == "GET") {
      ++challenges_;
      // Only the latest nonce is kept, so evidence made for an earlier challenge is answered 400
      // below. The agent takes a 400 as final, so a stale nonce ends the run with an error instead
      // of a retry.
      nonce_ = "challenge-" + std::to_string(challenges_);
      response.set_content(R"({"nonce":")" + nonce_ + R"(","expiresAt":"2030-01-01T00:00:00Z"})",
                           "application/json");
      return;
    }
    auto json = base::ParseJson(request.body);
    auto renew = attest::RenewRequestFromJson(*json);
    if (!renew.ok() || renew->Evidence.RuntimeData.Nonce != nonce_) {
      response.status = 400;
      return;
    }
    // The issue time comes from the clock the agent sleeps on: after the first wait of 8 s the
    // token carries iat 1800000008 and exp 1800000018.
    int64_t now = clock_.Now().UnixSeconds();
    std::string payload = payload_;
    ReplaceAll(payload, "{iat}", std::to_string(now));
    ReplaceAll(payload, "{exp}", std::to_string(now + kLifetimeSeconds));
    last_token_ = testsupport::UnsignedJwt(payload);
    const std::string renewal_id = "rid-1";
    // The token is sealed to the public key in the evidence, with the renewal id and the nonce as
    // additional data, so the agent has to open it with the matching private key and the same two
    // values.
    auto sealed = devservice::Seal(renew->Evidence.RuntimeData.EphemeralPubKey, last_token_,
                                   attest::RenewalAAD(renewal_id, nonce_));
    base::Json answer = {{"renewalId", renewal_id}, {"sealed", attest::ToJson(*sealed)}};
    // Counts answers sent, not tokens accepted: a renewal that the agent then rejects or fails to
    // write still brings the end set by EndAfter closer.
    ++renewals_;
    response.set_content(base::DumpJson(answer), "application/json");
  }

  static void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contained the placeholder
    // could not loop forever. A template without the placeholder stays as it is, which is how a
    // token without exp is made.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }

  testsupport::FakeClock& clock_;
  testsupport::TestHttpServer server_;
  mutable std::mutex mutex_;
  std::deque<Scripted> script_;
  std::string payload_ = R"({"iat":{iat},"exp":{exp}})";
  std::string nonce_;
  int end_after_ = -1;
  int renewals_ = 0;
  int challenges_ = 0;
  std::string last_token_;
};

// Each test starts from a valid setup in a temporary directory: a signing key, an ephemeral key, a
// renewal id and a token due 8 s after the start. The context, the service and the log are all
// built on one fake clock, which must therefore be declared before them.
class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = devservice::GenerateEd25519();
    ASSERT_TRUE(key.ok());
    auto pem = devservice::Ed25519PrivatePEM(key->Private.view());
    ASSERT_TRUE(pem.ok());
    std::ofstream(dir_ / "sample.pem") << pem->view();

    auto x25519 = attest::X25519PrivateKey::Generate();
    ASSERT_TRUE(x25519.ok());
    auto raw = x25519->RawPrivate();
    ASSERT_TRUE(raw.ok());
    // writeAtomic creates the missing state directory. The key is stored as 32 raw bytes;
    // StartChecks tries 31 and 33.
    ASSERT_TRUE(writeAtomic(dir_ / "state/key", raw->view()).ok());
    // The space and the newline are there to be trimmed: the first test expects the bare id in the
    // log.
    ASSERT_TRUE(writeAtomic(dir_ / "state/renewal", " rid-1\n").ok());
    WriteToken(R"({"iat":)" + std::to_string(clock_.Now().UnixSeconds()) + R"(,"exp":)" +
               std::to_string(clock_.Now().UnixSeconds() + kLifetimeSeconds) + "}");

    cfg_.AttestURL = service_.url();
    cfg_.Out = dir_ / "out/token";
    cfg_.StateDir = dir_ / "state";
    cfg_.RenewAt = 0.8;
    cfg_.TEE = "sample";
    cfg_.SampleKey = dir_ / "sample.pem";
    cfg_.SampleMeasurement = "aa";
    cfg_.Log = log_.logger();
  }

  void WriteToken(const std::string& payload) {
    ASSERT_TRUE(writeAtomic(cfg_out(), testsupport::UnsignedJwt(payload)).ok());
  }
  // Built from dir_ and not read from cfg_, because SetUp writes the first token before it fills
  // in cfg_.Out.
  std::string cfg_out() const { return dir_ / "out/token"; }

  // Returns only when the loop ends, so a test has to arrange for that first: an end of the
  // period, a final answer, a token without exp or a cancelled context.
  base::Error Run() { return runSidecar(ctx_, cfg_); }

  // Reads the waits from the warnings and not from clock_.Slept(), which would mix them with the
  // scheduled waits.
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
      if (record["level"] == "INFO") out.push_back(record["msg"]);
    }
    return out;
  }

  testsupport::TempDir dir_;
  testsupport::FakeClock clock_{base::Time::FromUnix(1'800'000'000)};
  base::Context ctx_{clock_};
  FakeRenewalService service_{clock_};
  testsupport::LogCapture log_{clock_};
  config cfg_;
};

// Three renewals take four waits: the loop schedules after the third token as well, and the
// challenge request it sends after the fourth wait gets the 410. That answer ends the run with
// success, unlike 400 and 404.
TEST_F(SidecarTest, RenewsAtTheFractionOfTheLifetimeUntilThePeriodEnds) {
  service_.EndAfter(3);
  base::Error error = Run();
  ASSERT_THAT(error, testsupport::Succeeds());
  EXPECT_EQ(service_.renewals(), 3);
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
  EXPECT_EQ(renewed["exp"], "2027-01-15T08:00:18Z");
  EXPECT_EQ(log_.RecordsOf("renewal period ended; sidecar done").front()["renewalId"], "rid-1");
  EXPECT_EQ(base::ReadFile(cfg_out()).value(), service_.last_token());
  struct stat info{};
  ASSERT_EQ(::stat(cfg_out().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0400);
}

TEST_F(SidecarTest, StayAliveWaitsForTheStopAfterThePeriodEnds) {
  service_.EndAfter(1);
  cfg_.StayAlive = true;
  // The first token was written with mode 0400, so finding 0444 at the end shows that the renewal
  // replaced the file.
  cfg_.OutMode = 0444;
  int long_waits = 0;
  clock_.OnSleep([&](base::Duration d) {
    // The scheduled waits of 8 s are not counted. Once the period is over the agent sleeps an hour
    // or more at a time; cancelling in the third such sleep shows that it keeps waiting until it
    // is stopped.
    if (d >= base::kHour && ++long_waits == 3) ctx_.Cancel();
  });
  base::Error error = Run();
  ASSERT_TRUE(error.ok()) << error.message();
  EXPECT_EQ(long_waits, 3);
  EXPECT_EQ(Messages().back(), "renewal period ended; sidecar done");
  struct stat info{};
  ASSERT_EQ(::stat(cfg_out().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0444);  // the renewed token
}

TEST_F(SidecarTest, BackoffDoublesToItsCeiling) {
  // Each failed challenge request uses one entry. The wait doubles from 1 s to 64 s; the next
  // step, 128 s, is cut to the ceiling of 120 s and stays there. The HTML body holds no JSON
  // reason, so the logged reason is empty.
  service_.Script(std::vector<Scripted>(9, Scripted{503, "<html>busy</html>", ""}));
  service_.EndAfter(0);
  ASSERT_TRUE(Run().ok());
  // Nine failures; the tenth request gets the 410.
  EXPECT_THAT(Backoffs(), ElementsAre("1s", "2s", "4s", "8s", "16s", "32s", "1m4s", "2m0s", "2m0s"));
  auto warn = log_.RecordsOf("token renewal failed; keeping the current token and retrying").front();
  EXPECT_EQ(warn["level"], "WARN");
  EXPECT_THAT(warn["err"].get<std::string>(), StartsWith("attest service: GET " + service_.url() +
                                                         "/v1/renewals/rid-1/challenge: status 503 reason=\"\": "));
}

TEST_F(SidecarTest, ServiceDelayLengthensOneWaitOnly) {
  // The first wait would be 1 s, and the service's 30 s replaces it. The doubling goes on
  // underneath, so the second wait is 2 s and not 60 s. A delay of 0 does not shorten the third
  // wait of 4 s, and without a delay the fourth is 8 s.
  service_.Script({{429, "", "30"}, {503, "", ""}, {429, "", "0"}, {429, ""}});
  service_.EndAfter(0);
  ASSERT_TRUE(Run().ok());
  EXPECT_THAT(Backoffs(), ElementsAre("30s", "2s", "4s", "8s"));
}

TEST_F(SidecarTest, BackoffStartsOverAfterASuccess) {
  // Two challenge requests fail, with waits of 1 s and 2 s. The two 200 entries then serve one
  // challenge and one renewal, and the last 503 fails the next challenge, where the wait is 1 s
  // again. The retry brings the second renewal, after which the period ends.
  service_.Script({{503}, {503}, {200}, {200}, {503}});
  service_.EndAfter(2);
  ASSERT_TRUE(Run().ok());
  EXPECT_THAT(Backoffs(), ElementsAre("1s", "2s", "1s"));
}

TEST_F(SidecarTest, FinalAnswersEndWithTheirError) {
  for (int status : {400, 404}) {
    SCOPED_TRACE(status);
    // There is one entry per pass, so a retry would be served normally and raise the renewal
    // count, which must still be 0 after the loop.
    service_.Script({{status, R"({"error":"no such renewal","reason":"unknown"})"}});
    base::Error error = Run();
    ASSERT_FALSE(error.ok());
    EXPECT_NE(error.As<errTerminal>(), nullptr);
    EXPECT_THAT(error.message(), HasSubstr("status " + std::to_string(status) +
                                           " reason=\"unknown\": no such renewal"));
  }
  EXPECT_EQ(service_.renewals(), 0);
}

TEST_F(SidecarTest, StopDuringBackoffEndsWithoutError) {
  service_.Script(std::vector<Scripted>(5, Scripted{503}));
  std::string before = base::ReadFile(cfg_out()).value();
  int sleeps = 0;
  clock_.OnSleep([&](base::Duration) {
    // Sleep 1 is the scheduled wait; sleeps 2 and 3 are the backoffs of 1 s and 2 s. Three of the
    // five scripted failures are still unused at that point, so it is the stop that ends the run.
    if (++sleeps == 3) ctx_.Cancel();
  });
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(Messages().back(), "shutting down renewal sidecar");
  EXPECT_EQ(base::ReadFile(cfg_out()).value(), before);
}

TEST_F(SidecarTest, StopWhileScheduledEndsWithoutError) {
  // Cancelled before the start, the agent still reads its state and logs the schedule, then stops
  // at the wait without sending a request.
  ctx_.Cancel();
  ASSERT_TRUE(Run().ok());
  EXPECT_THAT(Messages(), ElementsAre("token renewal scheduled", "shutting down renewal sidecar"));
  EXPECT_EQ(service_.challenges(), 0);
}

TEST_F(SidecarTest, FailedTokenWriteIsRetriedWithANewChallenge) {
  service_.EndAfter(2);  // the first renewal is answered but cannot be written
  int sleeps = 0;
  clock_.OnSleep([&](base::Duration) {
    ++sleeps;
    if (sleeps == 1) {
      // While scheduled: a non-empty directory takes the token's place, so
      // the renewed token cannot be renamed over it.
      fs::remove(cfg_out());
      fs::create_directories(fs::path(cfg_out()) / "blocker");
    } else if (sleeps == 2) {
      // The second sleep is the backoff after the failed rename. With the directory gone, the next
      // attempt can put its token in place.
      fs::remove_all(cfg_out());
    }
  });
  ASSERT_TRUE(Run().ok());
  EXPECT_THAT(Backoffs(), ElementsAre("1s"));
  EXPECT_THAT(log_.RecordsOf("token renewal failed; keeping the current token and retrying")
                  .front()["err"]
                  .get<std::string>(),
              StartsWith("rename "));
  // The third challenge request gets the 410 and is not counted.
  EXPECT_EQ(service_.challenges(), 2);
  auto token = base::ReadFile(cfg_out());
  ASSERT_THAT(token, testsupport::Succeeds());
  EXPECT_EQ(*token, service_.last_token());
}

TEST_F(SidecarTest, TokenWithoutExpIsStillWrittenThenEndsTheLoop) {
  service_.SetTokenPayload(R"({"iat":{iat}})");
  base::Error error = Run();
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.message(), "token has no exp");
  // A missing exp is logged as the zero time. The token is written before the loop finds that it
  // cannot schedule the next renewal, so the file already holds the new token when the run fails.
  EXPECT_EQ(log_.RecordsOf("session token renewed").front()["exp"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(base::ReadFile(cfg_out()).value(), service_.last_token());
}

TEST_F(SidecarTest, AlreadyDueTokensAreRenewedAtOnceThenNotInATightLoop) {
  WriteToken(R"({"iat":1,"exp":2})");            // due at start: renewed at once
  service_.SetTokenPayload(R"({"exp":{iat}})");  // renewed tokens expire as issued
  service_.EndAfter(3);
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(service_.renewals(), 3);
  // No sleep comes before the first renewal. Each renewed token is already due when it arrives,
  // yet the loop waits 1 s before it asks again: one sleep after each of the three renewals, the
  // last followed by the 410.
  EXPECT_THAT(clock_.Slept(), ElementsAre(base::kSecond, base::kSecond, base::kSecond));
}

TEST_F(SidecarTest, UnsignedAnswerIsRetriedWhenKeysAreTrusted) {
  auto trusted = devservice::GenerateEd25519();
  ASSERT_TRUE(trusted.ok());
  // With a public key set, the agent requires a signed renewal answer, and this service does not
  // sign. The service still counts the answer it sent, so the retry meets the 410 and the run
  // ends.
  cfg_.ResponsePub = trusted->Public;
  service_.Script({{200}, {200}});
  service_.EndAfter(1);
  // The only renewal answer is unsigned, and the service then ends.
  ASSERT_TRUE(Run().ok());
  EXPECT_THAT(log_.RecordsOf("token renewal failed; keeping the current token and retrying").front()["err"],
              "renew response: attest: response signature missing or invalid");
}

TEST_F(SidecarTest, RenewalIdIsEscapedInThePath) {
  ASSERT_TRUE(writeAtomic(dir_ / "state/renewal", "a/b c").ok());
  service_.EndAfter(0);
  cfg_.AttestURL = service_.url() + "//";
  ASSERT_TRUE(Run().ok());
  ASSERT_FALSE(service_.server().requests().empty());
  // The trailing slashes of the URL are dropped. In the id the slash becomes %2F and the space
  // %20; left as it is, the slash would split the id into two path segments.
  EXPECT_EQ(service_.server().requests().front().target, "/v1/renewals/a%2Fb%20c/challenge");
}

TEST_F(SidecarTest, StartChecks) {
  // Messages are compared as prefixes, since some go on with a temporary path or the text of a
  // system error. NaN has its own case because ordered comparisons with it are false: a check that
  // only looked for values <= 0 or >= 1 would let it through.
  struct Case {
    const char* name;
    std::function<void(config&, testsupport::TempDir&)> change;
    const char* message_prefix;
  } cases[] = {
      {"no url", [](config& c, auto&) { c.AttestURL = ""; }, "--attest-url and --out are required"},
      {"no out", [](config& c, auto&) { c.Out = ""; }, "--attest-url and --out are required"},
      {"renew-at 0", [](config& c, auto&) { c.RenewAt = 0; }, "--renew-at must be in (0,1), got 0"},
      {"renew-at 1", [](config& c, auto&) { c.RenewAt = 1; }, "--renew-at must be in (0,1), got 1"},
      {"renew-at -0.5", [](config& c, auto&) { c.RenewAt = -0.5; }, "--renew-at must be in (0,1), got -0.5"},
      {"renew-at 1.5", [](config& c, auto&) { c.RenewAt = 1.5; }, "--renew-at must be in (0,1), got 1.5"},
      {"renew-at NaN", [](config& c, auto&) { c.RenewAt = std::nan(""); }, "--renew-at must be in (0,1), got NaN"},
      {"no renewal file", [](config&, auto& d) { fs::remove(d / "state/renewal"); },
       "renewal id: open "},
      {"no key file", [](config&, auto& d) { fs::remove(d / "state/key"); }, "ephemeral key: open "},
      {"short key", [](config&, auto& d) { ASSERT_TRUE(writeAtomic(d / "state/key", std::string(31, 'k')).ok()); },
       "ephemeral key: "},
      {"long key", [](config&, auto& d) { ASSERT_TRUE(writeAtomic(d / "state/key", std::string(33, 'k')).ok()); },
       "ephemeral key: "},
      {"no token", [](config&, auto& d) { fs::remove(d / "out/token"); }, "read token: open "},
      {"bad ca file", [](config& c, auto&) { c.CAFile = "/nonexistent"; }, "--ca-file: open /nonexistent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir scratch;
    config cfg = cfg_;
    // Each case changes a copy of the state.
    fs::copy(dir_.path(), scratch.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    cfg.StateDir = scratch / "state";
    cfg.Out = cfg.Out.empty() ? "" : scratch / "out/token";
    // Applied after the paths are set, so that a case which empties Out has the last word.
    c.change(cfg, scratch);
    base::Error error = runSidecar(ctx_, cfg);
    ASSERT_FALSE(error.ok());
    EXPECT_THAT(error.message(), StartsWith(c.message_prefix));
  }
  EXPECT_EQ(service_.challenges(), 0);
}

// Files in the state directory that the agent did not write: links, FIFOs,
// devices and oversized files are refused at once, and nothing is sent.
TEST_F(SidecarTest, HostileStateFilesAreRefused) {
  // The messages quote the limits: 4096 bytes for the renewal id, 32 for the key and 1048576 for
  // the token. The key and the token are tried at one byte over, 33 and 1048577.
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
       [](const fs::path& d) { ASSERT_TRUE(writeAtomic(d / "state/renewal", std::string(10 << 20, 'r')).ok()); },
       "renewal id: read {dir}/state/renewal: larger than 4096 bytes"},
      {"key linked to /dev/zero",
       [](const fs::path& d) {
         fs::remove(d / "state/key");
         // Reading through this link would never reach an end of file.
         fs::create_symlink("/dev/zero", d / "state/key");
       },
       "ephemeral key: open {dir}/state/key: too many levels of symbolic links"},
      {"key one byte too long",
       [](const fs::path& d) { ASSERT_TRUE(writeAtomic(d / "state/key", std::string(33, 'k')).ok()); },
       "ephemeral key: read {dir}/state/key: larger than 32 bytes"},
      {"key a FIFO",
       [](const fs::path& d) {
         fs::remove(d / "state/key");
         // An ordinary open of a FIFO for reading blocks until a writer appears, and none does
         // here, so an agent that opened it that way would hang the test.
         ASSERT_EQ(::mkfifo((d / "state/key").c_str(), 0600), 0);
       },
       "ephemeral key: read {dir}/state/key: not a regular file"},
      {"token linked to the kept key",
       [](const fs::path& d) {
         fs::remove(d / "out/token");
         // Followed, this link would make the agent read its private key as the token.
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
       [](const fs::path& d) { ASSERT_TRUE(writeAtomic(d / "out/token", std::string((1 << 20) + 1, 't')).ok()); },
       "read token: read {dir}/out/token: larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir scratch;
    fs::copy(dir_.path(), scratch.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    config cfg = cfg_;
    cfg.StateDir = scratch / "state";
    cfg.Out = scratch / "out/token";
    c.change(scratch.path());
    base::Error error = runSidecar(ctx_, cfg);
    std::string message = c.message;
    message.replace(message.find("{dir}"), 5, scratch.path().string());
    EXPECT_THAT(error.message(), StartsWith(message));
  }
  EXPECT_EQ(service_.challenges(), 0);
}

TEST_F(SidecarTest, StateDirectoryOfTheAgentsUserIsMadePrivate) {
  // SetUp created the directory as the user running the test, so the agent owns it and tightens
  // the mode instead of refusing to start.
  ASSERT_EQ(::chmod((dir_ / "state").c_str(), 0777), 0);
  service_.EndAfter(0);
  ASSERT_TRUE(Run().ok());
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "state").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(SidecarTest, StateDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  ASSERT_EQ(::chown((dir_ / "state").c_str(), 65534, 65534), 0);
  base::Error error = Run();
  EXPECT_THAT(error.message(), StartsWith("state directory " + dir_ / "state" + " is owned by uid 65534"));
  EXPECT_THAT(error.message(), HasSubstr("not by the agent's user (uid 0)"));
  EXPECT_EQ(service_.challenges(), 0);
}

TEST_F(SidecarTest, StartErrorsNameTheirRemedy) {
  fs::remove(dir_ / "state/renewal");
  EXPECT_THAT(Run().message(), HasSubstr("(wrong --state-dir, or the release was not registered with renewUntil?)"));
  // The id is put back first, so that only the key is missing in the second run.
  ASSERT_TRUE(writeAtomic(dir_ / "state/renewal", "rid-1").ok());
  fs::remove(dir_ / "state/key");
  EXPECT_THAT(Run().message(), HasSubstr("(init container needs --keep-key-for-renewal)"));
}

}  // namespace
}  // namespace tavrik::agent
