// SPDX-License-Identifier: Apache-2.0
// The renewal sidecar (--mode=sidecar) after a release that kept its key:
// renewals until the renewal period ends, stopping on SIGTERM, final
// errors, and an idle process while it waits.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <sys/inotify.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>

#include "agent_fixture.h"
#include "env/unique_fd.h"
#include "support/test_tls.h"

namespace tavrik::e2e {
namespace {

using devservice::Endpoint;
using devservice::Fault;
using ::testing::ElementsAre;
using ::testing::StartsWith;

std::string ErrorBody(std::string_view reason, std::string_view error) {
  return base::DumpJson(base::Json{{"error", error}, {"reason", reason}});
}

std::string UTC(int64_t unix_seconds) { return base::FormatRfc3339Utc(base::Time::FromUnix(unix_seconds)); }

// A token whose renewal instant lies far in the past.
std::string DueToken() { return testsupport::UnsignedJwt(R"({"iat":1000,"exp":2000})"); }

// Writes DueToken() to `path` as it arrived: at its issue time.
void WriteDueToken(const std::string& path) {
  WriteFile(path, DueToken(), 0400);
  const timespec arrived[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), arrived, 0), 0);
}

class SidecarModeTest : public AgentTest {
 protected:
  // A release that keeps its key, so that the sidecar can renew it;
  // `more` flags are added to the release's.
  void Release(DevPeersOptions options = {}, base::Duration renewal_period = base::kHour,
               const std::vector<std::string>& more = {}) {
    StartPeers(std::move(options));
    RegisterRelease(renewal_period);
    ProcessResult init = Run(Plus(Plus(Flags("init"), {"--keep-key-for-renewal"}), more));
    ASSERT_EQ(init.exit_code, 0) << init.err;
    ASSERT_THAT(DirEntries(state_dir_), ElementsAre("key", "renewal"));
  }

  size_t ChallengeRequests() const {
    size_t count = 0;
    for (const std::string& target : Targets()) count += target.ends_with("/challenge") ? 1 : 0;
    return count;
  }
};

// What a reader of the token file saw while the sidecar replaced it.
struct ReaderLog {
  std::set<std::string> tokens;         // every distinct complete token
  std::vector<std::string> complaints;  // anything but a complete token of mode 0400 (the first few)

  void Complain(std::string complaint) {
    if (complaints.size() < 10) complaints.push_back(std::move(complaint));
  }
};

