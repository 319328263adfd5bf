// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/evidence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "attest/ed25519.h"
#include "attest/sample.h"
#include "attest/tsm.h"
#include "devservice/keys.h"
#include "env/fs.h"
#include "json/json.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wipe_recording_env.h"
#include "text/base64.h"

namespace tavrik::agent {
namespace {

namespace fs = std::filesystem;

using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testsupport::FailsWith;
using testsupport::FailsWithMessage;
using testsupport::FailsWithSentinel;
using testsupport::Succeeds;

constexpr char kSampleWarning[] =
    "!!! USING SAMPLE (DEV-ONLY, NON-HARDWARE) ATTESTATION - NO CONFIDENTIALITY GUARANTEE !!!";

std::string Sha512(std::string_view data) {
  std::string digest(SHA512_DIGEST_LENGTH, '\0');
  SHA512(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

class CollectEvidenceTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.log = log_.logger(); }

  // A sample set-up with a fresh development key in a PKCS#8 PEM file.
  void UseSample() {
    key_ = devservice::GenerateEd25519().value();
    std::ofstream(dir_ / "dev-key.pem", std::ios::binary)
        << devservice::Ed25519PrivatePem(key_.private_key.view()).value().view();
    cfg_.tee = "sample";
    cfg_.sample_key = dir_ / "dev-key.pem";
    cfg_.sample_measurement = "a1b2c3";
  }

  testsupport::TempDir dir_;
  testsupport::LogCapture log_;
  Config cfg_;
  Runtime runtime_;
  devservice::Ed25519KeyPair key_;
  testsupport::WipeRecordingEnv env_;
  std::map<std::string, std::string>& wiped_ = env_.wiped;
  const std::string public_key_ = std::string(32, '\x42');
};

TEST_F(CollectEvidenceTest, UnknownTEEIsRefused) {
  for (const char* tee : {"", "SNP", "Sample", "snp ", "none"}) {
    cfg_.tee = tee;
    EXPECT_THAT(CollectEvidence("nonce", public_key_, cfg_, runtime_, env_),
                FailsWith(std::string("unknown --tee \"") + tee + "\""));
  }
  EXPECT_THAT(log_.Records(), IsEmpty());
}

// CollectEvidence builds its configfs-tsm reporter with the default
// operations, which need the kernel to answer; so only the refusal on a
// missing report directory is reachable here. Hardware reports through a
// fake kernel are exercised in the reporter's own tests.
TEST_F(CollectEvidenceTest, HardwareKindsRefuseToFallBackWithoutConfigfs) {
  cfg_.tsm_root = dir_ / "no-such-report-root";
  for (const char* tee : {"auto", "snp", "tdx"}) {
    cfg_.tee = tee;
    auto evidence = CollectEvidence("nonce", public_key_, cfg_, runtime_, env_);
    EXPECT_THAT(evidence, FailsWith(attest::ErrTsmUnavailable().message() + " (tee=" + tee +
                                    "; refusing to fall back to sample)"));
    EXPECT_THAT(evidence, FailsWithSentinel(attest::ErrTsmUnavailable()));
  }
  EXPECT_THAT(log_.Records(), IsEmpty());
}

TEST_F(CollectEvidenceTest, ReporterFailuresPassThroughUnchanged) {
  // A directory that is not configfs: no kernel fills the new entry, so the
  // reporter fails with its own "attest: " error (reading the provider).
  fs::create_directory(dir_.path() / "plain");
  cfg_.tsm_root = dir_ / "plain";
  cfg_.tee = "snp";
  auto evidence = CollectEvidence("nonce", public_key_, cfg_, runtime_, env_);
  EXPECT_THAT(evidence, FailsWithMessage(AllOf(StartsWith("attest: "), Not(HasSubstr("refusing")))));
  EXPECT_FALSE(evidence.error().Is(attest::ErrTsmUnavailable()));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "plain")) << "the entry is removed";
}

