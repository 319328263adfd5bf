#include "tavrik-attest-agent/release.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "attest/api.h"
#include "attest/respsig.h"
#include "attest/seal.h"
#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "devservice/seal.h"
#include "support/error_matchers.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "tavrik-attest-agent/state.h"

namespace tavrik::agent {
namespace {

namespace fs = std::filesystem;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::FailsWith;
using testsupport::FailsWithMessage;
using testsupport::FailsWithSentinel;
using testsupport::Succeeds;
using testsupport::TestHttpServer;

constexpr char kUnauthenticated[] =
    "attest service responses are NOT authenticated (plain http and no --attest-response-pubkey); an on-path host "
    "could substitute the sealed token";
constexpr char kSampleWarning[] =
    "!!! USING SAMPLE (DEV-ONLY, NON-HARDWARE) ATTESTATION - NO CONFIDENTIALITY GUARANTEE !!!";
constexpr char kKeyNotKept[] =
    "renewal offered but --keep-key-for-renewal not set; the key is not persisted and the token cannot be renewed";
constexpr char kNotRenewable[] =
    "--keep-key-for-renewal set but the release is not renewable (no renewUntil); key not persisted";
constexpr char kToken[] = "eyJhbGciOiJFZERTQSJ9.eyJpYXQiOjEsImV4cCI6Mn0.c2lnbmF0dXJl";

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string Contents(const fs::path& path) { return base::ReadFile(path).value(); }

// What the test's attest service puts in its 200 answer.
struct Answer {
  std::string renewal_id;
  base::Time renew_until;
  std::string release_id = "rel-1";  // the answer's "releaseId"
  std::string sealed_for = "rel-1";  // the release id in the envelope's associated data
  const devservice::Ed25519KeyPair* signer = nullptr;
  std::string raw_signature;  // sent as is when there is no signer
};

// Plays the attest service's release endpoint: seals the token to the
// evidence's ephemeral key and, with a signer, signs the answer for the
// configured release id.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearProxies();
    sample_key_ = devservice::GenerateEd25519().value();
    ASSERT_TRUE(
        writeAtomic(dir_ / "dev-key.pem", devservice::Ed25519PrivatePEM(sample_key_.Private.view()).value().view())
            .ok());
    cfg_.AttestURL = server_.url();
    cfg_.ReleaseID = "rel-1";
    cfg_.Nonce = "nonce-1";
    cfg_.TEE = "sample";
    cfg_.SampleKey = dir_ / "dev-key.pem";
    cfg_.SampleMeasurement = "a1b2";
    cfg_.StateDir = dir_ / "state";
    cfg_.Out = (dir_.path() / "run" / "token").string();
    cfg_.Log = log_.logger();
    server_.SetHandler(
        [this](const httplib::Request& request, httplib::Response& response) { Serve(request, response); });
  }

  void Serve(const httplib::Request& request, httplib::Response& response) {
    auto body = base::ParseJson(request.body);
    auto evidence =
        body.ok() ? attest::AttestRequestFromJson(*body) : base::Result<attest::AttestRequest>(body.error());
    if (!evidence.ok()) {
      response.status = 400;
      response.set_content(R"({"error":"bad request"})", "application/json");
      return;
    }
    std::lock_guard lock(mutex_);
    received_ = evidence->Evidence;
    const std::string& agent_key = received_.RuntimeData.EphemeralPubKey;
    auto sealed = devservice::Seal(agent_key, kToken, attest::SealAAD(answer_.sealed_for));
    if (!sealed.ok()) {
      response.status = 500;
      return;
    }
    base::Json json = base::Json::object();
    json["releaseId"] = answer_.release_id;
    json["sealed"] = attest::ToJson(*sealed);
    if (!answer_.renewal_id.empty()) json["renewalId"] = answer_.renewal_id;
    if (!answer_.renew_until.IsZero()) json["renewUntil"] = base::FormatRFC3339UTC(answer_.renew_until);
    std::string signature = answer_.raw_signature;
    if (answer_.signer != nullptr) {
      attest::ResponseSigningInput input{.Kind = "release",
                                         .ID = cfg_.ReleaseID,
                                         .EphemeralPub = agent_key,
                                         .Challenge = "",
                                         .Sealed = *sealed,
                                         .RenewalID = answer_.renewal_id,
                                         .RenewUntil = answer_.renew_until};
      signature = devservice::SignResponse(answer_.signer->Private.view(), input).value();
    }
    if (!signature.empty()) json["signature"] = base::Base64Encode(signature);
    response.set_content(base::DumpJson(json), "application/json");
  }

