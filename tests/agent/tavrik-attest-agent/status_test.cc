// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "attest/envelope.h"
#include "attest/respsig.h"
#include "attest/tsm.h"
#include "env/unique_fd.h"
#include "support/fake_clock.h"
#include "support/jwt.h"
#include "support/temp_dir.h"
#include "tavrik-attest-agent/client.h"

namespace tavrik::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- Exposition ------------------------------------------------------------

TEST(FormatMetricsTest, WritesEveryFamilyWithKnownSamplesOnly) {
  // Fields left at their defaults show what an empty snapshot prints. Counters still appear as 0
  // rows, unset times leave just the HELP and TYPE lines, and the release error map, being empty,
  // adds no row to the errors family.
  MetricsSnapshot snapshot;
  snapshot.release.ok = 1;
  snapshot.renewal.ok = 3;
  snapshot.renewal.retried = 2;
  snapshot.renewal.errors = {{"other", 1}, {"retry_after", 1}};
  // Whole seconds print without a fraction, so this gives 1700000600, while the half second on the
  // next line prints with three digits, as 1700000480.500.
  snapshot.token_expiry = base::Time::FromUnix(1'700'000'600);
  snapshot.next_renewal = base::Time::FromUnix(1'700'000'480, 500'000'000);
  snapshot.backoff = 1500 * base::kMillisecond;
  // The renewal period's end and the last success are not known yet.
  const std::string expected = R"(# HELP tavrik_attest_agent_build_info The agent's build; always 1.
# TYPE tavrik_attest_agent_build_info gauge
tavrik_attest_agent_build_info{version="1.2.3",commit="a\"b\\c\nd",date=""} 1
# HELP tavrik_attest_agent_token_expiry_timestamp_seconds When the token on disk expires.
# TYPE tavrik_attest_agent_token_expiry_timestamp_seconds gauge
tavrik_attest_agent_token_expiry_timestamp_seconds 1700000600
# HELP tavrik_attest_agent_renewal_period_end_timestamp_seconds When the service's renewal period ends.
# TYPE tavrik_attest_agent_renewal_period_end_timestamp_seconds gauge
# HELP tavrik_attest_agent_next_renewal_timestamp_seconds When the next renewal is due.
# TYPE tavrik_attest_agent_next_renewal_timestamp_seconds gauge
tavrik_attest_agent_next_renewal_timestamp_seconds 1700000480.500
# HELP tavrik_attest_agent_last_success_timestamp_seconds When a token was last released or renewed.
# TYPE tavrik_attest_agent_last_success_timestamp_seconds gauge
# HELP tavrik_attest_agent_releases_total Release attempts by outcome.
# TYPE tavrik_attest_agent_releases_total counter
tavrik_attest_agent_releases_total{outcome="ok"} 1
tavrik_attest_agent_releases_total{outcome="retried"} 0
tavrik_attest_agent_releases_total{outcome="failed"} 0
# HELP tavrik_attest_agent_renewals_total Renewal attempts by outcome.
# TYPE tavrik_attest_agent_renewals_total counter
tavrik_attest_agent_renewals_total{outcome="ok"} 3
tavrik_attest_agent_renewals_total{outcome="retried"} 2
tavrik_attest_agent_renewals_total{outcome="failed"} 0
# HELP tavrik_attest_agent_errors_total Failed release and renewal attempts by error class.
# TYPE tavrik_attest_agent_errors_total counter
tavrik_attest_agent_errors_total{operation="renewal",class="other"} 1
tavrik_attest_agent_errors_total{operation="renewal",class="retry_after"} 1
# HELP tavrik_attest_agent_backoff_seconds The current wait before the next attempt; 0 when none is failing.
# TYPE tavrik_attest_agent_backoff_seconds gauge
tavrik_attest_agent_backoff_seconds 1.5
)";
  // The commit label holds a real quote, backslash and newline. The raw string above expects each
  // as a two-character escape, which keeps the sample on one line.
  EXPECT_EQ(FormatMetrics(snapshot, BuildLabels{"1.2.3", "a\"b\\c\nd", ""}), expected);
}

TEST(ErrorClassTest, NamesTheClassAnywhereInTheChain) {
  // This plain error carries no class of its own. Rows that wrap it get the class of the wrapper,
  // and the last row shows that it alone falls to "other", even though its text mentions a 503.
  const base::Error cause = base::Error::New("attest service: status 503");
  const struct {
    base::Error error;
    std::string_view want;
  } cases[] = {
      {base::Error::Prefix("renew", ErrRenewalEnded()), "renewal_ended"},
      {RetryAfter(cause, 30 * base::kSecond), "retry_after"},
      {base::Error::Prefix("giving up", Terminal(cause)), "terminal"},
      {base::Error::Prefix("renew response", attest::ErrResponseSignature()), "response_signature"},
      {attest::ErrOpenEnvelope(), "open_envelope"},
      {base::Error::Wrap("attest: no tsm", attest::ErrTsmUnavailable()), "tsm_unavailable"},
      {cause, "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorClass(c.error), c.want) << c.error.message();
}

// ---- Events, notifications and answers -----------------------------------

class AgentStatusTest : public ::testing::Test {
 protected:
  // The status with a notification socket bound in the temporary directory.
  void SetUp() override {
    // Datagrams keep each notification a separate message. The non-blocking flag lets
    // Notifications() stop when the queue is empty instead of hanging the test.
    manager_ = base::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir_ / "notify";
    // The extra byte copies the terminating null. Path and null together must fit in sun_path, so
    // the temporary directory's name has to stay short.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The socket is bound before the status exists, so the first notification already has a
    // receiver. Messages then wait in the kernel until a test drains them.
    ASSERT_EQ(::bind(manager_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto notifier = base::ServiceNotifier::ForSocket(path);
    ASSERT_TRUE(notifier.ok());
    status_ = std::make_unique<AgentStatus>(BuildLabels{"1.0", "", ""}, token_, std::move(*notifier), clock_env_);
  }

  // Drains the socket, so a second call returns just what was sent since the first. The loop ends
  // when recv returns -1 on an empty queue. A datagram longer than the buffer would be cut to 1024
  // bytes.
  std::vector<std::string> Notifications() {
    std::vector<std::string> messages;
    char buffer[1024];
    ssize_t n;
    while ((n = ::recv(manager_.get(), buffer, sizeof buffer, 0)) >= 0) messages.emplace_back(buffer, size_t(n));
    return messages;
  }

  // Times are offsets from the fake clock's start at 22:13:20Z, so At(600) reads as 22:23:20Z in
  // the expected texts.
  base::Time At(int64_t seconds_after) const { return base::Time::FromUnix(1'700'000'000 + seconds_after); }

  // Declaration order matters here: token_ is built from dir_, and clock_env_ from clock_. Members
  // are destroyed in reverse, so status_ goes first, while the clock and directory still exist.
  testsupport::TempDir dir_;
  const std::string token_ = dir_ / "token";
  testsupport::FakeClock clock_;  // 2023-11-14T22:13:20Z
  testsupport::ClockEnv clock_env_{clock_};
  base::UniqueFd manager_;
  std::unique_ptr<AgentStatus> status_;
};

TEST_F(AgentStatusTest, SidecarTellsTheServiceManagerItsSchedule) {
  // The arguments are the token's expiry, the next renewal and the moment the token lapses by the
  // local clock. The first schedule also reports READY=1; the second one below sends just a
  // status.
  status_->Scheduled(At(600), At(480), At(600));
  status_->Renewing();
  // The line break in the error must become a space, because a newline separates assignments in
  // the notification protocol and the second line would be read as one.
  status_->Retrying(Operation::kRenewal, base::Error::New("attest service: status 503\nsecond line"),
                    8 * base::kSecond);
  status_->Renewed(At(1200), At(3600));
  status_->Scheduled(At(1200), At(1080), At(1200));
  status_->RenewalPeriodEnded();
  status_->Stopping();
  // Seven calls give five messages: Renewing() and Renewed() send nothing. The new expiry reaches
  // the service manager with the Scheduled() call that follows.
  EXPECT_THAT(Notifications(),
              ElementsAre("READY=1\nSTATUS=token expires 22:23:20Z, next renewal 22:21:20Z",
                          "STATUS=retrying in 8s: attest service: status 503 second line",
                          "STATUS=token expires 22:33:20Z, next renewal 22:31:20Z", "STATUS=renewal period ended",
                          "STOPPING=1"));
  MetricsSnapshot snapshot = status_->Snapshot();
  EXPECT_EQ(snapshot.renewal.ok, 1u);
  EXPECT_EQ(snapshot.renewal.retried, 1u);
  EXPECT_EQ(snapshot.renewal.errors, (std::map<std::string, uint64_t>{{"other", 1}}));
  EXPECT_EQ(snapshot.token_expiry, At(1200));
  EXPECT_EQ(snapshot.renewal_period_end, At(3600));
  EXPECT_EQ(snapshot.last_success, clock_.Now());
  // The 8 s wait set by Retrying() is gone after the successful renewal, though the retry and its
  // error stay counted.
  EXPECT_EQ(snapshot.backoff, base::Duration::zero());
}

TEST_F(AgentStatusTest, ReleaseIsReadyOnceWrittenAndCountsFailures) {
  // A retry before the first token sends a status without READY=1, so the service manager keeps
  // waiting until Released().
  status_->Retrying(Operation::kRelease, RetryAfter(base::Error::New("busy"), base::kSecond), base::kSecond);
  status_->Released(At(600), base::Time());
  // Failed() adds to the failed count and to the error classes but sends no notification, which is
  // why two messages are expected.
  status_->Failed(Operation::kRenewal, Terminal(base::Error::New("gone")));
  EXPECT_THAT(Notifications(),
              ElementsAre("STATUS=retrying in 1s: busy", "READY=1\nSTATUS=token released, expires 22:23:20Z"));
  MetricsSnapshot snapshot = status_->Snapshot();
  EXPECT_EQ(snapshot.release.ok, 1u);
  EXPECT_EQ(snapshot.release.retried, 1u);
  EXPECT_EQ(snapshot.release.errors, (std::map<std::string, uint64_t>{{"retry_after", 1}}));
  EXPECT_EQ(snapshot.renewal.failed, 1u);
  EXPECT_EQ(snapshot.renewal.errors, (std::map<std::string, uint64_t>{{"terminal", 1}}));
}

TEST_F(AgentStatusTest, AnswersMetricsHealthAndReadiness) {
  base::HttpAnswer metrics = status_->Answer("/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(metrics.body, HasSubstr("tavrik_attest_agent_build_info{version=\"1.0\""));
  // Paths match exactly, so a trailing slash is enough to get a 404.
  EXPECT_EQ(status_->Answer("/metrics/").status, 404);
  EXPECT_EQ(status_->Answer("/").status, 404);

  // Readiness follows the token file.
  EXPECT_EQ(status_->Answer("/readyz").status, 503);
  // The temporary stream closes at the end of this statement, so the token is fully written before
  // the next request reads the file.
  std::ofstream(token_) << testsupport::UnsignedJwt(R"({"iat":1700000000,"exp":1700000600})");
  base::HttpAnswer ready = status_->Answer("/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready: token expires at 2023-11-14T22:23:20Z\n");
  // A base64url-encoded JSON object that starts with {" begins with eyJ, so this catches a token
  // copied into the answer.
  EXPECT_THAT(ready.body, Not(HasSubstr("eyJ")));
  // The file stays as it was; moving the clock one second past exp is enough to lose readiness.
  clock_.SetNow(At(601));
  EXPECT_EQ(status_->Answer("/readyz").body, "not ready: token expired at 2023-11-14T22:23:20Z\n");
}

TEST_F(AgentStatusTest, HealthFailsWhenTheLoopOverrunsItsStep) {
  // The expiry at 2000 lies beyond the times checked up to the period's end, so a failure there
  // can come just from lateness. With the renewal due at 480, 299 s late still passes and 301 s
  // late fails.
  status_->Scheduled(At(2000), At(480), At(2000));
  clock_.SetNow(At(480 + 299));
  EXPECT_EQ(status_->Answer("/healthz").status, 200);
  clock_.SetNow(At(480 + 301));
  EXPECT_EQ(status_->Answer("/healthz").status, 503);

  // Starting an attempt restarts the allowance from the current time, 781. The same clock reading
  // now passes, and 1082, again 301 s later, fails.
  status_->Renewing();  // an attempt that never returns
  EXPECT_EQ(status_->Answer("/healthz").status, 200);
  clock_.SetNow(At(480 + 301 + 301));
  EXPECT_EQ(status_->Answer("/healthz").status, 503);

  status_->RenewalPeriodEnded();  // waits without a deadline (--stay-alive)
  // This is far past both the last step and the token's lapse at 2000, yet neither counts once the
  // renewal period has ended.
  clock_.SetNow(At(100'000));
  EXPECT_EQ(status_->Answer("/healthz").status, 200);
}

// The token the sidecar keeps fresh, read from the file at start or written
// by a renewal, fails once it lapses (by the local clock) while renewing:
// renewals have not kept it fresh. One that lapses after the renewal period
// ended does not.
TEST_F(AgentStatusTest, HealthFailsOnceTheKeptTokenLapses) {
  status_->Scheduled(At(600), At(480), At(600));  // read from the file, as init wrote it
  clock_.SetNow(At(599));
  EXPECT_EQ(status_->Answer("/healthz").status, 200);
  // At 610 the renewal due at 480 is 130 s late, within the allowance tested above, so the 503
  // comes from the lapse at 600.
  clock_.SetNow(At(610));
  EXPECT_EQ(status_->Answer("/healthz").status, 503);

  status_->Renewed(At(1200), At(3600));
  status_->Scheduled(At(1200), At(1080), At(1210));  // lapses at 1210 locally
  clock_.SetNow(At(1150));
  // The retry at 1150 waits until 1270, so the loop is not late at 1210 and the lapse alone
  // decides the answer.
  status_->Retrying(Operation::kRenewal, base::Error::New("attest service: status 503"), 120 * base::kSecond);
  clock_.SetNow(At(1209));
  EXPECT_EQ(status_->Answer("/healthz").status, 200);
  // The lapse instant itself already counts as expired. The message gives the local lapse,
  // 22:33:30Z, and not the token's own expiry of 22:33:20Z.
  clock_.SetNow(At(1210));
  base::HttpAnswer lapsed = status_->Answer("/healthz");
  EXPECT_EQ(lapsed.status, 503);
  EXPECT_EQ(lapsed.body, "expired: the token last written expired at 2023-11-14T22:33:30Z\n");

  // The clock has not moved, so this call alone turns the answer back to 200.
  status_->RenewalPeriodEnded();
  EXPECT_EQ(status_->Answer("/healthz").status, 200);
}

// A service manager that never reads its socket: each notification that
// does not fit is dropped at once and counted, never waited for.
TEST_F(AgentStatusTest, NotificationsThatDoNotFitAreDroppedAndCounted) {
  // Nothing drains the socket in this loop, so its queue fills up.
  for (int i = 0; i < 200; ++i) status_->Scheduled(At(600 + i), At(480 + i), At(600 + i));
  const uint64_t dropped = status_->Snapshot().notifications_dropped;
  // How many messages fit depends on kernel limits, so the test asks just that some were dropped
  // and some got through.
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, 200u);
  // The newlines on both sides pin the whole sample line, so a count of 19 cannot match 190.
  EXPECT_THAT(status_->Answer("/metrics").body,
              HasSubstr("\ntavrik_attest_agent_notifications_dropped_total " + std::to_string(dropped) + "\n"));
}

}  // namespace
}  // namespace tavrik::agent
