// SPDX-License-Identifier: Apache-2.0
// The operators' view of a running agent: --metrics-listen (metrics,
// health, readiness) and the service manager's notifications, with the
// real executable against the development service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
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

// Drives a child agent against development peers and watches it only from outside: through its
// metrics port, its notifications, its log and the token file. For a sidecar test, Release must
// come first, since its init run leaves the kept key and state that the sidecar renews with. The
// agent is then started on port 0, and MetricsPort takes the real port from its log. Where
// notifications matter, BindNotifySocket has to run before the agent starts; it keeps the
// receiving end in manager_, which Notifications drains. The later tests block one of these
// outlets, or crowd the port, and check that renewals and shutdown go on.
class MetricsTest : public AgentTest {
 protected:
  // A release that keeps its key; tokens live `lifetime`.
  void Release(base::Duration lifetime) {
    // The lifetime sets the pace of the tests: 2 seconds with --renew-at=0.5 gives a renewal about
    // every second, 10 minutes gives none while a test runs.
    DevPeersOptions options;
    options.token_lifetime = lifetime;
    StartPeers(std::move(options));
    RegisterRelease(base::kHour);
    ProcessResult init = Run(Plus(Flags("init"), {"--keep-key-for-renewal"}));
    // A fatal failure returns from this helper only, which is why the tests call it inside
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(init.exit_code, 0) << init.err;
  }

  // The port from the "serving metrics" record.
  static uint16_t MetricsPort(const ChildProcess& agent) {
    // Zero stands for failure, both when the record does not come in time and when it has no such
    // address. It cannot be a port in use, so callers test for it.
    if (!agent.WaitForErr("serving metrics", std::chrono::seconds(10))) return 0;
    std::smatch match;
    // The match keeps iterators into the searched string, so the text needs a named copy that
    // outlives it.
    const std::string err = agent.ErrSoFar();
    if (!std::regex_search(err, match, std::regex(R"re("address":"127\.0\.0\.1:(\d+)")re"))) return 0;
    return static_cast<uint16_t>(std::stoi(match[1]));
  }

  // A datagram socket in the temporary directory, as the service manager's.
  std::string BindNotifySocket() {
    // Non-blocking, so that Notifications can stop at an empty queue instead of waiting for
    // another message.
    manager_ = base::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir_ / "notify";
    // The extra byte is the terminating null. Path and null together must fit in sun_path, so the
    // temporary directory needs a short name.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(manager_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return path;
  }

  // Takes what has queued up so far, one string per datagram, and leaves the queue empty. A second
  // call therefore returns only what arrived since the first.
  std::vector<std::string> Notifications() {
    std::vector<std::string> messages;
    char buffer[1024];
    ssize_t n;
    while ((n = ::recv(manager_.get(), buffer, sizeof buffer, 0)) >= 0) messages.emplace_back(buffer, size_t(n));
    return messages;
  }

  // Fills the manager's queue, as a service manager that stopped reading.
  void FillNotifySocket(const std::string& path) {
    base::UniqueFd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Each send is 8 bytes long, so any other result means that the queue takes no more.
    // MSG_DONTWAIT makes a full queue return an error here instead of blocking the test. The
    // queued datagrams stay after the sender is closed, so the socket remains full.
    while (::sendto(sender.get(), "STATUS=x", 8, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
                    sizeof address) == 8) {
    }
  }

  // Has to stay open as long as the agent may notify; it is unset in tests that bind no socket.
  base::UniqueFd manager_;
};

