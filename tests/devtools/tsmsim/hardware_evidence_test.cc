// SPDX-License-Identifier: Apache-2.0
// The development service judges snp and tdx evidence: every checked field
// tampered with is refused with its reason, and good evidence is accepted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>

#include "attest/envelope.h"
#include "devservice/attest_service.h"
#include "devservice/collateral.h"
#include "devservice/hardware.h"
#include "hwreport/certs.h"
#include "hwreport/snp.h"
#include "hwreport/tdx.h"
#include "json/json.h"
#include "protocol/api.h"
#include "protocol/report_data.h"
#include "support/dev_peers.h"
#include "support/temp_dir.h"
#include "text/hex.h"
#include "tsmsim/collateral.h"
#include "tsmsim/keys.h"
#include "tsmsim/reports.h"

namespace tavrik::tsmsim {
namespace {

namespace hw = hwreport;
using testsupport::Must;

// The nonce of the release that ReleaseAnswer registers. Make puts it into the runtime data, and
// by default into the signed report data as well.
constexpr std::string_view kNonce = "release-nonce";
// The one measurement on the service's allow list. It is 48 bytes long and stands for the SNP
// measurement as well as the TDX MRTD.
const std::string kAllowed(48, 'a');

// The default platform with `change` applied.
PlatformSettings Platform(const std::function<void(PlatformSettings&)>& change) {
  // The change is made to a copy of the defaults, so each variant below differs only in what its
  // lambda sets.
  PlatformSettings platform = DefaultPlatform();
  change(platform);
  return platform;
}

// The simulators behind the cases: `keys` is the trusted one, `foreign` has its own roots, and the
// rest share the trusted keys but describe other platforms. Because of the shared keys, their
// reports pass the signature checks and reach the judgement of the platform.
struct Fixture {
  Fixture() {
    keys = Must(LoadOrCreateKeys(dir / "state"));
    foreign = Must(LoadOrCreateKeys(dir / "foreign"));
    // The same machine with other platform settings: the same keys, the
    // VCEK and PCK certificate issued for those settings.
    stale = Must(LoadOrCreateKeys(dir / "state", Platform([](PlatformSettings& p) {
      // All four TCBs are lowered together, so the report is consistent with itself and with its
      // VCEK and is merely too old.
      p.snp.current_tcb = p.snp.reported_tcb = p.snp.committed_tcb = p.snp.launch_tcb = {7, 0, 13, 72};
      p.tdx.tee_tcb_svn[0] = 2;
    })));
    // This svn of 1 lies below even the OutOfDate level that `stale` reaches with 2.
    older = Must(LoadOrCreateKeys(dir / "state", Platform([](PlatformSettings& p) { p.tdx.tee_tcb_svn[0] = 1; })));
    // The three changes serve different cases: chip_id no longer fits the trusted VCEK, pce_svn 12
    // no longer fits its PCK certificate's 13, and zero attributes leave SEPT_VE_DISABLE unset.
    other_platform = Must(LoadOrCreateKeys(dir / "state", Platform([](PlatformSettings& p) {
      p.snp.chip_id = std::string(64, 'c');
      p.tdx.pce_svn = 12;
      p.tdx.td_attributes = 0;
    })));
    // Only the public half is kept: the evidence has to name the key, and nothing here decrypts
    // with it.
    agent_key = Must(attest::X25519PrivateKey::Generate(base::Env::Default())).PublicBytes();
  }
  testsupport::TempDir dir;
  SimKeys keys, foreign, stale, older, other_platform;
  std::string agent_key;
};

// Created on first use, inside a running test, and shared by all cases. The case list itself is
// built earlier, which is why it holds lambdas and not finished evidence.
Fixture& Shared() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

// What a case wants to differ from good SNP evidence. Make({}) takes every default, and designated
// initializers change single fields.
struct Evidence {
  std::string tee = "snp";
  GuestIdentity guest{kAllowed, false};
  const SimKeys* signer = nullptr;  // default: the trusted simulator
  // This is the nonce that the signed report binds; the nonce sent along in the runtime data stays
  // kNonce.
  std::string nonce = std::string(kNonce);
};

// Evidence as the agent sends it, from a simulator's report.
attest::Evidence Make(const Evidence& wanted) {
  // The claimed report data is always made from kNonce, while `bound` goes into the signed report.
  // With nonce "other" the claim still fits the runtime data but not the report, which gives
  // report_data_mismatch.
  Fixture& f = Shared();
  const SimKeys& keys = wanted.signer ? *wanted.signer : f.keys;
  attest::Evidence evidence;
  evidence.tee_type = wanted.tee;
  evidence.report_data = attest::ReportData(kNonce, f.agent_key);
  std::string bound = attest::ReportData(wanted.nonce, f.agent_key);
  evidence.runtime_data.ephemeral_pub_key = f.agent_key;
  evidence.runtime_data.nonce = std::string(kNonce);
  // An SNP report needs its certificates beside it in cert_chain. A TDX quote carries its PCK
  // chain inside, so cert_chain stays empty. Any type other than "snp" gets a quote.
  if (wanted.tee == "snp") {
    evidence.report = Must(MakeSnpReport(keys, wanted.guest, bound, 0));
    evidence.cert_chain = {MakeSnpCertTable(keys)};
  } else {
    evidence.report = Must(MakeTdxQuote(keys, wanted.guest, bound));
  }
  return evidence;
}

// XOR with 1 changes the byte whatever its value, so a flip is never without effect. The offset
// must lie within the string.
void Flip(std::string& bytes, size_t offset) { bytes[offset] = static_cast<char>(bytes[offset] ^ 1); }

// SNP evidence whose certificate table holds `entries` instead.
attest::Evidence WithTable(std::vector<hw::CertTableEntry> entries) {
  // The report stays the trusted one, so the table alone decides the outcome.
  auto e = Make({});
  e.cert_chain = {hw::EncodeCertTable(entries)};
  return e;
}
const SimKeys& Keys() { return Shared().keys; }
const SimKeys& Foreign() { return Shared().foreign; }

// TDX evidence whose PCK chain is `chain` instead (nothing else changes;
// the quote's signatures do not cover the chain).
attest::Evidence WithChain(std::string chain) {
  auto e = Make({.tee = "tdx"});
  // Decoding and encoding again recomputes the length fields for the new chain. Splicing the bytes
  // in directly would be refused for a wrong length before the chain was looked at.
  hw::TdxQuote quote = Must(hw::DecodeTdxQuote(e.report));
  quote.pck_chain_pem = std::move(chain);
  e.report = hw::EncodeTdxQuote(quote);
  return e;
}
// The simulator's PCK chain, one PEM certificate per element.
std::vector<std::string> PckChain(const SimKeys& keys) {
  // The order is that of the chain: [0] is the PCK certificate, [1] the platform CA and [2] the
  // root.
  std::vector<std::string> pems;
  for (const std::string& der : Must(hw::DecodeCertificateChainPem(keys.pck_chain_pem))) {
    pems.push_back(hw::CertificatePem(der));
  }
  return pems;
}

struct Case {
  std::string name;
  // Called in the test body, so the shared keys are not created while the cases are being listed.
  std::function<attest::Evidence()> evidence;
  int status;
  // Left empty for accepted evidence, where the reason is not checked.
  std::string reason;
  bool allow_debug = false;
  std::string message = "";  // what the refusal's message holds
  bool tcb_info = false;     // judge the TDX TCB by the simulator's TCB info
};

// The TDX TCB info of the simulator's collateral, as the service reads it.
devservice::hardware::TdxTcbInfo SimulatorTcbInfo() {
  // TCB info carries an issue date and a next update date, so it is made for the current time; a
  // fixed date would eventually leave that window.
  devservice::Collateral collateral = Must(devservice::Collateral::Parse(
      Must(MakeCollateralManifest(Keys(), base::Time::FromUnix(std::time(nullptr))))));
  std::vector<devservice::Collateral::SignedDocument> documents = collateral.TdxTcbInfos();
  // This does not stop the function on a mismatch, but at(0) throws on an empty list and does not
  // read past its end.
  EXPECT_EQ(documents.size(), 1u);
  // Parsing is given the issuer chain and the trusted root along with the document, the same root
  // the service is configured with.
  return Must(devservice::hardware::ParseTdxTcbInfo(documents.at(0).body, documents.at(0).issuer_chain_pem,
                                        hw::CertificatePem(Keys().tdx_root_der)));
}

class HardwareEvidenceTest : public ::testing::TestWithParam<Case> {};

// Each case passes through the whole service: evidence is built, written as JSON, posted to a
// registered release and judged. Status, reason and message are then compared as far as the case
// gives them.
TEST_P(HardwareEvidenceTest, ReleaseAnswer) {
  const Case& c = GetParam();
  devservice::AttestServiceSettings settings;
  const SimKeys& keys = Shared().keys;
  // The trusted roots are the simulator's ARK and TDX root, both in PEM, and the allow list holds
  // measurements in hex.
  settings.hardware = devservice::HardwareSettings{
      {hw::CertificatePem(keys.ark_der), hw::CertificatePem(keys.tdx_root_der)}, {base::HexEncode(kAllowed)},
      c.allow_debug};
  // Without TCB info a TDX quote is held to the configured minimum, as in TdxStaleTeeTcbSvn; with
  // it, to the listed levels, as in TdxAtAnOutOfDateLevel. This must precede Create, which takes
  // the settings over.
  if (c.tcb_info) settings.hardware->policy.tdx_tcb_info = {SimulatorTcbInfo()};
  auto service = Must(devservice::AttestService::Create(std::move(settings)));
  // The path below names this release, and its nonce is the one that the evidence is expected to
  // carry.
  service->RegisterRelease(devservice::Release{"rel", std::string(kNonce), {}, ""});

  attest::AttestRequest request{c.evidence()};
  devservice::Reply reply = service->Handle(
      base::Context(base::Env::Default()),
      devservice::Request{"POST", "/v1/releases/rel/attest", {}, base::DumpJson(attest::ToJson(request))});
  EXPECT_EQ(reply.status, c.status) << reply.body;
  if (!c.reason.empty()) {
    EXPECT_EQ(Must(base::ParseJson(reply.body)).value("reason", ""), c.reason) << reply.body;
  }
  if (!c.message.empty()) {
    // The message is looked for in the raw JSON text, so a case's text must not contain characters
    // that JSON escapes.
    EXPECT_THAT(reply.body, ::testing::HasSubstr(c.message));
  }
}

// Status 400 means the evidence itself does not hold up, and 403 that it is genuine but its
// measurement or debug mode is not allowed. Cases with a message also pin down which check
// refused, where several would give bad_report.
INSTANTIATE_TEST_SUITE_P(
    Tampering, HardwareEvidenceTest,
    ::testing::Values(
        Case{"SnpAccepted", [] { return Make({}); }, 200, ""},
        Case{"TdxAccepted", [] { return Make({.tee = "tdx"}); }, 200, ""},
        Case{"SnpSignatureFlipped",
             [] {
               auto e = Make({});
               Flip(e.report, hw::kSNPSignatureOffset + 3);
               return e;
             },
             400, "bad_report"},
        Case{"SnpMeasurementEditedAfterSigning",
             [] {
               auto e = Make({});
               // The edited measurement is not on the allow list either, which would give 403. The
               // expected 400 shows that the signature is judged first.
               Flip(e.report, hw::kSNPMeasurementOffset);
               return e;
             },
             400, "bad_report"},
        Case{"SnpDebugBitSetAfterSigning",
             [] {
               auto e = Make({});
               // DEBUG is bit 19 of the little-endian policy: byte 2, bit 3, since 2 * 8 + 3 = 19,
               // hence 0x08. The result is bad_report and not debug_not_allowed, because the edit
               // breaks the signature.
               e.report[hw::kSNPPolicyOffset + 2] |= 0x08;
               return e;
             },
             400, "bad_report"},
        Case{"SnpReportDataEditedAfterSigning",
             [] {
               auto e = Make({});
               Flip(e.report, hw::kSNPReportDataOffset);
               return e;
             },
             400, "bad_report", false, "snp: report signature does not verify with the VCEK"},
        Case{"SnpFromAnotherRoot", [] { return Make({.signer = &Shared().foreign}); }, 400, "bad_report"},
        Case{"SnpForeignVcekInTrustedTable",
             [] {
               auto e = Make({.signer = &Shared().foreign});
               // The table is complete and leads to the trusted ARK, but its VCEK did not sign
               // this report.
               e.cert_chain = {MakeSnpCertTable(Shared().keys)};
               return e;
             },
             400, "bad_report"},
        Case{"SnpWithoutCertificateTable",
             [] {
               auto e = Make({});
               e.cert_chain.clear();
               return e;
             },
             400, "bad_report"},
        Case{"SnpShortReport",
             [] {
               auto e = Make({});
               e.report.pop_back();
               return e;
             },
             400, "bad_report"},
        Case{"SnpMeasurementNotAllowed", [] { return Make({.guest = {std::string(48, 'b'), false}}); }, 403,
             "measurement_not_allowed"},
        Case{"SnpDebugGuest", [] { return Make({.guest = {kAllowed, true}}); }, 403, "debug_not_allowed", false,
             "policy DEBUG (bit 19) is set"},
        Case{"SnpDebugGuestAllowed", [] { return Make({.guest = {kAllowed, true}}); }, 200, "", true},
        Case{"SnpReportOverOtherData", [] { return Make({.nonce = "other"}); }, 400, "report_data_mismatch"},
        Case{"SnpReportDataNotBound",
             [] {
               auto e = Make({});
               // The claimed report data still comes from kNonce, so it no longer matches the
               // runtime data. This is the opposite break to SnpReportOverOtherData, where the
               // signed report is the odd one out.
               e.runtime_data.nonce = "other";
               return e;
             },
             400, "report_data_unbound"},
        Case{"TdxSignatureFlipped",
             [] {
               auto e = Make({.tee = "tdx"});
               Flip(e.report, hw::kTDXSignatureDataOffset + 5);
               return e;
             },
             400, "bad_report"},
        Case{"TdxMrtdEditedAfterSigning",
             [] {
               auto e = Make({.tee = "tdx"});
               Flip(e.report, hw::kTDXMRTDOffset);
               return e;
             },
             400, "bad_report"},
        Case{"TdxReportDataEditedAfterSigning",
             [] {
               auto e = Make({.tee = "tdx"});
               Flip(e.report, hw::kTDXReportDataOffset);
               return e;
             },
             400, "bad_report", false, "tdx: quote signature does not verify with the attestation key"},
        Case{"TdxAttestationKeySwapped",
             [] {
               auto e = Make({.tee = "tdx"});
               auto other = Make({.tee = "tdx", .signer = &Shared().foreign});
               // Signature and attestation key, 64 bytes each, are moved together, so they still
               // belong to each other. The QE report stays and holds the hash of the old key, so
               // it does not vouch for the new one.
               e.report.replace(hw::kTDXSignatureDataOffset, 128, other.report.substr(hw::kTDXSignatureDataOffset, 128));
               return e;
             },
             400, "bad_report"},
        Case{"TdxFromAnotherRoot", [] { return Make({.tee = "tdx", .signer = &Shared().foreign}); }, 400,
             "bad_report"},
        Case{"TdxMrtdNotAllowed", [] { return Make({.tee = "tdx", .guest = {std::string(48, 'b'), false}}); }, 403,
             "measurement_not_allowed"},
        Case{"TdxDebugGuest", [] { return Make({.tee = "tdx", .guest = {kAllowed, true}}); }, 403,
             "debug_not_allowed", false, "td_attributes DEBUG (bit 0) is set"},
        // The platform, judged as a verifier of real hardware does.
        Case{"SnpStaleTcb", [] { return Make({.signer = &Shared().stale}); }, 400, "bad_report", false,
             "snp: current_tcb (bootloader=7 tee=0 snp=13 microcode=72) is below the minimum"},
        Case{"SnpReportedTcbNotTheVceks",
             [] {
               // The stale report verifies with the trusted table because both use the same keys;
               // only the TCB in the VCEK differs. That difference is reported ahead of the
               // minimum, which this report also misses.
               auto e = Make({.signer = &Shared().stale});
               e.cert_chain = {MakeSnpCertTable(Keys())};
               return e;
             },
             400, "bad_report", false, "snp: reported_tcb (bootloader=7 tee=0 snp=13 microcode=72) differs"},
        Case{"SnpChipIdNotTheVcekHwid",
             [] {
               // The VCEK's key matches, so the signature holds, and the chip_id of 64 'c' bytes
               // is what disagrees with the certificate.
               auto e = Make({.signer = &Shared().other_platform});
               e.cert_chain = {MakeSnpCertTable(Keys())};
               return e;
             },
             400, "bad_report", false, "snp: chip_id differs from the VCEK's hwID extension"},
        Case{"TdxStaleTeeTcbSvn", [] { return Make({.tee = "tdx", .signer = &Shared().stale}); }, 400, "bad_report",
             false, "tdx: tee_tcb_svn 02010200000000000000000000000000 is below the minimum"},
        Case{"TdxAcceptedAtAnUpToDateLevel", [] { return Make({.tee = "tdx"}); }, 200, "", false, "", true},
        Case{"TdxAtAnOutOfDateLevel", [] { return Make({.tee = "tdx", .signer = &Shared().stale}); }, 400,
             "bad_report", false,
             "tdx: TCB (cpu_svn 0b0b0303ffff01000000000000000000, pce_svn 13, tee_tcb_svn "
             "02010200000000000000000000000000) is OutOfDate in the TCB info",
             true},
        Case{"TdxBelowEveryLevel", [] { return Make({.tee = "tdx", .signer = &Shared().older}); }, 400,
             "bad_report", false, "reaches no level of the TCB info", true},
        Case{"TdxWithoutSeptVeDisable", [] { return Make({.tee = "tdx", .signer = &Shared().other_platform}); }, 400,
             "bad_report", false, "tdx: td_attributes SEPT_VE_DISABLE (bit 28) is not set"},
        Case{"TdxPceSvnNotThePcks",
             [] {
               // The quote states pce_svn 12, but its chain is replaced by the one issued for 13.
               // Its attributes lack SEPT_VE_DISABLE too, so the expected message also shows that
               // the certificate comparison comes first.
               auto e = Make({.tee = "tdx", .signer = &Shared().other_platform});
               hw::TdxQuote quote = Must(hw::DecodeTdxQuote(e.report));
               quote.pck_chain_pem = Keys().pck_chain_pem;
               e.report = hw::EncodeTdxQuote(quote);
               return e;
             },
             400, "bad_report", false, "tdx: pce_svn 12 differs from the PCK certificate's PCESVN 13"},
        Case{"TdxReportOverOtherData", [] { return Make({.tee = "tdx", .nonce = "other"}); }, 400,
             "report_data_mismatch"},
        // The certificate table holds exactly the VCEK, ASK and trusted ARK,
        // and nothing else.
        Case{"SnpTableWithForeignArk",
             [] {
               // The VCEK and ASK are good, so only the root is wrong: a table cannot bring its
               // own ARK.
               return WithTable({{hw::kVCEKGUID, Keys().vcek_der},
                                 {hw::kASKGUID, Keys().ask_der},
                                 {hw::kARKGUID, Foreign().ark_der}});
             },
             400, "bad_report"},
        Case{"SnpTableWithoutArk",
             [] { return WithTable({{hw::kVCEKGUID, Keys().vcek_der}, {hw::kASKGUID, Keys().ask_der}}); }, 400,
             "bad_report"},
        Case{"SnpTableWithAnUnknownCertificate",
             [] {
               hw::GUID other = hw::kARKGUID;
               // One bit off the ARK's GUID gives an entry of unknown kind. The three needed
               // certificates are all there and good, and the extra one is still refused.
               other[0] ^= 1;
               return WithTable({{hw::kVCEKGUID, Keys().vcek_der},
                                 {hw::kASKGUID, Keys().ask_der},
                                 {hw::kARKGUID, Keys().ark_der},
                                 {other, Foreign().ark_der}});
             },
             400, "bad_report"},
        Case{"SnpTableNamingTheAskTwice",
             [] {
               // The repeated entry holds the very same certificate, so it is refused for the
               // repetition and not for its content.
               return WithTable({{hw::kVCEKGUID, Keys().vcek_der},
                                 {hw::kASKGUID, Keys().ask_der},
                                 {hw::kARKGUID, Keys().ark_der},
                                 {hw::kASKGUID, Keys().ask_der}});
             },
             400, "bad_report"},
        Case{"SnpTableWithBytesAppended",
             [] {
               auto e = Make({});
               e.cert_chain.front() += '\0';
               return e;
             },
             400, "bad_report"},
        Case{"SnpTableInOtherOrderAccepted",
             [] {
               // Certificates are found by GUID, so their order in the table is free.
               return WithTable({{hw::kARKGUID, Keys().ark_der},
                                 {hw::kVCEKGUID, Keys().vcek_der},
                                 {hw::kASKGUID, Keys().ask_der}});
             },
             200, ""},
        Case{"SnpReservedBytesAfterSignature",
             [] {
               auto e = Make({});
               // The signature does not cover this byte, so the check that reserved bytes are zero
               // is what refuses it.
               e.report.back() = 1;
               return e;
             },
             400, "bad_report"},
        // The PCK chain is exactly PCK -> platform CA -> the trusted root, in
        // canonical PEM.
        Case{"TdxChainWithForeignRoot",
             [] {
               auto chain = PckChain(Keys());
               // The first two certificates are the trusted ones, and only the root at the end is
               // exchanged.
               return WithChain(chain[0] + chain[1] + PckChain(Foreign())[2]);
             },
             400, "bad_report"},
        Case{"TdxChainWithoutRoot",
             [] {
               auto chain = PckChain(Keys());
               return WithChain(chain[0] + chain[1]);
             },
             400, "bad_report"},
        Case{"TdxChainWithAnUnusedCertificate",
             [] {
               auto chain = PckChain(Keys());
               // A foreign CA is slipped in between the trusted CA and root. Skipping it would
               // leave a good chain, but the chain has to be exact.
               return WithChain(chain[0] + chain[1] + PckChain(Foreign())[1] + chain[2]);
             },
             400, "bad_report"},
        Case{"TdxChainWithTextAfterIt", [] { return WithChain(Keys().pck_chain_pem + "\n"); }, 400, "bad_report"},
        Case{"TdxLeafEndLineCorrupted",
             [] {
               std::string chain = Keys().pck_chain_pem;
               // The first END line belongs to the leaf. Offset 5 is the letter after the five
               // dashes, so the line becomes "-----XND CERTIFICATE-----" while the certificate's
               // data stays whole.
               chain[chain.find("-----END CERTIFICATE-----") + 5] = 'X';
               return WithChain(chain);
             },
             400, "bad_report"},
        Case{"TdxQEReportFromAnotherPCK",
             [] {
               auto e = Make({.tee = "tdx"});
               hw::TdxQuote quote = Must(hw::DecodeTdxQuote(e.report));
               hw::TdxQuote foreign = Must(hw::DecodeTdxQuote(Make({.tee = "tdx", .signer = &Foreign()}).report));
               // Only the QE report's signature is exchanged: it was made with the foreign PCK
               // key, while the chain still names the trusted one.
               quote.qe_report_signature = foreign.qe_report_signature;
               e.report = hw::EncodeTdxQuote(quote);
               return e;
             },
             400, "bad_report"},
        Case{"TdxQEAuthenticationDataChanged",
             [] {
               auto e = Make({.tee = "tdx"});
               hw::TdxQuote quote = Must(hw::DecodeTdxQuote(e.report));
               // The QE report data is a hash over the attestation key and this data, so one more
               // byte breaks the binding although the quote is encoded with correct lengths.
               quote.qe_auth_data += "x";
               e.report = hw::EncodeTdxQuote(quote);
               return e;
             },
             400, "bad_report"},
        Case{"SampleRefusedWithoutSampleKey",
             [] {
               auto e = Make({});
               e.tee_type = "sample";
               return e;
             },
             400, "unsupported_tee"}),
    [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

// No byte of the certificates goes unjudged: flipping one bit in the
// SEV-SNP certificate table, in the report's reserved bytes after the
// signature, or in the TDX quote's PCK chain makes the evidence fail. Every
// byte is flipped where a change is checked without a signature (table
// entries, the ARK, PEM lines and line ends, the TDX root, the reserved
// bytes); inside the signed certificates every 13th byte, which keeps the
// test short.
TEST(HardwareEvidenceBytesTest, EveryFlippedByteOfTheCertificatesIsRefused) {
  const SimKeys& keys = Keys();
  const std::string ark = hw::CertificatePem(keys.ark_der), tdx_root = hw::CertificatePem(keys.tdx_root_der);
  const GuestIdentity guest{kAllowed, false};
  const std::string report = Must(MakeSnpReport(keys, guest, std::string(64, 'd'), 0));
  const std::string table = MakeSnpCertTable(keys);
  const std::string quote = Must(MakeTdxQuote(keys, guest, std::string(64, 'd')));
  // The unchanged inputs have to pass first; otherwise every flip would be refused for some other
  // cause and the test would prove nothing.
  ASSERT_TRUE(devservice::hardware::VerifySnp(report, table, ark).ok());
  ASSERT_TRUE(devservice::hardware::VerifyTdx(quote, tdx_root).ok());

  // Positions that slip through are collected and not reported one by one, so a failure lists all
  // of them at once.
  std::vector<std::string> accepted;
  auto flips = [&](const std::string& name, const std::string& bytes, size_t from, auto every_byte, auto verify) {
    for (size_t at = from; at < bytes.size(); ++at) {
      // A position is tried if `every_byte` asks for it or if it is a multiple of 13, counted from
      // the start of `bytes` and not from `from`.
      if (!every_byte(at) && at % 13 != 0) continue;
      // Each flip starts from the good bytes, so exactly one bit is wrong at a time.
      std::string changed = bytes;
      Flip(changed, at);
      if (verify(changed).ok()) accepted.push_back(name + " byte " + std::to_string(at));
    }
  };
  const size_t ark_at = table.size() - keys.ark_der.size();  // the ARK comes last
  // The first 4 entries are the VCEK, ASK and ARK entries and the end entry, 4 * 24 = 96 bytes.
  // The certificates follow, and from ark_at on every byte is tried again.
  flips("certificate table", table, 0,
        [&](size_t at) { return at < 4 * hw::kCertTableEntrySize || at >= ark_at; },
        [&](const std::string& t) { return devservice::hardware::VerifySnp(report, t, ark); });
  // The reserved bytes begin after the signature's two components and run to the end of the
  // report.
  flips("report", report, hw::kSNPSignatureOffset + 2 * hw::kSNPSignatureComponentSize, [](size_t) { return true; },
        [&](const std::string& r) { return devservice::hardware::VerifySnp(r, table, ark); });
  // The chain is the last part of the quote and the root the last part of the chain, so the root's
  // start is counted back from the end.
  const size_t chain_at = quote.find("-----BEGIN CERTIFICATE-----"), root_at = quote.size() - tdx_root.size();
  flips("quote", quote, chain_at,
        [&](size_t at) {
          // This finds the start of the line that holds `at`, one past the previous line feed. For
          // the chain's first line the search runs into the binary part before it, where it may
          // find a stray line feed or nothing; max() then puts the start back at chain_at.
          size_t line = std::max(chain_at, quote.rfind('\n', at - 1) + 1);  // npos + 1 is 0
          // Tried in full are the root, the line feeds and the lines starting with '-', which are
          // the BEGIN and END lines. The base64 lines of the other two certificates are sampled.
          return at >= root_at || quote[at] == '\n' || quote[line] == '-';
        },
        [&](const std::string& q) { return devservice::hardware::VerifyTdx(q, tdx_root); });
  EXPECT_THAT(accepted, ::testing::IsEmpty());
}

}  // namespace
}  // namespace tavrik::tsmsim
