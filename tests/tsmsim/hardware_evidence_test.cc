// The development service judges snp and tdx evidence: every checked field
// tampered with is refused with its reason, and good evidence is accepted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "attest/api.h"
#include "attest/report_data.h"
#include "attest/seal.h"
#include "base/json.h"
#include "devservice/attest_service.h"
#include "devservice/hardware.h"
#include "support/dev_peers.h"
#include "support/temp_dir.h"
#include "tavrik-tsm-sim/keys.h"
#include "tavrik-tsm-sim/reports.h"

namespace tavrik::tsmsim {
namespace {

namespace hw = devservice::hardware;
using testsupport::Must;

// Builds SNP and TDX evidence with the simulator's own report makers, spoils one aspect of it, and
// hands it to an AttestService in the same process to check the status and reason of the answer.
// Each table entry carries a function that calls Make for well-formed evidence and may then edit
// the result. The service trusts only the roots of one simulator key set; a second, foreign set
// plays the untrusted signer. The table expects 400 for evidence that is malformed or does not
// verify, 403 for a verified guest that the settings do not admit, and 200 otherwise.
constexpr std::string_view kNonce = "release-nonce";
// A raw 48-byte measurement, the size of a SHA-384 digest. The service settings take it
// hex-encoded, so each 'a' becomes "61" there.
const std::string kAllowed(48, 'a');

struct Fixture {
  Fixture() {
    keys = Must(LoadOrCreateKeys(dir / "state"));
    // A separate directory yields a separate key set, so its reports are well-formed but lead to
    // roots the service was not given.
    foreign = Must(LoadOrCreateKeys(dir / "foreign"));
    // Only the public half is kept, because these tests look at the status and reason and never
    // open anything sealed to the key.
    agent_key = Must(attest::X25519PrivateKey::Generate()).PublicBytes();
  }
  testsupport::TempDir dir;
  SimKeys keys, foreign;
  std::string agent_key;
};

// Created on first use and shared by the cases, so the slow key generation runs once per process.
// The object is never deleted, which avoids any destruction order at exit.
Fixture& Shared() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

// What a case can vary before signing. Changes made here end up under a valid signature, unlike
// edits made to the result of Make.
struct Evidence {
  std::string tee = "snp";
  GuestIdentity guest{kAllowed, false};
  const SimKeys* signer = nullptr;  // default: the trusted simulator
  std::string nonce = std::string(kNonce);
};

// Evidence as the agent sends it, from a simulator's report.
attest::Evidence Make(const Evidence& wanted) {
  Fixture& f = Shared();
  const SimKeys& keys = wanted.signer ? *wanted.signer : f.keys;
  attest::Evidence evidence;
  evidence.TEEType = wanted.tee;
  // The outer ReportData is always derived from kNonce, while the signed report is made over
  // `bound`. With the default nonce the two agree; with "other" they differ although the signature
  // holds.
  evidence.ReportData = attest::ReportData(kNonce, f.agent_key);
  std::string bound = attest::ReportData(wanted.nonce, f.agent_key);
  evidence.RuntimeData.EphemeralPubKey = f.agent_key;
  evidence.RuntimeData.Nonce = std::string(kNonce);
  if (wanted.tee == "snp") {
    evidence.Report = Must(MakeSNPReport(keys, wanted.guest, bound, 0));
    // SNP evidence carries its certificates beside the report; for TDX the CertChain stays empty.
    evidence.CertChain = {MakeSNPCertTable(keys)};
  } else {
    evidence.Report = Must(MakeTDXQuote(keys, wanted.guest, bound));
  }
  return evidence;
}

// Toggling the lowest bit always changes the byte, whatever it held: 'a' (0x61) becomes 0x60. The
// offset must lie inside the string.
void Flip(std::string& bytes, size_t offset) { bytes[offset] = static_cast<char>(bytes[offset] ^ 1); }

struct Case {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string name;
  // A function rather than a value, so that keys and reports are made when the test runs and not
  // when the table is built.
  std::function<attest::Evidence()> evidence;
  int status;
  // An empty reason is not compared, as in the accepted cases.
  std::string reason;
  bool allow_debug = false;
};

class HardwareEvidenceTest : public ::testing::TestWithParam<Case> {};

TEST_P(HardwareEvidenceTest, ReleaseAnswer) {
  const Case& c = GetParam();
  devservice::AttestServiceSettings settings;
  // The call to Shared() also makes sure that the key directory has been written before its roots
  // are read.
  settings.hardware = devservice::HardwareSettings{Must(hw::ReadSimulatorRoots(Shared().dir / "state")),
                                                   {hw::HexEncode(kAllowed)}, c.allow_debug};
  auto service = Must(devservice::AttestService::Create(std::move(settings)));
  // Registered with the same nonce that Make puts into RuntimeData, and under the name used in the
  // request path below.
  service->RegisterRelease(devservice::Release{"rel", std::string(kNonce), {}, ""});

  attest::AttestRequest request{c.evidence()};
  devservice::Reply reply = service->Handle(
      base::Context(), devservice::Request{"POST", "/v1/releases/rel/attest", {}, base::DumpJson(attest::ToJson(request))});
  EXPECT_EQ(reply.status, c.status) << reply.body;
  if (!c.reason.empty()) {
    // A reply object without a reason yields an empty string, so the comparison fails with the
    // body shown instead of throwing.
    EXPECT_EQ(Must(base::ParseJson(reply.body)).value("reason", ""), c.reason) << reply.body;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tampering, HardwareEvidenceTest,
    ::testing::Values(
        Case{"SnpAccepted", [] { return Make({}); }, 200, ""},
        Case{"TdxAccepted", [] { return Make({.tee = "tdx"}); }, 200, ""},
        Case{"SnpSignatureFlipped",
             [] {
               auto e = Make({});
               Flip(e.Report, hw::kSNPSignatureOffset + 3);
               return e;
             },
             400, "bad_report"},
        Case{"SnpMeasurementEditedAfterSigning",
             [] {
               auto e = Make({});
               // The edited measurement is no longer on the allowed list either, yet the expected
               // answer is bad_report and not measurement_not_allowed: the signature has to be
               // judged first.
               Flip(e.Report, hw::kSNPMeasurementOffset);
               return e;
             },
             400, "bad_report"},
        Case{"SnpDebugBitSetAfterSigning",
             [] {
               auto e = Make({});
               // The policy is a little-endian integer, so 0x08 in its third byte is bit 16 + 3 =
               // 19, the debug bit of the SNP guest policy. The edit breaks the signature, hence
               // bad_report instead of debug_not_allowed.
               e.Report[hw::kSNPPolicyOffset + 2] |= 0x08;
               return e;
             },
             400, "bad_report"},
        Case{"SnpReportDataEditedAfterSigning",
             [] {
               auto e = Make({});
               // Breaks the signature as well as the match with the outer ReportData; the
               // signature failure is the one reported.
               Flip(e.Report, hw::kSNPReportDataOffset);
               return e;
             },
             400, "bad_report"},
        Case{"SnpFromAnotherRoot", [] { return Make({.signer = &Shared().foreign}); }, 400, "bad_report"},
        Case{"SnpForeignVcekInTrustedTable",
             [] {
               auto e = Make({.signer = &Shared().foreign});
               // The table now leads to the trusted root, but the key it certifies is not the one
               // that signed the report.
               e.CertChain = {MakeSNPCertTable(Shared().keys)};
               return e;
             },
             400, "bad_report"},
        Case{"SnpWithoutCertificateTable",
             [] {
               auto e = Make({});
               // Without the table nothing links the report's signing key to a trusted root.
               e.CertChain.clear();
               return e;
             },
             400, "bad_report"},
        Case{"SnpShortReport",
             [] {
               auto e = Make({});
               // Cuts a single byte, the smallest departure from the full report length.
               e.Report.pop_back();
               return e;
             },
             400, "bad_report"},
        Case{"SnpMeasurementNotAllowed", [] { return Make({.guest = {std::string(48, 'b'), false}}); }, 403,
             "measurement_not_allowed"},
        Case{"SnpDebugGuest", [] { return Make({.guest = {kAllowed, true}}); }, 403, "debug_not_allowed"},
        Case{"SnpDebugGuestAllowed", [] { return Make({.guest = {kAllowed, true}}); }, 200, "", true},
        Case{"SnpReportOverOtherData", [] { return Make({.nonce = "other"}); }, 400, "report_data_mismatch"},
        Case{"SnpReportDataNotBound",
             [] {
               auto e = Make({});
               // The signed report and the outer ReportData still agree with each other; only the
               // nonce they are supposed to be derived from has changed, which gives a reason
               // different from the mismatch case.
               e.RuntimeData.Nonce = "other";
               return e;
             },
             400, "report_data_unbound"},
        Case{"TdxSignatureFlipped",
             [] {
               auto e = Make({.tee = "tdx"});
               Flip(e.Report, hw::kTDXSignatureDataOffset + 5);
               return e;
             },
             400, "bad_report"},
        Case{"TdxMrtdEditedAfterSigning",
             [] {
               auto e = Make({.tee = "tdx"});
               // The TDX counterpart of the edited SNP measurement: the value is also off the
               // allowed list, but the broken signature decides.
               Flip(e.Report, hw::kTDXMRTDOffset);
               return e;
             },
             400, "bad_report"},
        Case{"TdxAttestationKeySwapped",
             [] {
               auto e = Make({.tee = "tdx"});
               auto other = Make({.tee = "tdx", .signer = &Shared().foreign});
               // Splices in the start of the foreign quote's signature data and keeps the
               // remainder of the trusted quote. Both quotes describe the same guest and nonce, so
               // what no longer fits is the foreign part and the trusted certification data after
               // it.
               e.Report.replace(hw::kTDXSignatureDataOffset, 128, other.Report.substr(hw::kTDXSignatureDataOffset, 128));
               return e;
             },
             400, "bad_report"},
        Case{"TdxFromAnotherRoot", [] { return Make({.tee = "tdx", .signer = &Shared().foreign}); }, 400,
             "bad_report"},
        Case{"TdxMrtdNotAllowed", [] { return Make({.tee = "tdx", .guest = {std::string(48, 'b'), false}}); }, 403,
             "measurement_not_allowed"},
        Case{"TdxDebugGuest", [] { return Make({.tee = "tdx", .guest = {kAllowed, true}}); }, 403,
             "debug_not_allowed"},
        Case{"TdxReportOverOtherData", [] { return Make({.tee = "tdx", .nonce = "other"}); }, 400,
             "report_data_mismatch"},
        Case{"SampleRefusedWithoutSampleKey",
             [] {
               auto e = Make({});
               // The report itself stays a good SNP one; only the declared type changes. The
               // settings above configure hardware evidence alone, so this type is refused.
               e.TEEType = "sample";
               return e;
             },
             400, "unsupported_tee"}),
    [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

}  // namespace
}  // namespace tavrik::tsmsim