TEST_F(CollectEvidenceTest, SampleWarnsBeforeCheckingItsSettings) {
  UseSample();
  for (auto clear : {&Config::sample_key, &Config::sample_measurement}) {
    Config cfg = cfg_;
    cfg.*clear = "";
    EXPECT_THAT(CollectEvidence("nonce", public_key_, cfg, runtime_, env_),
                FailsWith("--tee sample requires --sample-dev-key and --sample-measurement"));
  }
  auto records = log_.Records();
  ASSERT_THAT(records, SizeIs(2));
  for (const base::Json& record : records) {
    EXPECT_EQ(record["level"], "WARN");
    EXPECT_EQ(record["msg"], kSampleWarning);
    EXPECT_EQ(record.size(), 3u) << "no attributes: " << record;
  }
  EXPECT_THAT(wiped_, IsEmpty());
}

TEST_F(CollectEvidenceTest, SampleEvidenceIsSignedOverTheBoundReportData) {
  UseSample();
  cfg_.sample_debug = true;
  const std::string nonce = "6e6f6e6365";  // hashed as these ten characters
  // The report is stamped from the real-time clock; std::time() may read a
  // coarser clock that lags it by a tick.
  auto unix_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = unix_seconds();
  auto evidence = CollectEvidence(nonce, public_key_, cfg_, runtime_, env_);
  ASSERT_THAT(evidence, Succeeds());

  EXPECT_EQ(evidence->tee_type, "sample");
  EXPECT_THAT(evidence->cert_chain, IsEmpty());
  EXPECT_EQ(evidence->report_data, Sha512(nonce + public_key_));
  EXPECT_EQ(evidence->runtime_data.nonce, nonce);
  EXPECT_EQ(evidence->runtime_data.ephemeral_pub_key, public_key_);
  base::Json json = attest::ToJson(*evidence);
  EXPECT_FALSE(json.contains("certChain")) << json;

  auto document = base::ParseJson(evidence->report);
  ASSERT_TRUE(document.ok()) << evidence->report;
  std::vector<std::string> keys;
  for (const auto& [key, value] : document->items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("payload", "signature"));
  const std::string payload = base::Base64Decode((*document)["payload"].get<std::string>()).value();
  const std::string signature = base::Base64Decode((*document)["signature"].get<std::string>()).value();
  EXPECT_TRUE(attest::VerifyEd25519(key_.public_key, payload, signature));

  auto report = attest::SampleReportFromJson(base::ParseJson(payload).value());
  ASSERT_TRUE(report.ok()) << payload;
  EXPECT_EQ(report->version, attest::kSampleVersion);
  EXPECT_EQ(report->measurement, "a1b2c3");
  EXPECT_TRUE(report->debug);
  EXPECT_EQ(report->report_data, evidence->report_data);
  EXPECT_GE(report->issued_at, before);
  EXPECT_LE(report->issued_at, unix_seconds());

  EXPECT_THAT(log_.Messages(), ElementsAre(kSampleWarning));
}

TEST_F(CollectEvidenceTest, SampleSecretsAreWipedAfterUse) {
  UseSample();
  ASSERT_THAT(CollectEvidence("nonce", public_key_, cfg_, runtime_, env_), Succeeds());
  ASSERT_EQ(wiped_.size(), 2u);
  EXPECT_THAT(wiped_["key file"], SizeIs(base::ReadFile(cfg_.sample_key).value().size()));
  EXPECT_THAT(wiped_["private key"], SizeIs(64));
  for (const auto& [what, bytes] : wiped_) EXPECT_THAT(bytes, Each('\0')) << what;

  // A key file that does not parse is wiped all the same.
  wiped_.clear();
  const std::string broken = "-----BEGIN PRIVATE KEY-----\nAAECAwQFBgcICQ==\n-----END PRIVATE KEY-----\n";
  std::ofstream(dir_ / "broken.pem", std::ios::binary) << broken;
  cfg_.sample_key = dir_ / "broken.pem";
  EXPECT_FALSE(CollectEvidence("nonce", public_key_, cfg_, runtime_, env_).ok());
  ASSERT_EQ(wiped_.size(), 1u);
  EXPECT_THAT(wiped_["key file"], SizeIs(broken.size()));
  EXPECT_THAT(wiped_["key file"], Each('\0'));
}

