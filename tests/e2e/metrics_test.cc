// SPDX-License-Identifier: Apache-2.0
// The operators' view of a running agent: --metrics-listen (metrics,
// health, readiness) and the service manager's notifications, with the
// real executable against the development service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <regex>

#include "agent_fixture.h"
#include "env/unique_fd.h"
#include "support/raw_http.h"

namespace tavrik::e2e {
namespace {

using testsupport::BodyOf;
using testsupport::RawGet;
using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class MetricsTest : public AgentTest {
 protected:
  // A release that keeps its key; tokens live `lifetime`.
  void Release(base::Duration lifetime) {
    DevPeersOptions options;
    options.token_lifetime = lifetime;
    StartPeers(std::move(options));
    RegisterRelease(base::kHour);
    ProcessResult init = Run(Plus(Flags("init"), {"--keep-key-for-renewal"}));
    ASSERT_EQ(init.exit_code, 0) << init.err;
  }

  // The port from the "serving metrics" record.
  static uint16_t MetricsPort(const ChildProcess& agent) {
    if (!agent.WaitForErr("serving metrics", std::chrono::seconds(10))) return 0;
    std::smatch match;
    const std::string err = agent.ErrSoFar();
    if (!std::regex_search(err, match, std::regex(R"re("address":"127\.0\.0\.1:(\d+)")re"))) return 0;
    return static_cast<uint16_t>(std::stoi(match[1]));
  }

  // A datagram socket in the temporary directory, as the service manager's.
  std::string BindNotifySocket() {
    manager_ = base::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir_ / "notify";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(manager_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return path;
  }

  std::vector<std::string> Notifications() {
    std::vector<std::string> messages;
    char buffer[1024];
    ssize_t n;
    while ((n = ::recv(manager_.get(), buffer, sizeof buffer, 0)) >= 0) messages.emplace_back(buffer, size_t(n));
    return messages;
  }

  base::UniqueFd manager_;
};

TEST_F(MetricsTest, SidecarServesMetricsHealthAndReadiness) {
  ASSERT_NO_FATAL_FAILURE(Release(2 * base::kSecond));  // renewals every second
  auto sidecar = StartAgent(Plus(Flags("sidecar"), {"--renew-at=0.5", "--metrics-listen=127.0.0.1:0"}),
                            {{"NOTIFY_SOCKET", BindNotifySocket()}});
  const uint16_t port = MetricsPort(*sidecar);
  ASSERT_NE(port, 0) << sidecar->ErrSoFar();
  // The scrape after a renewal (the status follows the "session token
  // renewed" record).
  std::string metrics;
  ASSERT_TRUE(WaitFor([&] {
    metrics = RawGet(port, "/metrics");
    return metrics.find("\ntavrik_attest_agent_renewals_total{outcome=\"ok\"} 0\n") == std::string::npos;
  })) << metrics << sidecar->ErrSoFar();
  EXPECT_THAT(metrics, StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  EXPECT_THAT(metrics, ContainsRegex("\ntavrik_attest_agent_token_expiry_timestamp_seconds 1[0-9]{9}\n"));
  EXPECT_THAT(metrics, ContainsRegex("\ntavrik_attest_agent_renewal_period_end_timestamp_seconds 1[0-9]{9}\n"));
  EXPECT_THAT(metrics, ContainsRegex("\ntavrik_attest_agent_renewals_total\\{outcome=\"ok\"\\} [1-9]"));
  EXPECT_THAT(metrics, HasSubstr("\ntavrik_attest_agent_build_info{version=\""));
  EXPECT_THAT(BodyOf(RawGet(port, "/healthz")), "ok\n");
  EXPECT_THAT(RawGet(port, "/readyz"), HasSubstr("\r\n\r\nready: token expires at "));
  EXPECT_THAT(RawGet(port, "/token"), StartsWith("HTTP/1.1 404 "));

  // Nothing served or notified holds the token.
  const std::string token = ReadFileIfAny(out_).value_or("");
  ASSERT_FALSE(token.empty());
  const std::string payload = token.substr(token.find('.') + 1, 12);
  EXPECT_THAT(metrics, Not(HasSubstr(payload)));
  std::vector<std::string> notes = Notifications();
  for (const std::string& note : notes) EXPECT_THAT(note, Not(HasSubstr(payload)));
  ASSERT_FALSE(notes.empty());
  EXPECT_THAT(notes.front(), ContainsRegex("^READY=1\nSTATUS=token expires [0-9:]{8}Z, next renewal [0-9:]{8}Z$"));

  ProcessResult result = Terminate(*sidecar);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(Notifications(), Contains("STOPPING=1"));
}

TEST_F(MetricsTest, InitIsReadyOnceTheTokenIsWrittenAfterItsRetries) {
  StartPeers();
  RegisterRelease(base::kHour);
  peers_->service().faults(devservice::Endpoint::kRelease).Push(devservice::Fault::Status(503));
  ProcessResult init = Run(Flags("init"), {{"NOTIFY_SOCKET", BindNotifySocket()}});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  std::vector<std::string> notes = Notifications();
  ASSERT_EQ(notes.size(), 2u) << ::testing::PrintToString(notes);
  EXPECT_THAT(notes[0], StartsWith("STATUS=retrying in 500ms: attest service: status 503"));
  EXPECT_THAT(notes[1], ContainsRegex("^READY=1\nSTATUS=token released, expires [0-9:]{8}Z$"));
}

TEST_F(MetricsTest, IdleSidecarWithMetricsNeverWakesUp) {
  ASSERT_NO_FATAL_FAILURE(Release(10 * base::kMinute));
  auto sidecar = StartAgent(Plus(Flags("sidecar"), {"--metrics-listen=127.0.0.1:0"}));
  const uint16_t port = MetricsPort(*sidecar);
  ASSERT_NE(port, 0) << sidecar->ErrSoFar();
  ASSERT_TRUE(sidecar->WaitForErr("token renewal scheduled", std::chrono::seconds(10))) << sidecar->ErrSoFar();
  EXPECT_THAT(RawGet(port, "/metrics"), StartsWith("HTTP/1.1 200 OK\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  size_t threads = 0;
  int64_t before = ContextSwitches(sidecar->pid(), &threads);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  int64_t after = ContextSwitches(sidecar->pid(), &threads);
  EXPECT_EQ(threads, 1u) << "the loop serves the metrics itself";
  EXPECT_LE(after - before, 2) << "context switches over 3 s of sleep";

  auto start = std::chrono::steady_clock::now();
  ProcessResult result = Terminate(*sidecar);
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST_F(MetricsTest, RefusesABadOrBusyAddressAtStart) {
  ASSERT_NO_FATAL_FAILURE(Release(10 * base::kMinute));
  ProcessResult bad = Run(Plus(Flags("sidecar"), {"--metrics-listen=localhost:9464"}));
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.err, testing::StartsWith("invalid value \"localhost:9464\" for flag -metrics-listen: bad IP "
                                           "address \"localhost\"\nUsage of "));

  auto first = StartAgent(Plus(Flags("sidecar"), {"--metrics-listen=127.0.0.1:0"}));
  const uint16_t port = MetricsPort(*first);
  ASSERT_NE(port, 0) << first->ErrSoFar();
  ProcessResult busy = Run(Plus(Flags("sidecar"), {"--metrics-listen=127.0.0.1:" + std::to_string(port)}));
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_EQ(FailureOf(busy), "--metrics-listen: listen 127.0.0.1: address already in use");
  first->Signal(SIGTERM);
  first->Wait(std::chrono::seconds(20));
}

}  // namespace
}  // namespace tavrik::e2e