TEST_F(MetricsTest, SidecarServesMetricsHealthAndReadiness) {
  ASSERT_NO_FATAL_FAILURE(Release(2 * base::kSecond));  // renewals every second
  // Port 0 lets the system pick a free one, so tests running side by side do not collide. The
  // socket is bound while the arguments are evaluated, hence before the agent starts.
  auto sidecar = StartAgent(Plus(Flags("sidecar"), {"--renew-at=0.5", "--metrics-listen=127.0.0.1:0"}),
                            {{"NOTIFY_SOCKET", BindNotifySocket()}});
  const uint16_t port = MetricsPort(*sidecar);
  ASSERT_NE(port, 0) << sidecar->ErrSoFar();
  // The scrape after a renewal (the status follows the "session token
  // renewed" record).
  std::string metrics;
  // Repeats the scrape until the counter of good renewals is no longer 0, and keeps that last
  // answer for the checks below.
  ASSERT_TRUE(WaitFor([&] {
    metrics = RawGet(port, "/metrics");
    // A scrape that comes as a renewal is due may go unanswered.
    return !metrics.empty() &&
           metrics.find("\ntavrik_attest_agent_renewals_total{outcome=\"ok\"} 0\n") == std::string::npos;
  })) << metrics << sidecar->ErrSoFar();
  EXPECT_THAT(metrics, StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  // The leading line break ties the match to a sample line rather than a comment line that
  // mentions the name. A 1 and nine more digits is a time in whole seconds between 2001 and 2033,
  // which rules out 0 and milliseconds.
  EXPECT_THAT(metrics, ContainsRegex("\ntavrik_attest_agent_token_expiry_timestamp_seconds 1[0-9]{9}\n"));
  EXPECT_THAT(metrics, ContainsRegex("\ntavrik_attest_agent_renewal_period_end_timestamp_seconds 1[0-9]{9}\n"));
  EXPECT_THAT(metrics, ContainsRegex("\ntavrik_attest_agent_renewals_total\\{outcome=\"ok\"\\} [1-9]"));
  EXPECT_THAT(metrics, HasSubstr("\ntavrik_attest_agent_build_info{version=\""));
  EXPECT_THAT(BodyOf(RawGet(port, "/healthz")), "ok\n");
  EXPECT_THAT(RawGet(port, "/readyz"), HasSubstr("\r\n\r\nready: token expires at "));
  EXPECT_THAT(RawGet(port, "/token"), StartsWith("HTTP/1.1 404 "));

  // Nothing served or notified holds the token.
  const std::string token = ReadFileIfAny(out_).value_or("");
  // An empty token would give an empty search text below, which is found in every string, and the
  // checks would then fail for the wrong reason.
  ASSERT_FALSE(token.empty());
  // Twelve characters from just after the first dot, where the payload begins. A short piece also
  // catches output that holds only part of the token.
  const std::string payload = token.substr(token.find('.') + 1, 12);
  EXPECT_THAT(metrics, Not(HasSubstr(payload)));
  std::vector<std::string> notes = Notifications();
  for (const std::string& note : notes) EXPECT_THAT(note, Not(HasSubstr(payload)));
  ASSERT_FALSE(notes.empty());
  EXPECT_THAT(notes.front(), ContainsRegex("^READY=1\nSTATUS=token expires [0-9:]{8}Z, next renewal [0-9:]{8}Z$"));

  ProcessResult result = Terminate(*sidecar);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Earlier messages were drained above, but renewals since then may have queued more, so this one
  // need not be alone.
  EXPECT_THAT(Notifications(), Contains("STOPPING=1"));
}

TEST_F(MetricsTest, InitIsReadyOnceTheTokenIsWrittenAfterItsRetries) {
  StartPeers();
  RegisterRelease(base::kHour);
  // One queued fault spoils one request: the first attempt gets the 503 and the next one succeeds.
  // That makes exactly two notifications, the retry and then readiness.
  peers_->service().faults(devservice::Endpoint::kRelease).Push(devservice::Fault::Status(503));
  ProcessResult init = Run(Flags("init"), {{"NOTIFY_SOCKET", BindNotifySocket()}});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  std::vector<std::string> notes = Notifications();
  ASSERT_EQ(notes.size(), 2u) << ::testing::PrintToString(notes);
  EXPECT_THAT(notes[0], StartsWith("STATUS=retrying in 500ms: attest service: status 503"));
  EXPECT_THAT(notes[1], ContainsRegex("^READY=1\nSTATUS=token released, expires [0-9:]{8}Z$"));
}

TEST_F(MetricsTest, IdleSidecarWithMetricsNeverWakesUp) {
  // At the default --renew-at of 0.8 the renewal is due after about 8 minutes, far outside the 3
  // seconds measured below.
  ASSERT_NO_FATAL_FAILURE(Release(10 * base::kMinute));
  auto sidecar = StartAgent(Plus(Flags("sidecar"), {"--metrics-listen=127.0.0.1:0"}));
  const uint16_t port = MetricsPort(*sidecar);
  ASSERT_NE(port, 0) << sidecar->ErrSoFar();
  ASSERT_TRUE(sidecar->WaitForErr("token renewal scheduled", std::chrono::seconds(10))) << sidecar->ErrSoFar();
  // The scrape comes before the measurement, so a connection that kept the loop busy after being
  // answered would show in the count.
  EXPECT_THAT(RawGet(port, "/metrics"), StartsWith("HTTP/1.1 200 OK\r\n"));
  // Lets the work of start-up and of the scrape settle before the first reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  size_t threads = 0;
  int64_t before = ContextSwitches(sidecar->pid(), &threads);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  int64_t after = ContextSwitches(sidecar->pid(), &threads);
  EXPECT_EQ(threads, 1u) << "the loop serves the metrics itself";
  // Two switches are allowed as slack. A loop that woke once a second would make about three in
  // this time.
  EXPECT_LE(after - before, 2) << "context switches over 3 s of sleep";

  auto start = std::chrono::steady_clock::now();
  ProcessResult result = Terminate(*sidecar);
  // The agent is in a sleep of several minutes, so a quick exit shows that the signal interrupts
  // it.
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// A host name is rejected while flags are parsed, with status 2 and the usage listing. A port in
// use is found only when listening, with status 1 and a failure record.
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
  EXPECT_EQ(FailureOf(busy), "--metrics-listen: listen 127.0.0.1:" + std::to_string(port) + ": address already in use");
  first->Signal(SIGTERM);
  first->Wait(std::chrono::seconds(20));
}

// A service manager that never reads its socket: the sidecar renews on,
// counts the notifications it drops, and stops at SIGTERM.
TEST_F(MetricsTest, NotifySocketNobodyReadsNeverHoldsTheSidecar) {
  ASSERT_NO_FATAL_FAILURE(Release(2 * base::kSecond));  // renewals every second
  const std::string notify = BindNotifySocket();
  // The queue is filled before the agent starts, so even its first notification finds no room.
  FillNotifySocket(notify);
  auto sidecar = StartAgent(Plus(Flags("sidecar"), {"--renew-at=0.5", "--metrics-listen=127.0.0.1:0"}),
                            {{"NOTIFY_SOCKET", notify}});
  const uint16_t port = MetricsPort(*sidecar);
  ASSERT_NE(port, 0) << sidecar->ErrSoFar();
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string err = sidecar->ErrSoFar();
        const size_t first = err.find("\"session token renewed\"");
        // The second search starts one character further on, so that it cannot find the same
        // record again. Two renewals show that a dropped notification does not hold up the next
        // round.
        return first != std::string::npos && err.find("\"session token renewed\"", first + 1) != std::string::npos;
      },
      std::chrono::seconds(15)))
      << sidecar->ErrSoFar();
  EXPECT_THAT(RawGet(port, "/metrics"), ContainsRegex("\ntavrik_attest_agent_notifications_dropped_total [1-9]"));
  auto start = std::chrono::steady_clock::now();
  ProcessResult result = Terminate(*sidecar);
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// Standard error that nobody reads (a pipe of a page or two): the sidecar
// drops and counts its records, renews on, and stops at SIGTERM.
TEST_F(MetricsTest, StandardErrorNobodyReadsNeverHoldsTheSidecar) {
  ASSERT_NO_FATAL_FAILURE(Release(2 * base::kSecond));  // renewals every second
  auto sidecar = StartAgent(Plus(Flags("sidecar"), {"--renew-at=0.5", "--metrics-listen=127.0.0.1:0"}));
  const uint16_t port = MetricsPort(*sidecar);
  ASSERT_NE(port, 0) << sidecar->ErrSoFar();
  // Must follow MetricsPort, which needs the log. From here on the log no longer tells how far the
  // agent is, so the test goes by scrapes and by the token file's modification time.
  ASSERT_TRUE(sidecar->StopReadingErr(4096));
  ASSERT_TRUE(WaitFor([&] { return RawGet(port, "/metrics").find("log_records_dropped_total") != std::string::npos; },
                      std::chrono::seconds(30)));
  for (int renewal = 0; renewal < 3; ++renewal) {
    // Read afresh in each round, so that each of the three rounds waits for a write of its own.
    const int64_t before = ModifiedNanos(out_);
    ASSERT_TRUE(WaitFor([&] { return ModifiedNanos(out_) != before; })) << "renewal " << renewal;
  }
  auto start = std::chrono::steady_clock::now();
  ProcessResult result = Terminate(*sidecar);
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_EQ(result.exit_code, 0);
}

