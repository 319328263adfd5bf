// SPDX-License-Identifier: Apache-2.0
// Sample reports and the development key: byte-exact documents against an
// independent implementation, key parsing of every kind, hostile PEM.
#include "attest/sample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "attest/ed25519.h"
#include "attest/pem.h"
#include "attest_testing.h"
#include "devservice/keys.h"
#include "protocol/report_data.h"
#include "support/error_matchers.h"
#include "support/fake_clock.h"

namespace tavrik::attest {
namespace {

using ::testing::Not;
using ::testing::StartsWith;
using testsupport::FailsWith;
using testing::Hex;
using testing::LoadVectors;
using testing::ToHex;
using testing::Unbase64;

TEST(SampleVectors, SignedDocumentIsByteForByteTheIndependentOne) {
  base::Json vectors = LoadVectors("sample.json");
  std::string public_key = Hex(vectors["publicHex"].get<std::string>());
  std::string private_key = Hex(vectors["seedHex"].get<std::string>()) + public_key;
  std::string report_data = Unbase64(vectors["reportData"]);
  ASSERT_EQ(ReportData(vectors["reportDataNonce"].get<std::string>(), Unbase64(vectors["reportDataPublicKey"])),
            report_data);

  for (const base::Json& vector : vectors["cases"]) {
    SCOPED_TRACE(vector["name"].get<std::string>());
    const base::Json& given = vector["given"];
    SampleReport report;
    report.version = given["version"].get<std::string>();
    report.measurement = given["measurement"].get<std::string>();
    report.debug = given["debug"].get<bool>();
    report.svn = given["svn"].get<uint64_t>();
    report.report_data = report_data;
    report.issued_at = given["issuedAt"].get<int64_t>();
    testsupport::FakeClock clock(
        base::Time::FromUnix(vector["clockUnix"].get<int64_t>(), vector["clockNanos"].get<int64_t>()));

    base::Result<std::string> document = SignSampleReport(private_key, report, clock);
    ASSERT_THAT(document, testsupport::Succeeds());
    EXPECT_EQ(*document, vector["signedSample"].get<std::string>());

    // Read back as the attest service would.
    base::Result<base::Json> parsed = base::ParseJson(*document);
    ASSERT_TRUE(parsed.ok());
    base::Result<SignedSample> sample = SignedSampleFromJson(*parsed);
    ASSERT_TRUE(sample.ok());
    EXPECT_EQ(sample->payload, vector["payload"].get<std::string>());
    EXPECT_TRUE(VerifyEd25519(public_key, sample->payload, sample->signature));
    base::Result<base::Json> payload = base::ParseJson(sample->payload);
    ASSERT_TRUE(payload.ok());
    base::Result<SampleReport> claims = SampleReportFromJson(*payload);
    ASSERT_TRUE(claims.ok());
    EXPECT_EQ(claims->report_data, report_data);
  }
}

TEST(SignSampleReport, FillsVersionAndTimeOnlyWhenEmpty) {
  base::Result<devservice::Ed25519KeyPair> key = devservice::GenerateEd25519();
  ASSERT_TRUE(key.ok());
  testsupport::FakeClock clock(base::Time::FromUnix(1'900'000'000, 500'000'000));
  SampleReport report{.measurement = "m", .report_data = std::string(64, 'd')};

  base::Result<std::string> document = SignSampleReport(key->private_key.view(), report, clock);
  ASSERT_TRUE(document.ok());
  base::Result<base::Json> parsed = base::ParseJson(*document);
  ASSERT_TRUE(parsed.ok());
  base::Result<SignedSample> sample = SignedSampleFromJson(*parsed);
  ASSERT_TRUE(sample.ok());
  EXPECT_EQ(sample->payload,
            R"({"version":"tavrik-sample-v1","measurement":"m","debug":false,"svn":0,"reportData":")" +
                base::Base64Encode(std::string(64, 'd')) + R"(","issuedAt":1900000000})");
  EXPECT_TRUE(VerifyEd25519(key->public_key, sample->payload, sample->signature));
  EXPECT_EQ(report.version, "") << "the caller's report is not modified";
  EXPECT_EQ(report.issued_at, 0);
}

TEST(SignSampleReport, RefusesAKeyThatIsNot64Bytes) {
  testsupport::FakeClock clock;
  for (size_t size : {0, 32, 63, 65}) {
    SCOPED_TRACE(size);
    EXPECT_THAT(SignSampleReport(std::string(size, 'k'), SampleReport{}, clock),
                FailsWith("attest: bad ed25519 private key"));
  }
}

// Fixed texts that a parser failure must not be mistaken for.
MATCHER(IsParserError, "") {
  const std::string& text = arg.error().message();
  *result_listener << "error: \"" << text << "\"";
  return !arg.ok() && text.starts_with("attest: ") && text != "attest: no PEM block" &&
         text.find("want ed25519") == std::string::npos;
}

TEST(ParseEd25519PrivatePem, KeysWrittenByTheIndependentImplementation) {
  base::Json vectors = LoadVectors("keys.json");
  ASSERT_GE(vectors["private"].size(), 17u);
  for (const base::Json& vector : vectors["private"]) {
    SCOPED_TRACE(vector["name"].get<std::string>());
    std::string pem = vector["pem"].get<std::string>();
    const std::string original = pem;
    base::Result<base::SecretBytes> key = ParseEd25519PrivatePem(pem);
    if (vector.contains("rawHex")) {
      ASSERT_THAT(key, testsupport::Succeeds());
      EXPECT_EQ(ToHex(key->view()), vector["rawHex"].get<std::string>());
    } else if (vector.contains("error")) {
      EXPECT_THAT(key, FailsWith(vector["error"].get<std::string>()));
    } else {
      EXPECT_THAT(key, IsParserError());
    }
    EXPECT_EQ(pem, original) << "the input is not modified";
  }
}

TEST(ParseEd25519PrivatePem, RoundTripsKeysWrittenHere) {
  base::Result<devservice::Ed25519KeyPair> pair = devservice::GenerateEd25519();
  ASSERT_TRUE(pair.ok());
  base::Result<base::SecretBytes> pem = devservice::Ed25519PrivatePem(pair->private_key.view());
  ASSERT_TRUE(pem.ok());
  EXPECT_THAT(std::string(pem->view()), StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  base::Result<base::SecretBytes> parsed = ParseEd25519PrivatePem(pem->view());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->view(), pair->private_key.view());
}

TEST(ParseEd25519PrivatePem, TruncatedAndCorruptedKeysFailCleanly) {
  base::Result<devservice::Ed25519KeyPair> pair = devservice::GenerateEd25519();
  ASSERT_TRUE(pair.ok());
  base::Result<base::SecretBytes> pem = devservice::Ed25519PrivatePem(pair->private_key.view());
  ASSERT_TRUE(pem.ok());
  std::optional<PemBlock> block = DecodePem(pem->view());
  ASSERT_TRUE(block.has_value());
  std::string der(block->bytes.view());

  for (size_t size = 0; size < der.size(); ++size) {
    PemBlock truncated{.type = "PRIVATE KEY", .bytes = base::SecretBytes(std::string_view(der).substr(0, size))};
    EXPECT_THAT(ParseEd25519PrivatePem(EncodePem(truncated)), IsParserError()) << size;
  }
  PemBlock longer{.type = "PRIVATE KEY", .bytes = base::SecretBytes(der + std::string(2, '\0'))};
  EXPECT_THAT(ParseEd25519PrivatePem(EncodePem(longer)), IsParserError());

  std::mt19937 random(7);
  for (int round = 0; round < 500; ++round) {
    std::string corrupted = der;
    corrupted[random() % corrupted.size()] = static_cast<char>(random());
    PemBlock block_corrupted{.type = "PRIVATE KEY", .bytes = base::SecretBytes(corrupted)};
    base::Result<base::SecretBytes> result = ParseEd25519PrivatePem(EncodePem(block_corrupted));
    if (result.ok()) {
      EXPECT_EQ(result->size(), 64u);  // a change in the key bytes themselves
    }
  }
}

}  // namespace
}  // namespace tavrik::attest