// Reads the token file over and over, as a workload would, until stopped.
void ReadTokenFile(const std::string& path, const std::string& token_key, const std::atomic<bool>& stop,
                   ReaderLog& log) {
  while (!stop.load()) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      log.Complain("open failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    struct stat info {};
    std::string token;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) token.append(buffer, static_cast<size_t>(n));
    bool have_status = ::fstat(fd, &info) == 0;
    ::close(fd);
    if (!have_status || (info.st_mode & 07777) != 0400) log.Complain("mode is not 0400");
    if (!VerifiedClaims(token, token_key)) log.Complain("not a complete token: " + token);
    log.tokens.insert(token);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Over HTTPS with a pinned CA and signed answers, as in production.
TEST_F(SidecarModeTest, RenewsWithTheKeptKeyUntilTheRenewalPeriodEnds) {
  testsupport::TestCertificateAuthority authority;
  testsupport::TlsIdentity identity = authority.IssueServer({"localhost"});
  WriteFile(dir_ / "keys/ca.pem", authority.certificate_pem());
  const std::vector<std::string> pinned = {"--ca-file=" + dir_ / "keys/ca.pem",
                                           "--attest-response-pubkey=" + response_key_file_};
  DevPeersOptions options;
  options.token_lifetime = 2 * base::kSecond;
  options.tls = devservice::TlsCredentials{identity.certificate_pem, identity.key_pem};
  ASSERT_NO_FATAL_FAILURE(Release(std::move(options), 7 * base::kSecond, pinned));
  const std::string released = ReadFileIfAny(out_).value_or("");
  const std::string kept_public = KeptPublicKey();

  std::atomic<bool> stop{false};
  ReaderLog reader;
  std::thread reader_thread(ReadTokenFile, out_, peers_->service().TokenPublicKey(), std::cref(stop), std::ref(reader));
  ProcessResult result = Run(Plus(Flags("sidecar"), pinned));
  stop = true;
  reader_thread.join();

  ASSERT_EQ(result.exit_code, 0) << result.err;
  ExpectWellFormedRecords(result);
  std::vector<base::Json> scheduled = RecordsOf(result, "token renewal scheduled");
  std::vector<base::Json> renewed = RecordsOf(result, "session token renewed");
  EXPECT_GE(renewed.size(), 3u) << result.err;
  EXPECT_EQ(scheduled.size(), renewed.size() + 1);
  std::vector<std::string> messages = LevelsAndMessages(result);
  for (const std::string& message : messages) {
    if (message.starts_with("WARN")) {
      EXPECT_EQ(message, "WARN " + std::string(kSampleWarning));
    }
  }
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "INFO renewal period ended; sidecar done");
  EXPECT_EQ(Attributes(result.LogRecords().back()), (base::Json{{"renewalId", kRenewalId}}));

  // The reader always found a complete token of mode 0400: the released
  // one and then each renewed one, every one issued for the release.
  EXPECT_THAT(reader.complaints, ::testing::IsEmpty());
  EXPECT_TRUE(reader.tokens.contains(released));
  EXPECT_EQ(reader.tokens.size(), renewed.size() + 1);
  std::set<std::string> expiries;
  for (const std::string& token : reader.tokens) {
    std::optional<base::Json> claims = VerifiedClaims(token, peers_->service().TokenPublicKey());
    ASSERT_TRUE(claims.has_value());
    EXPECT_EQ((*claims)["sub"], kReleaseId);
    expiries.insert(UTC((*claims)["exp"].get<int64_t>()));
  }

  // Each cycle scheduled the renewal at 80% of a 2 s lifetime, and each
  // renewal logged the expiry of a token that the file then held.
  for (const base::Json& record : scheduled) {
    base::Json attributes = Attributes(record);
    std::string exp = attributes["exp"];
    EXPECT_EQ(std::vector<std::string>({"renewalId", "exp", "renewAt"}),
              (std::vector<std::string>{attributes.begin().key(), std::next(attributes.begin()).key(),
                                        std::next(attributes.begin(), 2).key()}));
    EXPECT_EQ(attributes["renewalId"], kRenewalId);
    EXPECT_TRUE(expiries.contains(exp)) << exp;
    base::Time expiry = Must(base::ParseRfc3339(exp));
    EXPECT_EQ(attributes["renewAt"], base::FormatRfc3339Utc(expiry.Add(-400 * base::kMillisecond)));
  }
  for (const base::Json& record : renewed) {
    base::Json attributes = Attributes(record);
    EXPECT_EQ(attributes["renewalId"], kRenewalId);
    EXPECT_TRUE(expiries.contains(attributes["exp"].get<std::string>())) << attributes.dump();
  }

  // Every renewal proved the kept key again (the service refuses any
  // other), and the state stays as the release left it.
  std::vector<attest::Evidence> renewals = EvidenceSent("/v1/renewals/" + std::string(kRenewalId));
  EXPECT_EQ(renewals.size(), renewed.size());
  for (const attest::Evidence& evidence : renewals) EXPECT_EQ(evidence.runtime_data.ephemeral_pub_key, kept_public);
  EXPECT_EQ(KeptPublicKey(), kept_public);
  EXPECT_EQ(ReadFileIfAny(renewal_file_), kRenewalId);
  EXPECT_THAT(DirEntries(out_dir_), ElementsAre("token"));
}

// ---- Stopping --------------------------------------------------------------

enum class Stage { kSleeping, kRequest, kBackoff };

struct StopCase {
  const char* name;
  Stage stage;
};

class SidecarStopTest : public SidecarModeTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SidecarStopTest, SigtermEndsTheSidecarWithoutError) {
  const StopCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Release());
  devservice::FaultQueue& challenge = peers_->service().faults(Endpoint::kChallenge);
  if (c.stage == Stage::kRequest) challenge.SetPersistent(Fault::Delay(30 * base::kSecond));
  if (c.stage == Stage::kBackoff) challenge.SetPersistent(Fault::Status(503));
  if (c.stage != Stage::kSleeping) WriteDueToken(out_);
  const std::string token = ReadFileIfAny(out_).value_or("");

  auto sidecar = StartAgent(Flags("sidecar"));
  switch (c.stage) {
    case Stage::kSleeping:
      ASSERT_TRUE(sidecar->WaitForErr("token renewal scheduled", std::chrono::seconds(10))) << sidecar->ErrSoFar();
      break;
    case Stage::kRequest:
      ASSERT_TRUE(WaitFor([&] { return ChallengeRequests() > 0; })) << sidecar->ErrSoFar();
      break;
    case Stage::kBackoff:
      ASSERT_TRUE(sidecar->WaitForErr("token renewal failed", std::chrono::seconds(10))) << sidecar->ErrSoFar();
      break;
  }
  auto start = std::chrono::steady_clock::now();
  ProcessResult result = Terminate(*sidecar);
  EXPECT_LT(SecondsSince(start), 5.0);

  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> messages = LevelsAndMessages(result);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "INFO shutting down renewal sidecar");
  EXPECT_TRUE(RecordsOf(result, "session token renewed").empty());
  EXPECT_EQ(ReadFileIfAny(out_), token);
  EXPECT_THAT(DirEntries(out_dir_), ElementsAre("token"));
}

