// SPDX-License-Identifier: Apache-2.0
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
#include <memory>
#include <string>
#include <vector>

#include "agent_testing.h"
#include "attest/envelope.h"
#include "attest/respsig.h"
#include "devservice/attest_service.h"
#include "devservice/fault.h"
#include "env/fs.h"
#include "json/json.h"
#include "protocol/api.h"
#include "support/dev_peers.h"
#include "support/fake_clock.h"
#include "support/jwt.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tavrik-attest-agent/state.h"
#include "text/base64.h"

namespace tavrik::agent {
namespace {

namespace fs = std::filesystem;

// Runs the agent's one-shot release, RunInit, in-process against a development attest service and
// checks what it leaves behind: the token file, the state directory, the log records and the
// number of requests sent. A fixture registers "rel-1" and fills in a Config. Each test bends the
// service's answer, the configuration or the file system, passes the Config through Checked and
// runs it. Refusals are told apart by whether they come before the first request or after the
// answer, since a release already asked for is spent. The message texts below are compared whole
// and in order, so a change to the agent's wording or sequence shows up here.
constexpr char kUnauthenticated[] =
    "attest service responses are NOT authenticated (plain http and no --attest-response-pubkey); an on-path host "
    "could substitute the sealed token";
constexpr char kSampleWarning[] =
    "!!! USING SAMPLE (DEV-ONLY, NON-HARDWARE) ATTESTATION - NO CONFIDENTIALITY GUARANTEE !!!";
constexpr char kKeyNotKept[] =
    "renewal offered but --keep-key-for-renewal not set; the key is not persisted and the token cannot be renewed";
constexpr char kNotRenewable[] =
    "--keep-key-for-renewal set but the release is not renewable (no renewUntil); key not persisted";

// The mask keeps the setuid, setgid and sticky bits next to the nine permission bits, so a
// comparison with 0400 also fails on a stray special bit. stat follows links, so the mode is that
// of the target. When stat fails, the check is recorded as failed and the zeroed struct yields 0.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string Contents(const fs::path& path) { return base::ReadFile(path).value(); }

// The agent's release of "rel-1" against the development attest service on
// a fake clock; the release is not renewable unless a test registers it so.
class ReleaseTest : public ::testing::Test {
 protected:
  // The peers have to exist before RegisterRelease, which reaches the service through them, and
  // before the URL and sample key are taken from them. Neither the "state" nor the "run" directory
  // is created here: RunInit has to make them, and a test can take a missing state directory as
  // proof that nothing was written to it.
  void SetUp() override {
    env_.ClearProxies();
    testsupport::DevPeersOptions options;
    options.clock = &clock_;
    peers_ = std::make_unique<testsupport::DevPeers>(std::move(options));
    RegisterRelease("");
    ASSERT_THAT(WriteAtomic(base::Env::Default(), dir_ / "dev-key.pem", peers_->SampleKeyPem()), Succeeds());
    cfg_.attest_url = peers_->url();
    cfg_.release_id = "rel-1";
    cfg_.nonce = "nonce-1";
    cfg_.tee = "sample";
    cfg_.sample_key = dir_ / "dev-key.pem";
    cfg_.sample_measurement = testsupport::kSampleMeasurement;
    cfg_.state_dir = dir_ / "state";
    cfg_.out = (dir_.path() / "run" / "token").string();
    runtime_.log = log_.logger();
  }

  devservice::AttestService& service() { return peers_->service(); }
  // Registers "rel-1"; with a renewal id, renewable for a day.
  void RegisterRelease(const std::string& renewal_id) {
    // An empty id gives a zero period and so a release that cannot be renewed; "ren-1" gives 24
    // hours. A test that calls this again after SetUp registers "rel-1" anew, and the later
    // registration is the one its run meets.
    base::Duration period = renewal_id.empty() ? base::Duration::zero() : 24 * base::kHour;
    service().RegisterRelease(devservice::Release{"rel-1", "nonce-1", period, renewal_id});
  }
  // Queues the fault for one release answer. A fault that must hold for every retry is set with
  // SetPersistent instead, as the sixty-second test does.
  void ChangeAnswer(devservice::Fault fault) { service().faults(devservice::Endpoint::kRelease).Push(fault); }
  size_t request_count() { return service().requests().size(); }