// The signature's payload and whether it verifies under `public_key`.
bool SignedBy(const attest::Evidence& evidence, std::string_view public_key) {
  base::Json document = base::ParseJson(evidence.report).value();
  return attest::VerifyEd25519(public_key, base::Base64Decode(document["payload"].get<std::string>()).value(),
                               base::Base64Decode(document["signature"].get<std::string>()).value());
}

// With a kept key, the file is read on first use and again only when the
// file at the path is another one or has changed.
TEST_F(CollectEvidenceTest, SampleKeyIsReadAgainOnlyWhenItsFileChanges) {
  UseSample();
  runtime_.sample_keys = std::make_shared<SampleKeyCache>();
  auto collect = [&](std::string_view signer) {
    wiped_.clear();
    auto evidence = CollectEvidence("nonce", public_key_, cfg_, runtime_, env_);
    ASSERT_THAT(evidence, Succeeds());
    EXPECT_TRUE(SignedBy(*evidence, signer));
  };
  auto read_and_wiped = [&] {
    EXPECT_THAT(wiped_["key file"], AllOf(SizeIs(base::ReadFile(cfg_.sample_key).value().size()), Each('\0')));
    EXPECT_THAT(wiped_["private key"], AllOf(SizeIs(64), Each('\0')));
  };

  collect(key_.public_key);
  ASSERT_EQ(wiped_.size(), 2u) << "the first collection reads the file";
  read_and_wiped();
  collect(key_.public_key);
  EXPECT_THAT(wiped_, IsEmpty()) << "the kept key is used";

  // Another key renamed over the file.
  devservice::Ed25519KeyPair other = devservice::GenerateEd25519().value();
  std::ofstream(dir_ / "other.pem", std::ios::binary) << devservice::Ed25519PrivatePem(other.private_key.view()).value().view();
  fs::rename(dir_ / "other.pem", cfg_.sample_key);
  collect(other.public_key);
  ASSERT_EQ(wiped_.size(), 2u);
  read_and_wiped();
  collect(other.public_key);
  EXPECT_THAT(wiped_, IsEmpty());

  // Another path to the same key.
  fs::copy_file(cfg_.sample_key, dir_ / "copy.pem");
  cfg_.sample_key = dir_ / "copy.pem";
  collect(other.public_key);
  EXPECT_EQ(wiped_.size(), 2u);

  // The file rewritten in place: the broken key is not replaced by the old one.
  std::ofstream(cfg_.sample_key, std::ios::binary | std::ios::trunc) << "not a key";
  EXPECT_THAT(CollectEvidence("nonce", public_key_, cfg_, runtime_, env_), FailsWith("attest: no PEM block"));
  fs::remove(cfg_.sample_key);
  EXPECT_THAT(CollectEvidence("nonce", public_key_, cfg_, runtime_, env_),
              FailsWith("open " + cfg_.sample_key + ": no such file or directory"));
}

TEST_F(CollectEvidenceTest, SampleKeyErrorsPassThroughUnchanged) {
  UseSample();
  cfg_.sample_key = dir_ / "missing.pem";
  EXPECT_THAT(CollectEvidence("nonce", public_key_, cfg_, runtime_, env_),
              FailsWith("open " + cfg_.sample_key + ": no such file or directory"));

  std::ofstream(dir_ / "public.pem", std::ios::binary) << devservice::Ed25519PublicPem(key_.public_key).value();
  cfg_.sample_key = dir_ / "public.pem";
  EXPECT_THAT(
      CollectEvidence("nonce", public_key_, cfg_, runtime_, env_),
      FailsWith(attest::ParseEd25519PrivatePem(devservice::Ed25519PublicPem(key_.public_key).value()).error().message()));

  std::ofstream(dir_ / "empty.pem", std::ios::binary) << "";
  cfg_.sample_key = dir_ / "empty.pem";
  EXPECT_THAT(CollectEvidence("nonce", public_key_, cfg_, runtime_, env_), FailsWith("attest: no PEM block"));
}

}  // namespace
}  // namespace tavrik::agent