INSTANTIATE_TEST_SUITE_P(SidecarStops, SidecarStopTest,
                         ::testing::Values(StopCase{"WhileSleeping", Stage::kSleeping},
                                           StopCase{"DuringARequest", Stage::kRequest},
                                           StopCase{"DuringABackoffWait", Stage::kBackoff}),
                         [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.name); });

// ---- Final errors ----------------------------------------------------------

class SidecarFailureTest;

struct FailureCase {
  const char* name;
  // Changes the state, the token file or the service after the release.
  void (*arrange)(SidecarFailureTest& test);
  // Prefix of the "attestation failed" error; {url}, {state} and {out}
  // stand for the service's URL, the state directory and the token file.
  std::string failure;
};

class SidecarFailureTest : public SidecarModeTest, public ::testing::WithParamInterface<FailureCase> {
 public:
  void RemoveFile(const std::string& path) { std::filesystem::remove(path); }
  void SetToken(const std::string& token) { WriteFile(out_, token, 0400); }
  void SetRenewalId(const std::string& id) { WriteFile(renewal_file_, id, 0400); }
  void SetKey(const std::string& key) { WriteFile(key_file_, key, 0400); }
  void PushFault(Endpoint endpoint, Fault fault) { peers_->service().faults(endpoint).Push(std::move(fault)); }
  const std::string& out() const { return out_; }
  const std::string& key_file() const { return key_file_; }
  const std::string& renewal_file() const { return renewal_file_; }
};

TEST_P(SidecarFailureTest, EndsWithTheErrorAndLeavesTheTokenAlone) {
  const FailureCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Release());
  c.arrange(*this);
  const std::optional<std::string> token = ReadFileIfAny(out_);
  const int64_t modified = ModifiedNanos(out_);
  std::string failure = c.failure;
  for (auto [name, value] :
       {std::pair<std::string, std::string>{"{url}", peers_->url()}, {"{state}", state_dir_}, {"{out}", out_}}) {
    if (size_t at = failure.find(name); at != std::string::npos) failure.replace(at, name.size(), value);
  }

  ProcessResult result = Run(Flags("sidecar"));
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_THAT(FailureOf(result), StartsWith(failure));
  EXPECT_TRUE(RecordsOf(result, "token renewal failed; keeping the current token and retrying").empty());
  EXPECT_TRUE(RecordsOf(result, "session token renewed").empty());
  EXPECT_EQ(ReadFileIfAny(out_), token);
  EXPECT_EQ(ModifiedNanos(out_), modified);
}

INSTANTIATE_TEST_SUITE_P(
    SidecarFailures, SidecarFailureTest,
    ::testing::Values(
        FailureCase{"ChallengeBadRequest",
                    [](SidecarFailureTest& test) {
                      WriteDueToken(test.out());
                      test.PushFault(Endpoint::kChallenge, Fault::Status(400, ErrorBody("bad_request", "no")));
                    },
                    "attest service: GET {url}/v1/renewals/rn-e2e/challenge: status 400 reason=\"bad_request\": no"},
        FailureCase{"RenewalNotFound",
                    [](SidecarFailureTest& test) {
                      WriteDueToken(test.out());
                      test.PushFault(Endpoint::kRenewal, Fault::Status(404, ErrorBody("gone_missing", "lost")));
                    },
                    "attest service: POST {url}/v1/renewals/rn-e2e: status 404 reason=\"gone_missing\": lost"},
        FailureCase{"UnknownRenewalId",
                    [](SidecarFailureTest& test) {
                      WriteDueToken(test.out());
                      test.SetRenewalId(" rn-unknown\n");
                    },
                    "attest service: GET {url}/v1/renewals/rn-unknown/challenge: status 404 "
                    "reason=\"unknown_renewal\": unknown renewal \"rn-unknown\""},
        FailureCase{"MissingRenewalId", [](SidecarFailureTest& test) { test.RemoveFile(test.renewal_file()); },
                    "renewal id: open {state}/renewal: no such file or directory (wrong --state-dir, or the release "
                    "was not registered with renewUntil?)"},
        FailureCase{"MissingKey", [](SidecarFailureTest& test) { test.RemoveFile(test.key_file()); },
                    "ephemeral key: open {state}/key: no such file or directory (init container needs "
                    "--keep-key-for-renewal)"},
        FailureCase{"ShortKey", [](SidecarFailureTest& test) { test.SetKey(std::string(31, 'k')); }, "ephemeral key: "},
        FailureCase{"MissingToken", [](SidecarFailureTest& test) { test.RemoveFile(test.out()); },
                    "read token: open {out}: no such file or directory"},
        FailureCase{"TokenNotAJwt", [](SidecarFailureTest& test) { test.SetToken("opaque-token-without-dots\n"); },
                    "token is not a JWT"},
        FailureCase{"TokenWithoutExpiry",
                    [](SidecarFailureTest& test) { test.SetToken(testsupport::UnsignedJwt(R"({"iat":1000})")); },
                    "token has no exp"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.name); });