  // The evidence of the last release request.
  attest::Evidence Received() {
    std::vector<devservice::Request> requests = service().requests();
    // back() on an empty vector is undefined, so a run that sent nothing yields empty evidence and
    // the caller's comparison fails instead.
    if (requests.empty()) return {};
    return Must(attest::AttestRequestFromJson(Must(base::ParseJson(requests.back().body)))).evidence;
  }
  // Directory iteration has no fixed order, so the names are sorted before tests compare them with
  // ElementsAre. A missing directory and an empty one both give an empty list; tests that need the
  // difference ask fs::exists.
  std::vector<std::string> StateFiles() const {
    std::vector<std::string> names;
    if (!fs::exists(cfg_.state_dir)) return names;
    for (const auto& entry : fs::directory_iterator(cfg_.state_dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Leaves what an earlier renewable release would have left. The key has the 32 bytes of a real
  // X25519 key, so its length alone does not mark it as stale. A failed ASSERT here returns from
  // this helper and not from the calling test.
  void PlantStaleState() {
    ASSERT_THAT(WriteAtomic(base::Env::Default(), StatePaths::For(cfg_.state_dir).key, std::string(32, 'o')),
                Succeeds());
    ASSERT_THAT(WriteAtomic(base::Env::Default(), StatePaths::For(cfg_.state_dir).renewal, "old-renewal"), Succeeds());
  }
  // Expects exactly one final record. ElementsAre compares the field names in order, so a field
  // that is added, dropped or moved fails the test, as would any extra detail that slipped into
  // the line.
  void ExpectFinalRecord(bool renewable) {
    auto records = log_.RecordsOf("session token released");
    ASSERT_EQ(records.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : records[0].items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("time", "level", "msg", "out", "releaseId", "renewable"));
    EXPECT_EQ(records[0]["level"], "INFO");
    EXPECT_EQ(records[0]["out"], cfg_.out);
    EXPECT_EQ(records[0]["releaseId"], cfg_.release_id);
    EXPECT_EQ(records[0]["renewable"], renewable);
  }
  // The token file holds a token the service issued for "rel-1", readable
  // by its owner only.
  void ExpectToken() {
    // The claims come back only if the token verifies under the service's own public key, so a
    // file with the right "sub" but from another issuer does not pass.
    auto claims = testsupport::VerifiedClaims(Contents(cfg_.out), service().TokenPublicKey());
    ASSERT_TRUE(claims.has_value());
    EXPECT_EQ((*claims)["sub"], "rel-1");
    EXPECT_EQ(ModeOf(cfg_.out), 0400);
  }

  testsupport::ScopedEnv env_;
  testsupport::TempDir dir_;
  // Declared before the peers, the Env and the log capture, which all hold on to it. Members are
  // destroyed in reverse order, so the clock outlives its users; moving it below them would break
  // that.
  testsupport::FakeClock clock_;
  std::unique_ptr<testsupport::DevPeers> peers_;
  testsupport::ClockEnv clock_env_{clock_};
  base::Context ctx_{clock_env_};
  testsupport::LogCapture log_{clock_};
  Config cfg_;
  Runtime runtime_;
};

TEST_F(ReleaseTest, RequiredSettingsAreCheckedBeforeAnythingElse) {
  cfg_.ca_file = dir_ / "missing-ca.pem";  // building a client would fail
  for (auto field : {&Config::attest_url, &Config::release_id, &Config::nonce}) {
    // A fresh copy for each round, so that exactly one of the three settings is blank at a time.
    // Clearing them in the shared record would let the first blank field hide a missing check on
    // the other two.
    Config cfg = cfg_;
    cfg.*field = "";
    EXPECT_THAT(Settings::Check(cfg, Purpose::kInit), FailsWith("--attest-url, --release-id and --nonce are required"));
  }
  EXPECT_THAT(log_.Lines(), IsEmpty());
  EXPECT_EQ(request_count(), 0u);
}

// The two failures also fix the order of the set-up steps. A bad CA file fails with nothing
// logged, while an unknown --tee fails after the warning about unauthenticated responses, so the
// client is built first, the warning follows and the TEE is chosen last, all before a request.
TEST_F(ReleaseTest, SetUpFailuresStopBeforeAnyRequest) {
  Config bad_ca = cfg_;
  bad_ca.ca_file = dir_ / "missing-ca.pem";
  EXPECT_THAT(RunInit(ctx_, Checked(bad_ca, Purpose::kInit), runtime_),
              FailsWith("--ca-file: open " + bad_ca.ca_file + ": no such file or directory"));
  EXPECT_THAT(log_.Lines(), IsEmpty());

  Config bad_tee = cfg_;
  bad_tee.tee = "bogus";
  EXPECT_THAT(RunInit(ctx_, Checked(bad_tee, Purpose::kInit), runtime_), FailsWith("unknown --tee \"bogus\""));
  EXPECT_THAT(log_.Messages(), ElementsAre(kUnauthenticated));
  EXPECT_EQ(request_count(), 0u);
  EXPECT_FALSE(fs::exists(cfg_.out));
}

TEST_F(ReleaseTest, RenewableReleaseKeepsTheKeyWhenAsked) {
  RegisterRelease("ren-1");
  cfg_.keep_key = true;
  ASSERT_THAT(RunInit(ctx_, Checked(cfg_, Purpose::kInit), runtime_), Succeeds());

  EXPECT_THAT(StateFiles(), ElementsAre("key", "renewal"));
  const std::string key = Contents(StatePaths::For(cfg_.state_dir).key);
  ASSERT_EQ(key.size(), 32u);
  // Derives the public key from the private key on disk and compares it with the one sent in the
  // evidence. The kept key is thus the very key the release was bound to, not merely some 32
  // bytes.
  EXPECT_EQ(attest::X25519PrivateKey::FromRaw(key).value().PublicBytes(), Received().runtime_data.ephemeral_pub_key);
  EXPECT_EQ(ModeOf(StatePaths::For(cfg_.state_dir).key), 0400);
  EXPECT_EQ(Contents(StatePaths::For(cfg_.state_dir).renewal), "ren-1");
  EXPECT_EQ(ModeOf(StatePaths::For(cfg_.state_dir).renewal), 0400);
  ExpectToken();

  // The complete list in order: both warnings come before evidence is collected, and neither
  // kKeyNotKept nor kNotRenewable appears when the key was asked for and could be kept.
  EXPECT_THAT(log_.Messages(),
              ElementsAre(kUnauthenticated, kSampleWarning, "evidence collected", "session token released"));
  auto collected = log_.RecordsOf("evidence collected");
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0]["tee"], "sample");
  EXPECT_EQ(collected[0]["reportBytes"], Received().report.size());
  ExpectFinalRecord(true);

  const attest::Evidence evidence = Received();
  EXPECT_EQ(evidence.runtime_data.nonce, "nonce-1");
  EXPECT_EQ(evidence.tee_type, "sample");
}

TEST_F(ReleaseTest, RenewableReleaseWithoutKeptKeyRemovesAStaleKey) {
  RegisterRelease("ren-2");
  ChangeAnswer(devservice::Fault::EditedAnswer({{"renewUntil", nullptr}}));  // an id alone: renewable
  // Both stale files are planted, but only the key has to disappear. The renewal file stays under
  // its name with "ren-2" in place of "old-renewal", so the stale key cannot be paired with the
  // new id.
  PlantStaleState();
  ASSERT_THAT(RunInit(ctx_, Checked(cfg_, Purpose::kInit), runtime_), Succeeds());

  EXPECT_THAT(StateFiles(), ElementsAre("renewal"));
  EXPECT_EQ(Contents(StatePaths::For(cfg_.state_dir).renewal), "ren-2");
  ExpectToken();
  EXPECT_THAT(log_.Messages(), ElementsAre(kUnauthenticated, kSampleWarning, "evidence collected", kKeyNotKept,
                                           "session token released"));
  EXPECT_EQ(log_.RecordsOf(kKeyNotKept)[0]["level"], "INFO");
  ExpectFinalRecord(true);
}

TEST_F(ReleaseTest, NonRenewableReleaseWithKeepKeyWarnsAndWritesNoState) {
  RegisterRelease("ren-1");
  ChangeAnswer(devservice::Fault::EditedAnswer({{"renewalId", nullptr}}));  // renewUntil alone: not renewable
  cfg_.keep_key = true;
  ASSERT_THAT(RunInit(ctx_, Checked(cfg_, Purpose::kInit), runtime_), Succeeds());

  // The directory itself is missing, which says more than an empty listing: with nothing to keep,
  // the agent does not even create it.
  EXPECT_FALSE(fs::exists(cfg_.state_dir));
  ExpectToken();
  EXPECT_THAT(log_.Messages(), ElementsAre(kUnauthenticated, kSampleWarning, "evidence collected", kNotRenewable,
                                           "session token released"));
  EXPECT_EQ(log_.RecordsOf(kNotRenewable)[0]["level"], "WARN");
  ExpectFinalRecord(false);
}

// The token is still released, but the planted key and renewal id are both removed. Left in place,
// they would let a later sidecar start on a renewal that does not belong to this release.
TEST_F(ReleaseTest, NonRenewableReleaseRemovesStaleState) {
  PlantStaleState();
  ASSERT_THAT(RunInit(ctx_, Checked(cfg_, Purpose::kInit), runtime_), Succeeds());

  EXPECT_THAT(StateFiles(), IsEmpty());
  ExpectToken();
  EXPECT_THAT(log_.Messages(),
              ElementsAre(kUnauthenticated, kSampleWarning, "evidence collected", "session token released"));
  ExpectFinalRecord(false);
}

TEST_F(ReleaseTest, TrustedKeyRefusesAnUnsignedAnswer) {
  // Setting a trusted key turns signature checking on. It also silences the unauthenticated
  // warning, which is why the messages expected at the end start with the sample warning.
  cfg_.response_pub = service().ResponsePublicKey(0);
  cfg_.keep_key = true;
  RegisterRelease("ren-1");
  ChangeAnswer(devservice::Fault::EditedAnswer({{"signature", nullptr}}));
  base::Error error = RunInit(ctx_, Checked(cfg_, Purpose::kInit), runtime_);
  EXPECT_THAT(error, FailsWith("attest response: attest: response signature missing or invalid"));
  EXPECT_THAT(error, FailsWithSentinel(attest::ErrResponseSignature()));
  // The signature is checked before anything reaches the disk, so neither key nor token exists
  // although the release was renewable and the key was asked for. The log has no retry record
  // either: a bad signature ends the run at the first answer.
  EXPECT_FALSE(fs::exists(cfg_.state_dir));
  EXPECT_FALSE(fs::exists(cfg_.out));
  EXPECT_THAT(log_.Messages(), ElementsAre(kSampleWarning, "evidence collected"));
}

TEST_F(ReleaseTest, AnswerSignedByAFurtherTrustedKeyUnderAnotherNameIsAccepted) {
  cfg_.response_pub = service().ResponsePublicKey(0);
  cfg_.response_pub_alt = {service().ResponsePublicKey(1)};
  // The service now signs with its second key, which the agent knows only from response_pub_alt. A
  // match with any one of the trusted keys is enough; the primary one has no precedence.
  service().SignWith(1);
  ChangeAnswer(devservice::Fault::EditedAnswer({{"releaseId", "the-service-calls-it-otherwise"}}));
  RegisterRelease("ren-3");
  ASSERT_THAT(RunInit(ctx_, Checked(cfg_, Purpose::kInit), runtime_), Succeeds());
  ExpectToken();
  // The record is compared with cfg_.release_id, so the agent reports the id it was configured
  // with and not the name the service put in its answer.
  ExpectFinalRecord(true);
}

TEST_F(ReleaseTest, SignatureIsIgnoredWithoutTrustedKey) {
  // Sixty-four bytes is the length of an Ed25519 signature, so the value is well formed but wrong.
  // Without a trusted key it is not examined, and the release succeeds just as it would with no
  // signature at all.
  ChangeAnswer(devservice::Fault::EditedAnswer({{"signature", base::Base64Encode(std::string(64, '\x01'))}}));
  ASSERT_THAT(RunInit(ctx_, Checked(cfg_, Purpose::kInit), runtime_), Succeeds());
  ExpectToken();
}

// The envelope is opened before the key and the renewal id are persisted, so one bound to a
// different release leaves no state and no token behind.
TEST_F(ReleaseTest, EnvelopeSealedForAnotherReleaseDoesNotOpen) {
  ChangeAnswer(devservice::Fault::MisboundEnvelope());
  RegisterRelease("ren-1");
  cfg_.keep_key = true;
  EXPECT_THAT(RunInit(ctx_, Checked(cfg_, Purpose::kInit), runtime_), FailsWithSentinel(attest::ErrOpenEnvelope()));
  EXPECT_FALSE(fs::exists(cfg_.state_dir));
  EXPECT_FALSE(fs::exists(cfg_.out));
}

// Fixes the write order: key, then renewal id, then token. A directory standing where a file
// belongs makes the final rename fail for any user, root included, which taking away write
// permission would not. Since the token comes last, a workload waiting for it never starts on
// half-written state.
TEST_F(ReleaseTest, StateWriteFailuresStopTheSequence) {
  RegisterRelease("ren-1");
  cfg_.keep_key = true;

  // The renewal file cannot be written: the key stays, no token.
  fs::create_directories(StatePaths::For(cfg_.state_dir).renewal);
  EXPECT_THAT(RunInit(ctx_, Checked(cfg_, Purpose::kInit), runtime_), FailsWithMessage(StartsWith("persist renewal id: rename ")));
  EXPECT_EQ(Contents(StatePaths::For(cfg_.state_dir).key).size(), 32u);
  EXPECT_FALSE(fs::exists(cfg_.out));

  // The key file cannot be written: neither renewal id nor token.
  fs::remove(StatePaths::For(cfg_.state_dir).key);
  fs::remove(StatePaths::For(cfg_.state_dir).renewal);
  fs::create_directories(StatePaths::For(cfg_.state_dir).key);
  EXPECT_THAT(RunInit(ctx_, Checked(cfg_, Purpose::kInit), runtime_), FailsWithMessage(StartsWith("persist ephemeral key: rename ")));
  // The only entry is the blocking directory, so the failed key write left no temporary file
  // behind and the renewal id was not attempted.
  EXPECT_THAT(StateFiles(), ElementsAre("key"));
  EXPECT_TRUE(fs::is_directory(StatePaths::For(cfg_.state_dir).key));
  EXPECT_FALSE(fs::exists(cfg_.out));
  EXPECT_THAT(log_.RecordsOf("session token released"), IsEmpty());
}

// Lowers the largest file size this process may write, so that a write
// fails with EFBIG (whatever the user's privileges), and restores it.
class ScopedFileSizeLimit {
 public:
  // Only the soft limit is lowered; the hard limit stays as it was, so the destructor can raise
  // the soft one again without privileges. SIGXFSZ has to be ignored first, because its default
  // action ends the process before write can return EFBIG. Limit and handler belong to the whole
  // process, so the scope should cover nothing but the run under test.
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

// A state directory path that cannot hold files is refused before the
// release is spent, not at the first write after it.
TEST_F(ReleaseTest, StateDirectoryThatIsAFileIsRefusedBeforeTheRelease) {
  RegisterRelease("ren-1");
  std::ofstream(dir_ / "file") << "not a directory";
  // The first path is itself a file; the second has that file as its parent and could never be
  // created. Both have to give the same message, naming the path as configured.
  for (const std::string& state_dir : {dir_ / "file", dir_ / "file/state"}) {
    SCOPED_TRACE(state_dir);
    cfg_.state_dir = state_dir;
    EXPECT_THAT(RunInit(ctx_, Checked(cfg_, Purpose::kInit), runtime_), FailsWith("state directory " + state_dir + ": not a directory"));
    EXPECT_EQ(request_count(), 0u);
    EXPECT_FALSE(fs::exists(cfg_.out));
  }
}

TEST_F(ReleaseTest, StateDirectoryIsMadePrivateOrRefused) {
  RegisterRelease("ren-1");
  fs::create_directories(cfg_.state_dir);
  // A separate chmod, because the umask would clear bits from a mode given at creation. The run
  // then has to tighten an existing 0777 directory to 0700, not just create new ones privately.
  ASSERT_EQ(::chmod(cfg_.state_dir.c_str(), 0777), 0);
  ASSERT_THAT(RunInit(ctx_, Checked(cfg_, Purpose::kInit), runtime_), Succeeds());
  EXPECT_EQ(ModeOf(cfg_.state_dir), 0700);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  ASSERT_EQ(::chown(cfg_.state_dir.c_str(), 65534, 65534), 0);
  // The first run has already sent requests, so the refusal is measured against this count and not
  // against zero.
  const size_t requests = request_count();
  EXPECT_THAT(RunInit(ctx_, Checked(cfg_, Purpose::kInit), runtime_),
              FailsWithMessage(StartsWith("state directory " + cfg_.state_dir + " is owned by uid 65534")));
  EXPECT_EQ(request_count(), requests);
}

// A symbolic link planted as the last element of the state directory or of
// the token's directory (pointing at a directory of someone else's) is
// refused before the release is asked for, and its target is not touched;
// a link higher up the path is followed.
TEST_F(ReleaseTest, LinkAsStateOrTokenDirectoryIsRefusedBeforeTheRelease) {
  RegisterRelease("ren-1");
  fs::create_directory(dir_ / "victim");
  // An explicit 0755 differs from the 0700 the agent gives its own directory, so a run that
  // followed the link and tightened the target would be caught by the mode check.
  ASSERT_EQ(::chmod((dir_ / "victim").c_str(), 0755), 0);
  fs::create_directory(dir_ / "shared");
  fs::create_symlink(dir_ / "victim", dir_ / "shared/link");
  // The second case adds a trailing slash, with which the system resolves the link and reports the
  // directory behind it; the link must be recognized all the same. In the third case the message
  // names the token's parent directory, not the token path.
  struct Case {
    std::string state_dir;
    std::string out;
    std::string message;
  } cases[] = {
      {dir_ / "shared/link", cfg_.out,
       "state directory " + dir_ / "shared/link" + " is a symbolic link; give --state-dir the directory it names"},
      {dir_ / "shared/link/", cfg_.out,
       "state directory " + dir_ / "shared/link/" + " is a symbolic link; give --state-dir the directory it names"},
      {cfg_.state_dir, dir_ / "shared/link/token",
       "token directory " + dir_ / "shared/link" + " is a symbolic link; give --out a path in the directory it names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Config cfg = cfg_;
    cfg.state_dir = c.state_dir;
    cfg.out = c.out;
    EXPECT_THAT(RunInit(ctx_, Checked(cfg, Purpose::kInit), runtime_), FailsWith(c.message));
    EXPECT_EQ(request_count(), 0u);
    EXPECT_EQ(ModeOf(dir_ / "victim"), 0755);
    EXPECT_TRUE(fs::is_empty(dir_ / "victim"));
  }
  // The link is now a middle element of the path and the last directory, "real", is a true one, so
  // the release goes through and the token lands in the link's target.
  fs::create_directory(dir_ / "victim/real");
  cfg_.out = dir_ / "shared/link/real/token";
  ASSERT_THAT(RunInit(ctx_, Checked(cfg_, Purpose::kInit), runtime_), Succeeds());
  EXPECT_TRUE(fs::exists(dir_ / "victim/real/token"));
}

TEST_F(ReleaseTest, FailedTokenWriteLeavesTheOldToken) {
  ASSERT_THAT(WriteAtomic(base::Env::Default(), cfg_.out, "old"), Succeeds());
  base::Error error;
  {
    // Eight bytes are too few for a token, so its write breaks off part way. The limit does not
    // apply to sockets, so the exchange with the service still works, and the inner block lifts it
    // before the results are examined.
    ScopedFileSizeLimit limit(8);
    error = RunInit(ctx_, Checked(cfg_, Purpose::kInit), runtime_);
  }
  EXPECT_THAT(error, FailsWithMessage(StartsWith("write " + fs::path(cfg_.out).parent_path().string() + "/.token-")));
  EXPECT_EQ(Contents(cfg_.out), "old");
  EXPECT_THAT(log_.RecordsOf("session token released"), IsEmpty());
  std::vector<std::string> left;
  // The failing write went to a ".token-" temporary file in the same directory. Finding just
  // "token" there shows that the partial file was removed and the old token was never opened for
  // writing.
  for (const auto& entry : fs::directory_iterator(fs::path(cfg_.out).parent_path())) {
    left.push_back(entry.path().filename());
  }
  EXPECT_THAT(left, ElementsAre("token"));
}

TEST_F(ReleaseTest, ZeroMaxWaitRetriesForSixtySeconds) {
  service().faults(devservice::Endpoint::kRelease)
      .SetPersistent(devservice::Fault::Status(503, R"({"error":"warming up"})"));
  cfg_.max_wait = base::Duration::zero();
  EXPECT_THAT(RunInit(ctx_, Checked(cfg_, Purpose::kInit), runtime_),
              FailsWith(R"(giving up after 11 attempts: attest service: status 503 reason="": warming up)"));
  EXPECT_EQ(request_count(), 11u);
  // Eleven attempts have ten waits between them. The last failure is reported as giving up and not
  // as a retry, so there is one retry record fewer than requests.
  EXPECT_EQ(log_.RecordsOf("attest request failed, retrying").size(), 10u);
  EXPECT_FALSE(fs::exists(cfg_.out));
}

}  // namespace
}  // namespace tavrik::agent