// Connections to the metrics port that each send one byte of a request
// every 0.5 s, and connect again once the agent drops them.
class DrippingClients {
 public:
  DrippingClients(uint16_t port, int count) : thread_([this, port, count] { Run(port, count); }) {}
  ~DrippingClients() {
    // The flag goes up before the join, or the loop would never end. The join has to finish before
    // the members go, because the thread uses them.
    stop_ = true;
    thread_.join();
  }

 private:
  static base::UniqueFd Connect(uint16_t port) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);  // completes later
    return fd;
  }

  // One thread serves all the clients in turn: each round sends at most one byte per client, then
  // pauses.
  void Run(uint16_t port, int count) {
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<base::UniqueFd> clients(count);
    std::vector<size_t> sent(count);
    while (!stop_) {
      for (int i = 0; i < count; ++i) {
        if (!clients[i].valid()) {
          clients[i] = Connect(port);
          sent[i] = 0;
        }
        // The request has 42 bytes, so at two a second it would take about 21 seconds to complete.
        // Should a connection last that long, the remainder starts the request over.
        const char byte = request[sent[i] % request.size()];
        // MSG_NOSIGNAL turns a send to a closed connection into an error; without it SIGPIPE could
        // end the test process.
        if (::send(clients[i].get(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) {
          ++sent[i];
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
          // Any other error drops the connection, and the next round opens a new one that begins
          // at the first byte.
          clients[i] = base::UniqueFd();
        }
      }
      // Ten steps of 50 ms make the half second between bytes, while the destructor waits for
      // little more than one step.
      for (int step = 0; step < 10 && !stop_; ++step) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Declared before the thread, and so initialised before it: the thread reads this flag as soon
  // as it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// How late each renewal finished after its scheduled instant, in seconds,
// for the renewals whose schedule came after the first `skip` ones.
std::vector<double> RenewalLateness(const std::string& err, size_t skip) {
  std::vector<double> lateness;
  // The instant of the schedule still waiting for its renewal; empty when there is none or when it
  // belongs to the skipped ones.
  std::optional<base::Time> due;
  size_t scheduled = 0;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    auto record = base::ParseJson(line);
    // Lines that are not JSON objects are passed over, so other output among the records does no
    // harm.
    if (!record.ok() || !record->is_object()) continue;
    const std::string message = record->value("msg", "");
    if (message == "token renewal scheduled") {
      // Each schedule is counted, measured or not. With skip 1 the first has number 0 and is left
      // out, and the second has number 1 and is measured.
      due = scheduled++ >= skip ? std::optional(Must(base::ParseRfc3339(record->value("renewAt", "")))) : std::nullopt;
    } else if (message == "session token renewed" && due) {
      // The record's own time minus the planned instant: due at 10:00:01.000 and logged at
      // 10:00:01.030 gives 0.03.
      lateness.push_back(
          std::chrono::duration<double>(Must(base::ParseRfc3339(record->value("time", ""))).Sub(*due)).count());
      // Cleared so that a schedule is paired with one renewal at most.
      due.reset();
    }
  }
  return lateness;
}

// Forty clients that each drip a request never finish theirs, and the
// renewals stay as punctual as they were without them.
TEST_F(MetricsTest, DrippingClientsDoNotDelayRenewals) {
  ASSERT_NO_FATAL_FAILURE(Release(2 * base::kSecond));  // renewals every second
  auto sidecar = StartAgent(Plus(Flags("sidecar"), {"--renew-at=0.5", "--metrics-listen=127.0.0.1:0"}));
  const uint16_t port = MetricsPort(*sidecar);
  ASSERT_NE(port, 0) << sidecar->ErrSoFar();
  auto renewals = [&] {
    const std::string err = sidecar->ErrSoFar();
    size_t count = 0;
    for (size_t at = err.find("\"session token renewed\""); at != std::string::npos;
         at = err.find("\"session token renewed\"", at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_TRUE(WaitFor([&] { return renewals() >= 6; }, std::chrono::seconds(30))) << sidecar->ErrSoFar();
  // One schedule is logged at the start and one after each renewal, so 6 finished renewals go with
  // 7 schedules.
  const size_t alone = renewals() + 1;  // schedules before the clients came
  {
    // The block ends the clients before the agent is stopped, so they play no part in the
    // shutdown.
    DrippingClients clients(port, 40);
    ASSERT_TRUE(WaitFor([&] { return renewals() >= alone + 6; }, std::chrono::seconds(30))) << sidecar->ErrSoFar();
  }
  ProcessResult result = Terminate(*sidecar);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // Leaves out the first schedule, made while the agent was still starting.
  const std::vector<double> all = RenewalLateness(result.err, 1);
  const std::vector<double> with_clients = RenewalLateness(result.err, alone);
  ASSERT_GE(with_clients.size(), 5u);
  // Not the renewal that was due when the clients came.
  const std::vector<double> without(all.begin(), all.end() - static_cast<ptrdiff_t>(with_clients.size()) - 1);
  // Besides giving a fair sample, the two size checks keep max_element from being dereferenced on
  // an empty list.
  ASSERT_GE(without.size(), 4u);
  const double worst_without = *std::max_element(without.begin(), without.end());
  const double worst_with = *std::max_element(with_clients.begin(), with_clients.end());
  // Stored in the test report, so the figures can be compared between runs even when the test
  // passes.
  RecordProperty("worst_lateness_without_clients", std::to_string(worst_without));
  RecordProperty("worst_lateness_with_clients", std::to_string(worst_with));
  // The same tens of milliseconds (each client could hold the loop for 3 s):
  // the clients cost their own scrapes only.
  EXPECT_LT(worst_with, worst_without + 0.25) << "lateness without clients " << ::testing::PrintToString(without)
                                             << ", with 40 dripping clients "
                                             << ::testing::PrintToString(with_clients);
}

}  // namespace
}  // namespace tavrik::e2e