  attest::Evidence Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<std::string> StateFiles() const {
    std::vector<std::string> names;
    if (!fs::exists(cfg_.StateDir)) return names;
    for (const auto& entry : fs::directory_iterator(cfg_.StateDir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  void PlantStaleState() {
    ASSERT_TRUE(writeAtomic(keyPath(cfg_), std::string(32, 'o')).ok());
    ASSERT_TRUE(writeAtomic(renewalPath(cfg_), "old-renewal").ok());
  }
  void ExpectFinalRecord(bool renewable) {
    auto records = log_.RecordsOf("session token released");
    ASSERT_EQ(records.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : records[0].items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("time", "level", "msg", "out", "releaseId", "renewable"));
    EXPECT_EQ(records[0]["level"], "INFO");
    EXPECT_EQ(records[0]["out"], cfg_.Out);
    EXPECT_EQ(records[0]["releaseId"], cfg_.ReleaseID);
    EXPECT_EQ(records[0]["renewable"], renewable);
  }
  void ExpectToken() {
    EXPECT_EQ(Contents(cfg_.Out), kToken);
    EXPECT_EQ(ModeOf(cfg_.Out), 0400);
  }

  testsupport::ScopedEnv env_;
  testsupport::TempDir dir_;
  TestHttpServer server_;
  testsupport::FakeClock clock_;
  base::Context ctx_{clock_};
  testsupport::LogCapture log_{clock_};
  devservice::Ed25519KeyPair sample_key_;
  config cfg_;
  std::mutex mutex_;
  Answer answer_;
  attest::Evidence received_;
};

TEST_F(ReleaseTest, RequiredSettingsAreCheckedBeforeAnythingElse) {
  cfg_.CAFile = dir_ / "missing-ca.pem";  // building a client would fail
  for (auto field : {&config::AttestURL, &config::ReleaseID, &config::Nonce}) {
    config cfg = cfg_;
    cfg.*field = "";
    EXPECT_THAT(run(ctx_, cfg), FailsWith("--attest-url, --release-id and --nonce are required"));
  }
  EXPECT_THAT(log_.Lines(), IsEmpty());
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ReleaseTest, SetUpFailuresStopBeforeAnyRequest) {
  config bad_ca = cfg_;
  bad_ca.CAFile = dir_ / "missing-ca.pem";
  EXPECT_THAT(run(ctx_, bad_ca), FailsWith("--ca-file: open " + bad_ca.CAFile + ": no such file or directory"));
  EXPECT_THAT(log_.Lines(), IsEmpty());

  config bad_tee = cfg_;
  bad_tee.TEE = "bogus";
  EXPECT_THAT(run(ctx_, bad_tee), FailsWith("unknown --tee \"bogus\""));
  EXPECT_THAT(log_.Messages(), ElementsAre(kUnauthenticated));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(cfg_.Out));
}

TEST_F(ReleaseTest, RenewableReleaseKeepsTheKeyWhenAsked) {
  answer_.renewal_id = "ren-1";
  answer_.renew_until = base::Time::FromUnix(1'900'000'000);
  cfg_.KeepKey = true;
  ASSERT_THAT(run(ctx_, cfg_), Succeeds());

  EXPECT_THAT(StateFiles(), ElementsAre("key", "renewal"));
  const std::string key = Contents(keyPath(cfg_));
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(attest::X25519PrivateKey::FromRaw(key).value().PublicBytes(), Received().RuntimeData.EphemeralPubKey);
  EXPECT_EQ(ModeOf(keyPath(cfg_)), 0400);
  EXPECT_EQ(Contents(renewalPath(cfg_)), "ren-1");
  EXPECT_EQ(ModeOf(renewalPath(cfg_)), 0400);
  ExpectToken();

  EXPECT_THAT(log_.Messages(),
              ElementsAre(kUnauthenticated, kSampleWarning, "evidence collected", "session token released"));
  auto collected = log_.RecordsOf("evidence collected");
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0]["tee"], "sample");
  EXPECT_EQ(collected[0]["reportBytes"], Received().Report.size());
  ExpectFinalRecord(true);

  const attest::Evidence evidence = Received();
  EXPECT_EQ(evidence.RuntimeData.Nonce, "nonce-1");
  EXPECT_EQ(evidence.TEEType, "sample");
}

TEST_F(ReleaseTest, RenewableReleaseWithoutKeptKeyRemovesAStaleKey) {
  answer_.renewal_id = "ren-2";
  PlantStaleState();
  ASSERT_THAT(run(ctx_, cfg_), Succeeds());

  EXPECT_THAT(StateFiles(), ElementsAre("renewal"));
  EXPECT_EQ(Contents(renewalPath(cfg_)), "ren-2");
  ExpectToken();
  EXPECT_THAT(log_.Messages(), ElementsAre(kUnauthenticated, kSampleWarning, "evidence collected", kKeyNotKept,
                                           "session token released"));
  EXPECT_EQ(log_.RecordsOf(kKeyNotKept)[0]["level"], "INFO");
  ExpectFinalRecord(true);
}

TEST_F(ReleaseTest, NonRenewableReleaseWithKeepKeyWarnsAndWritesNoState) {
  answer_.renew_until = base::Time::FromUnix(1'900'000'000);  // without an id: not renewable
  cfg_.KeepKey = true;
  ASSERT_THAT(run(ctx_, cfg_), Succeeds());

  EXPECT_FALSE(fs::exists(cfg_.StateDir));
  ExpectToken();
  EXPECT_THAT(log_.Messages(), ElementsAre(kUnauthenticated, kSampleWarning, "evidence collected", kNotRenewable,
                                           "session token released"));
  EXPECT_EQ(log_.RecordsOf(kNotRenewable)[0]["level"], "WARN");
  ExpectFinalRecord(false);
}

TEST_F(ReleaseTest, NonRenewableReleaseRemovesStaleState) {
  PlantStaleState();
  ASSERT_THAT(run(ctx_, cfg_), Succeeds());

  EXPECT_THAT(StateFiles(), IsEmpty());
  ExpectToken();
  EXPECT_THAT(log_.Messages(),
              ElementsAre(kUnauthenticated, kSampleWarning, "evidence collected", "session token released"));
  ExpectFinalRecord(false);
}

TEST_F(ReleaseTest, TrustedKeyRefusesAnUnsignedAnswer) {
  auto trusted = devservice::GenerateEd25519().value();
  cfg_.ResponsePub = trusted.Public;
  cfg_.KeepKey = true;
  answer_.renewal_id = "ren-1";
  base::Error error = run(ctx_, cfg_);
  EXPECT_THAT(error, FailsWith("attest response: attest: response signature missing or invalid"));
  EXPECT_THAT(error, FailsWithSentinel(attest::ErrResponseSignature()));
  EXPECT_FALSE(fs::exists(cfg_.StateDir));
  EXPECT_FALSE(fs::exists(cfg_.Out));
  EXPECT_THAT(log_.Messages(), ElementsAre(kSampleWarning, "evidence collected"));
}

TEST_F(ReleaseTest, AnswerSignedByAFurtherTrustedKeyUnderAnotherNameIsAccepted) {
  auto primary = devservice::GenerateEd25519().value();
  auto rotated = devservice::GenerateEd25519().value();
  cfg_.ResponsePub = primary.Public;
  cfg_.ResponsePubAlt = {rotated.Public};
  answer_.signer = &rotated;
  answer_.release_id = "the-service-calls-it-otherwise";
  answer_.renewal_id = "ren-3";
  answer_.renew_until = base::Time::FromUnix(1'900'000'000, 500'000'000);
  ASSERT_THAT(run(ctx_, cfg_), Succeeds());
  ExpectToken();
  ExpectFinalRecord(true);
}

TEST_F(ReleaseTest, SignatureIsIgnoredWithoutTrustedKey) {
  answer_.raw_signature = std::string(64, '\x01');
  ASSERT_THAT(run(ctx_, cfg_), Succeeds());
  ExpectToken();
}

TEST_F(ReleaseTest, EnvelopeSealedForAnotherReleaseDoesNotOpen) {
  answer_.sealed_for = "rel-2";
  answer_.renewal_id = "ren-1";
  cfg_.KeepKey = true;
  EXPECT_THAT(run(ctx_, cfg_), FailsWithSentinel(attest::ErrOpenEnvelope()));
  EXPECT_FALSE(fs::exists(cfg_.StateDir));
  EXPECT_FALSE(fs::exists(cfg_.Out));
}

TEST_F(ReleaseTest, StateWriteFailuresStopTheSequence) {
  answer_.renewal_id = "ren-1";
  cfg_.KeepKey = true;

  // The renewal file cannot be written: the key stays, no token.
  fs::create_directories(renewalPath(cfg_));
  EXPECT_THAT(run(ctx_, cfg_), FailsWithMessage(StartsWith("persist renewal id: rename ")));
  EXPECT_EQ(Contents(keyPath(cfg_)).size(), 32u);
  EXPECT_FALSE(fs::exists(cfg_.Out));

  // The key file cannot be written: neither renewal id nor token.
  fs::remove(keyPath(cfg_));
  fs::remove(renewalPath(cfg_));
  fs::create_directories(keyPath(cfg_));
  EXPECT_THAT(run(ctx_, cfg_), FailsWithMessage(StartsWith("persist ephemeral key: rename ")));
  EXPECT_THAT(StateFiles(), ElementsAre("key"));
  EXPECT_TRUE(fs::is_directory(keyPath(cfg_)));
  EXPECT_FALSE(fs::exists(cfg_.Out));
  EXPECT_THAT(log_.RecordsOf("session token released"), IsEmpty());
}

// Lowers the largest file size this process may write, so that a write
// fails with EFBIG (whatever the user's privileges), and restores it.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t limit) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

// A state directory path that cannot hold files has no stale state to
// remove: the failure is the write that follows.
TEST_F(ReleaseTest, StateDirectoryThatIsAFileFailsAtTheFirstWrite) {
  answer_.renewal_id = "ren-1";
  std::ofstream(dir_ / "file") << "not a directory";
  for (const std::string& state_dir : {dir_ / "file", dir_ / "file/state"}) {
    SCOPED_TRACE(state_dir);
    cfg_.StateDir = state_dir;
    EXPECT_THAT(run(ctx_, cfg_), FailsWithMessage(StartsWith("persist renewal id: mkdir ")));
    EXPECT_FALSE(fs::exists(cfg_.Out));
  }
}

TEST_F(ReleaseTest, StateDirectoryIsMadePrivateOrRefused) {
  answer_.renewal_id = "ren-1";
  fs::create_directories(cfg_.StateDir);
  ASSERT_EQ(::chmod(cfg_.StateDir.c_str(), 0777), 0);
  ASSERT_THAT(run(ctx_, cfg_), Succeeds());
  EXPECT_EQ(ModeOf(cfg_.StateDir), 0700);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  ASSERT_EQ(::chown(cfg_.StateDir.c_str(), 65534, 65534), 0);
  const size_t requests = server_.request_count();
  EXPECT_THAT(run(ctx_, cfg_), FailsWithMessage(StartsWith("state directory " + cfg_.StateDir +
                                                           " is owned by uid 65534")));
  EXPECT_EQ(server_.request_count(), requests);
}

TEST_F(ReleaseTest, FailedTokenWriteLeavesTheOldToken) {
  ASSERT_TRUE(writeAtomic(cfg_.Out, "old").ok());
  base::Error error;
  {
    ScopedFileSizeLimit limit(8);
    error = run(ctx_, cfg_);
  }
  EXPECT_THAT(error, FailsWithMessage(StartsWith("write " + fs::path(cfg_.Out).parent_path().string() + "/.token-")));
  EXPECT_EQ(Contents(cfg_.Out), "old");
  EXPECT_THAT(log_.RecordsOf("session token released"), IsEmpty());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(fs::path(cfg_.Out).parent_path())) {
    left.push_back(entry.path().filename());
  }
  EXPECT_THAT(left, ElementsAre("token"));
}

TEST_F(ReleaseTest, ZeroMaxWaitRetriesForSixtySeconds) {
  server_.SetHandler([](const httplib::Request&, httplib::Response& response) {
    response.status = 503;
    response.set_content(R"({"error":"warming up"})", "application/json");
  });
  cfg_.MaxWait = base::Duration::zero();
  EXPECT_THAT(run(ctx_, cfg_),
              FailsWith(R"(giving up after 11 attempts: attest service: status 503 reason="": warming up)"));
  EXPECT_EQ(server_.request_count(), 11u);
  EXPECT_EQ(log_.RecordsOf("attest request failed, retrying").size(), 10u);
  EXPECT_FALSE(fs::exists(cfg_.Out));
}

}  // namespace
}  // namespace tavrik::agent