// ---- Idle while sleeping ---------------------------------------------------

// The workload learns of each new token as the README shows: a watch on the
// token's directory reports IN_MOVED_TO for the token's name once per
// renewal, and the file then holds the new token. With --renew-jitter, as a
// fleet would run.
TEST_F(SidecarModeTest, DirectoryWatchSeesEachRenewal) {
  DevPeersOptions options;
  options.token_lifetime = 2 * base::kSecond;
  ASSERT_NO_FATAL_FAILURE(Release(std::move(options), 6 * base::kSecond));
  const std::filesystem::path token_path(out_);
  base::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), token_path.parent_path().c_str(), IN_MOVED_TO), 0);

  std::atomic<bool> stop{false};
  std::vector<std::string> seen;  // the token file's content after each event for its name
  std::thread watcher([&] {
    alignas(inotify_event) char buffer[4096];
    while (!stop.load()) {
      pollfd ready{watch.get(), POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      ssize_t n = ::read(watch.get(), buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        auto* event = reinterpret_cast<inotify_event*>(buffer + at);
        if (event->len > 0 && token_path.filename() == event->name) seen.push_back(ReadFileIfAny(out_).value_or(""));
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  });
  ProcessResult result = Run(Plus(Flags("sidecar"), {"--renew-jitter=0.3"}));
  stop = true;
  watcher.join();

  ASSERT_EQ(result.exit_code, 0) << result.err;
  size_t renewed = RecordsOf(result, "session token renewed").size();
  EXPECT_GE(renewed, 2u) << result.err;
  EXPECT_EQ(seen.size(), renewed);
  std::set<std::string> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), seen.size());
  for (const std::string& token : seen) {
    EXPECT_TRUE(VerifiedClaims(token, peers_->service().TokenPublicKey()).has_value());
  }
}

TEST_F(SidecarModeTest, SleepsWithoutWakingUp) {
  ASSERT_NO_FATAL_FAILURE(Release());  // a 10-minute token: the renewal is 8 minutes away
  auto sidecar = StartAgent(Flags("sidecar"));
  ASSERT_TRUE(sidecar->WaitForErr("token renewal scheduled", std::chrono::seconds(10))) << sidecar->ErrSoFar();
  // Let it settle into its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  size_t threads_before = 0;
  size_t threads_after = 0;
  int64_t before = ContextSwitches(sidecar->pid(), &threads_before);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  int64_t after = ContextSwitches(sidecar->pid(), &threads_after);
  EXPECT_EQ(threads_after, threads_before);
  EXPECT_EQ(threads_after, 1u) << "the sleeping sidecar runs no helper thread";
  EXPECT_LE(after - before, 2) << "context switches over 3 s of sleep, " << threads_after << " threads";

  ProcessResult result = Terminate(*sidecar);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// A renewing sidecar killed at any instant (an OOM kill, a node failure)
// leaves in the token file a whole token that the service issued, never a
// torn or empty one; the next sidecar's write clears any temporary file.
TEST_F(SidecarModeTest, KilledAtAnyInstantLeavesAWholeToken) {
  constexpr int kKills = 40;
  DevPeersOptions options;
  options.token_lifetime = base::kSecond;  // due 500 ms after it is issued
  ASSERT_NO_FATAL_FAILURE(Release(std::move(options)));
  const std::vector<std::string> flags = Plus(Flags("sidecar"), {"--renew-at=0.5"});
  for (int kill = 0; kill < kKills; ++kill) {
    std::unique_ptr<ChildProcess> sidecar = StartAgent(flags);
    std::this_thread::sleep_for(std::chrono::milliseconds(25 * (kill % 32)));
    sidecar->Signal(SIGKILL);
    sidecar->Wait(std::chrono::seconds(10));
    ASSERT_TRUE(TokenClaims().has_value()) << "after kill " << kill << ": " << ReadFileIfAny(out_).value_or("");
  }
  EXPECT_GT(ChallengeRequests(), static_cast<size_t>(kKills / 2)) << "the kills came while the sidecars renewed";

  auto sidecar = StartAgent(flags);
  ASSERT_TRUE(sidecar->WaitForErr("session token renewed", std::chrono::seconds(10))) << sidecar->ErrSoFar();
  ProcessResult result = Terminate(*sidecar);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(TokenClaims().has_value());
  for (const std::string& name : DirEntries(out_dir_)) EXPECT_FALSE(name.starts_with(".token-")) << name;
}

}  // namespace
}  // namespace tavrik::e2e
