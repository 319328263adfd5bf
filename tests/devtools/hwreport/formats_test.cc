// SPDX-License-Identifier: Apache-2.0
// The hardware report formats: what is encoded decodes to the same parts,
// and a wrong length, type or size anywhere is refused with its reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <functional>
#include <string>

#include "crypto/ossl.h"
#include "hwreport/bytes.h"
#include "hwreport/ecdsa.h"
#include "hwreport/snp.h"
#include "hwreport/tdx.h"
#include "hwreport/vendor_extensions.h"
#include "support/error_matchers.h"

namespace tavrik::hwreport {
namespace {

using testsupport::FailsWith;
using testsupport::Must;

// One way to spoil a good encoding: a test encodes a sample, lets `change` edit its bytes in
// place, and expects the decoder to fail with `error`. The same struct serves the TDX quote, the
// SNP report and the certificate table, so a case says nothing about which format it belongs to.
struct MalformedCase {
  const char* name;
  std::function<void(std::string&)> change;
  const char* error;
  // GoogleTest prints a parameter through this overload when a case fails; without it the output
  // would be a dump of the struct's raw bytes.
  friend void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }
};

// GoogleTest makes the result part of the test's name, so a case name may hold only letters,
// digits and underscores and must be unique within its suite.
std::string CaseName(const ::testing::TestParamInfo<MalformedCase>& param_info) { return param_info.param.name; }

// --- TDX version 4 quote ---------------------------------------------------

// Where the encoded sample quote keeps its length fields and nested types.
constexpr size_t kSignatureDataLength = kTDXSignedSize;           // u32
constexpr size_t kCertificationType = kTDXCertificationOffset;    // u16: 6
constexpr size_t kCertificationLength = kCertificationType + 2;   // u32
constexpr size_t kQEReport = kCertificationLength + 4;            // 384 bytes
// The 64 bytes between the QE report and this length hold the QE report's signature.
constexpr size_t kQEAuthLength = kQEReport + kQEReportSize + 64;  // u16
// The 4 is the size of the "auth" that SampleQuote puts here; with data of another length this
// offset and kNestedLength would point at the wrong bytes. Counted from kQEReport it is 384 + 64 +
// 2 + 4 = 454.
constexpr size_t kNestedType = kQEAuthLength + 2 + 4;             // u16: 5 (after 4 bytes of data)
constexpr size_t kNestedLength = kNestedType + 2;                 // u32

// Each fixed-size part is filled with its own letter, so a decoder that mixes up two parts of
// equal length, such as the signature and the attestation key, fails the comparison.
TdxQuote SampleQuote() {
  TdxQuote quote;
  quote.header_and_body = EncodeTdxHeaderAndBody(
      {.td_attributes = kTDXAttributeDebug, .mrtd = std::string(48, 'm'), .report_data = std::string(64, 'r')});
  quote.signature = std::string(64, 's');
  quote.attestation_key = std::string(64, 'k');
  quote.qe_auth_data = "auth";
  // This has to follow the two assignments above, because the report data is a hash over the key
  // and the authentication data. Changing either later leaves a QE report that no longer binds
  // them.
  quote.qe_report = EncodeQeReport({.report_data = QeReportData(quote.attestation_key, quote.qe_auth_data)});
  quote.qe_report_signature = std::string(64, 'q');
  quote.pck_chain_pem = "the PCK chain";  // its PEM is judged elsewhere
  return quote;
}

// `quote` cut to `size` bytes, its two outer lengths made to match again.
std::string CutConsistently(std::string quote, size_t size) {
  // `size` is expected to be at most the quote's length; a larger one would pad the quote with
  // zero bytes instead of cutting it.
  quote.resize(size);
  // The outer length is rewritten only if all 4 of its bytes survive the cut. It counts what
  // follows the field, so a cut to kSignatureDataLength + 4 + 100 stores 100.
  if (size >= kSignatureDataLength + 4) {
    StoreLe32(quote, kSignatureDataLength, static_cast<uint32_t>(size - kSignatureDataLength - 4));
  }
  // The certification length ends where the QE report begins, so at this size the field is still
  // whole. With both lengths matching, the decoder gets past its length comparisons and reaches
  // the part that is really cut short.
  if (size >= kQEReport) StoreLe32(quote, kCertificationLength, static_cast<uint32_t>(size - kQEReport));
  return quote;
}

TEST(TdxQuoteFormat, EncodedQuoteDecodesToItsParts) {
  TdxQuote quote = SampleQuote();
  TdxQuote decoded = Must(DecodeTdxQuote(EncodeTdxQuote(quote)));
  EXPECT_EQ(decoded.header_and_body, quote.header_and_body);
  EXPECT_EQ(decoded.signature, quote.signature);
  EXPECT_EQ(decoded.attestation_key, quote.attestation_key);
  EXPECT_EQ(decoded.qe_report, quote.qe_report);
  EXPECT_EQ(decoded.qe_report_signature, quote.qe_report_signature);
  EXPECT_EQ(decoded.qe_auth_data, quote.qe_auth_data);
  EXPECT_EQ(decoded.pck_chain_pem, quote.pck_chain_pem);

  // DecodeTdxQuote leaves the header and body as one string, and their fields are read in this
  // second step. Feeding it the decoded quote, not the original, covers both steps in a row.
  TdxQuoteFields fields = DecodeTdxQuoteFields(decoded);
  EXPECT_EQ(fields.td_attributes, kTDXAttributeDebug);
  EXPECT_EQ(fields.mrtd, std::string(48, 'm'));
  EXPECT_EQ(fields.report_data, std::string(64, 'r'));
  // The QE report data binds the key and the authentication data.
  EXPECT_EQ(decoded.qe_report.substr(kQEReportDataOffset, 64),
            base::Sha256(quote.attestation_key + quote.qe_auth_data) + std::string(32, '\0'));
}

// Both variable-length parts may be empty. Without authentication data the nested header directly
// follows the authentication length, so kNestedType does not apply to this quote.
TEST(TdxQuoteFormat, EmptyAuthenticationDataAndChainDecode) {
  TdxQuote quote = SampleQuote();
  quote.qe_auth_data.clear();
  quote.pck_chain_pem.clear();
  TdxQuote decoded = Must(DecodeTdxQuote(EncodeTdxQuote(quote)));
  EXPECT_EQ(decoded.qe_auth_data, "");
  EXPECT_EQ(decoded.pck_chain_pem, "");
}

class MalformedTdxQuoteTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedTdxQuoteTest, IsRefused) {
  // The sample is encoded anew for each case, so one case's change cannot leak into the next.
  std::string quote = EncodeTdxQuote(SampleQuote());
  GetParam().change(quote);
  EXPECT_THAT(DecodeTdxQuote(quote), FailsWith(GetParam().error));
}

// Each case leaves what the decoder checks earlier intact, so the expected error belongs to the
// part that was changed. A cut at kQEReport + 100 sets the certification length to 100, which
// matches, but 100 bytes cannot hold the 384-byte QE report. A cut at kNestedType keeps the
// authentication data whole, 454 bytes from kQEReport, and leaves no byte of the nested header.
INSTANTIATE_TEST_SUITE_P(
    Fields, MalformedTdxQuoteTest,
    ::testing::Values(
        MalformedCase{"empty", [](std::string& bytes) { bytes.clear(); }, "quote too short"},
        MalformedCase{"header_and_body_only", [](std::string& bytes) { bytes.resize(kTDXSignedSize); },
                      "quote too short"},
        MalformedCase{"version_3", [](std::string& bytes) { StoreLe16(bytes, 0, 3); }, "quote version is not 4"},
        MalformedCase{"key_type_3", [](std::string& bytes) { StoreLe16(bytes, 2, 3); },
                      "attestation key type is not ECDSA P-256"},
        MalformedCase{"tee_type_sgx", [](std::string& bytes) { StoreLe32(bytes, kTDXTeeTypeOffset, 0); },
                      "tee type is not TDX"},
        MalformedCase{"signature_data_length_short",
                      [](std::string& bytes) {
                        // The field is made one too small while the data stays as it is. The next
                        // case keeps the field and adds a byte, with the same error: the decoder
                        // wants equality, not merely enough bytes.
                        StoreLe32(bytes, kSignatureDataLength, LoadLe32(bytes, kSignatureDataLength) - 1);
                      },
                      "signature data length does not match the quote"},
        MalformedCase{"byte_after_the_end", [](std::string& bytes) { bytes += '\0'; },
                      "signature data length does not match the quote"},
        MalformedCase{"attestation_key_cut",
                      [](std::string& bytes) { bytes = CutConsistently(bytes, kSignatureDataLength + 4 + 100); },
                      "quote too short"},
        MalformedCase{"certification_header_cut",
                      [](std::string& bytes) { bytes = CutConsistently(bytes, kCertificationType + 3); },
                      "certification data too short"},
        // The PCK chain at the top, without the QE report around it.
        MalformedCase{"top_level_type_5", [](std::string& bytes) { StoreLe16(bytes, kCertificationType, 5); },
                      "certification data type is 5, not 6"},
        MalformedCase{"certification_length_long",
                      [](std::string& bytes) {
                        // Only the inner length claims one byte too many; the outer one still
                        // matches, so the decoder gets as far as the certification data.
                        StoreLe32(bytes, kCertificationLength, LoadLe32(bytes, kCertificationLength) + 1);
                      },
                      "certification data length does not match the quote"},
        MalformedCase{"qe_report_cut", [](std::string& bytes) { bytes = CutConsistently(bytes, kQEReport + 100); },
                      "QE report certification data too short"},
        MalformedCase{"qe_auth_length_past_the_end",
                      [](std::string& bytes) { StoreLe16(bytes, kQEAuthLength, 0xffff); },
                      "QE report certification data too short"},
        MalformedCase{"nested_header_missing", [](std::string& bytes) { bytes = CutConsistently(bytes, kNestedType); },
                      "QE certification data too short"},
        MalformedCase{"nested_type_6", [](std::string& bytes) { StoreLe16(bytes, kNestedType, 6); },
                      "QE certification data type is 6, not 5"},
        MalformedCase{"nested_length_short",
                      [](std::string& bytes) { StoreLe32(bytes, kNestedLength, LoadLe32(bytes, kNestedLength) - 1); },
                      "QE certification data length does not match the quote"}),
    CaseName);

// --- SEV-SNP report ----------------------------------------------------------

const SnpReportFields kSNPFields{.guest_svn = 3,
                                 .policy = kSNPPolicyDebug | 0x30000,
                                 .family_id = std::string(16, 'f'),
                                 .image_id = std::string(16, 'i'),
                                 .vmpl = 2,
                                 .current_tcb = {10, 1, 23, 84},
                                 .platform_info = 3,
                                 .report_data = std::string(64, 'r'),
                                 .measurement = std::string(48, 'm'),
                                 .host_data = std::string(32, 'h'),
                                 .reported_tcb = {9, 0, 22, 80},
                                 .cpuid_family = 0x19,
                                 .cpuid_model = 0x11,
                                 .cpuid_stepping = 1,
                                 .chip_id = std::string(64, 'c'),
                                 .committed_tcb = {8, 0, 21, 79},
                                 .current_version = {1, 55, 40},
                                 .committed_version = {1, 55, 39},
                                 .launch_tcb = {7, 0, 20, 78}};

std::string SampleSnpReport() {
  // The key is generated on the first call and kept for later ones. The malformed cases are
  // refused on their form alone, and the decoder is given no key, so which key signed does not
  // matter to them.
  static const base::PkeyPtr key(EVP_EC_gen("P-384"));
  return Must(EncodeSnpReport(kSNPFields, key.get()));
}

TEST(SnpReportFormat, EncodedReportDecodesToItsFieldsAndVerifies) {
  base::PkeyPtr key(EVP_EC_gen("P-384"));
  // EVP_EC_gen returns null on failure, and the key is needed for both signing and verifying
  // below.
  ASSERT_NE(key, nullptr);
  std::string report = Must(EncodeSnpReport(kSNPFields, key.get()));
  // This stops the test on a wrong size, because later checks read the report at fixed offsets.
  ASSERT_EQ(report.size(), kSNPReportSize);
  DecodedSnpReport decoded = Must(DecodeSnpReport(report));
  EXPECT_EQ(decoded.fields.policy, kSNPFields.policy);
  EXPECT_EQ(decoded.fields.vmpl, 2u);
  EXPECT_EQ(decoded.fields.report_data, kSNPFields.report_data);
  EXPECT_EQ(decoded.fields.measurement, kSNPFields.measurement);
  // kSNPFields names no version, so this 3 is a default and not a value set by the sample.
  EXPECT_EQ(decoded.fields.version, 3u);
  EXPECT_EQ(decoded.fields.guest_svn, 3u);
  EXPECT_EQ(decoded.fields.family_id, kSNPFields.family_id);
  EXPECT_EQ(decoded.fields.image_id, kSNPFields.image_id);
  EXPECT_EQ(decoded.fields.host_data, kSNPFields.host_data);
  EXPECT_EQ(decoded.fields.platform_info, 3u);
  EXPECT_EQ(decoded.fields.chip_id, kSNPFields.chip_id);
  // The four TCBs of the sample differ from one another, so reading one from another's offset
  // fails here. For current_tcb, {10, 1, 23, 84} is 0x0a, 0x01, 0x17 and 0x54; with 0x0a in the
  // lowest byte and 0x54 in the highest, the u64 checked below is 0x541700000000010a.
  EXPECT_EQ(decoded.fields.current_tcb, kSNPFields.current_tcb);
  EXPECT_EQ(decoded.fields.reported_tcb, kSNPFields.reported_tcb);
  EXPECT_EQ(decoded.fields.committed_tcb, kSNPFields.committed_tcb);
  EXPECT_EQ(decoded.fields.launch_tcb, kSNPFields.launch_tcb);
  EXPECT_EQ(decoded.fields.current_version, kSNPFields.current_version);
  EXPECT_EQ(decoded.fields.committed_version, kSNPFields.committed_version);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((std::array<uint8_t, 3>{decoded.fields.cpuid_family, decoded.fields.cpuid_model,
                                    decoded.fields.cpuid_stepping}),
            (std::array<uint8_t, 3>{0x19, 0x11, 1}));
  // The TCB's levels sit in bytes 0, 1, 6 and 7 of its u64.
  EXPECT_EQ(LoadLe64(report, kSNPCurrentTCBOffset), 0x5417'0000'0000'010aull);
  EXPECT_EQ(decoded.signed_bytes, std::string_view(report).substr(0, kSNPSignedSize));
  // Verifying with the decoded signature over the decoded signed bytes shows that both came out of
  // the report as the encoder signed them; comparing fields alone would not cover the signature.
  EXPECT_TRUE(VerifyEcdsa(key.get(), EVP_sha384(), decoded.signed_bytes, decoded.signature));
}

class MalformedSnpReportTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedSnpReportTest, IsRefused) {
  // The report's signature is valid until `change` runs. DecodeSnpReport does not verify it, so
  // the errors below come from the layout checks.
  std::string report = SampleSnpReport();
  GetParam().change(report);
  EXPECT_THAT(DecodeSnpReport(report), FailsWith(GetParam().error));
}

// The size must match exactly, so 1183 and 1185 bytes are both refused. The last byte of a full
// report lies in the reserved area behind the signature, which is why setting back() to 1 triggers
// the zero check.
INSTANTIATE_TEST_SUITE_P(
    Fields, MalformedSnpReportTest,
    ::testing::Values(MalformedCase{"one_byte_short", [](std::string& bytes) { bytes.pop_back(); },
                                    "report must be 1184 bytes, got 1183"},
                      MalformedCase{"one_byte_long", [](std::string& bytes) { bytes += '\0'; },
                                    "report must be 1184 bytes, got 1185"},
                      MalformedCase{"other_algorithm",
                                    [](std::string& bytes) { StoreLe32(bytes, kSNPSignatureAlgoOffset, 2); },
                                    "unsupported signature algorithm"},
                      MalformedCase{"byte_after_the_signature", [](std::string& bytes) { bytes.back() = 1; },
                                    "reserved bytes after the signature are not zero"}),
    CaseName);

// --- SEV-SNP certificate table -----------------------------------------------

// ARK "aaaa" and ASK "bbb": entries at 0 and 24, the end entry at 48, the
// certificates at 72 and 76.
std::string SampleTable() { return EncodeCertTable({{kARKGUID, "aaaa"}, {kASKGUID, "bbb"}}); }

TEST(CertTableFormat, EncodedTableDecodesToItsEntries) {
  std::vector<CertTableEntry> entries = Must(DecodeCertTable(SampleTable()));
  // The size is asserted first because the lines below index both entries.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].guid, kARKGUID);
  EXPECT_EQ(entries[0].der, "aaaa");
  EXPECT_EQ(entries[1].guid, kASKGUID);
  EXPECT_EQ(entries[1].der, "bbb");
  EXPECT_EQ(LoadLe32(SampleTable(), 16), 72u);  // offsets count from the table's start
  // An empty list still encodes to a table with an end entry, and decodes to no entries. Zero
  // bytes of input, by contrast, are refused in the cases below.
  EXPECT_THAT(Must(DecodeCertTable(EncodeCertTable({}))), ::testing::IsEmpty());
}

class MalformedCertTableTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedCertTableTest, IsRefused) {
  std::string table = SampleTable();
  GetParam().change(table);
  EXPECT_THAT(DecodeCertTable(table), FailsWith(GetParam().error));
}

// An entry is 24 bytes: the GUID at 0, the offset at 16 and the length at 20. The sample is 79
// bytes long, so offset 1000 and the range 72 + 100 = 172 both pass its end. Moving the second
// offset from 76 to 72 makes the certificates share bytes 72 to 74; shortening the first to 3
// bytes leaves byte 75 in no certificate.
INSTANTIATE_TEST_SUITE_P(
    Entries, MalformedCertTableTest,
    ::testing::Values(
        MalformedCase{"empty", [](std::string& bytes) { bytes.clear(); }, "certificate table has no end entry"},
        MalformedCase{"entries_to_the_end",  // one entry, its certificate itself
                      [](std::string& bytes) {
                        // One 24-byte entry is kept, and its certificate is set to bytes 0 to 23,
                        // the entry itself. That range is within bounds, so the missing end entry
                        // is what remains to be refused.
                        bytes.resize(kCertTableEntrySize);
                        StoreLe32(bytes, 16, 0);
                        StoreLe32(bytes, 20, kCertTableEntrySize);
                      },
                      "certificate table has no end entry"},
        MalformedCase{"offset_past_the_end", [](std::string& bytes) { StoreLe32(bytes, 16, 1000); },
                      "certificate table entry out of bounds"},
        MalformedCase{"length_past_the_end", [](std::string& bytes) { StoreLe32(bytes, 20, 100); },
                      "certificate table entry out of bounds"},
        MalformedCase{"length_zero", [](std::string& bytes) { StoreLe32(bytes, 20, 0); },
                      "certificate table entry out of bounds"},
        MalformedCase{"guid_twice", [](std::string& bytes) { bytes.replace(24, 16, bytes.substr(0, 16)); },
                      "certificate table names a certificate twice"},
        MalformedCase{"overlap", [](std::string& bytes) { StoreLe32(bytes, 24 + 16, 72); },
                      "certificate table has overlapping or uncovered bytes"},
        MalformedCase{"gap", [](std::string& bytes) { StoreLe32(bytes, 20, 3); },
                      "certificate table has overlapping or uncovered bytes"},
        MalformedCase{"byte_after_the_certificates", [](std::string& bytes) { bytes += 'x'; },
                      "certificate table has bytes after its certificates"}),
    CaseName);

}  // namespace
}  // namespace tavrik::hwreport

namespace tavrik::hwreport {
namespace {

using testsupport::FailsWith;

// --- Vendor certificate extensions -------------------------------------------

base::X509Ptr BareCertificate() {
  // The certificate has no subject, key or signature; the extension functions are tested without
  // any of these.
  base::X509Ptr cert(X509_new());
  // ASSERT_NE cannot be used here, since it returns without a value and this function returns one.
  EXPECT_NE(cert, nullptr);
  return cert;
}

TEST(VendorExtensions, VCEKExtensionsReadBackAsWritten) {
  base::X509Ptr cert = BareCertificate();
  // The four levels and the 64-byte hwid are compared after reading, so the TCB has to come back
  // from the certificate level by level.
  VcekExtensions written{"Genoa", {10, 0, 23, 84}, std::string(64, 'h')};
  ASSERT_TRUE(AddVcekExtensions(cert.get(), written).ok());
  VcekExtensions read = testsupport::Must(ReadVcekExtensions(cert.get()));
  EXPECT_EQ(read.product_name, "Genoa");
  EXPECT_EQ(read.tcb, written.tcb);
  EXPECT_EQ(read.hwid, written.hwid);
  // The temporary certificate lives until the end of the full expression, so the raw pointer is
  // valid throughout the call.
  EXPECT_THAT(ReadVcekExtensions(BareCertificate().get()), FailsWith("VCEK has no product name extension"));
}

TEST(VendorExtensions, SGXExtensionReadsBackAsWritten) {
  base::X509Ptr cert = BareCertificate();
  // The explicit lengths are needed because a plain C string would end at the first zero byte,
  // leaving fmspc empty. The values probe the edges: cpu_svn holds 0xff and 0x80, which a signed
  // reading would turn negative, and 300 does not fit in one byte.
  SgxExtension written{.ppid = std::string(16, 'p'),
                       .cpu_svn = std::string("\x0b\x0b\x03\x03\xff\x80", 6) + std::string(10, '\0'),
                       .pce_svn = 300,
                       .pce_id = std::string(2, '\0'),
                       .fmspc = std::string("\x00\x80\x6f\x05\x00\x00", 6),
                       .sgx_type = 0};
  // The extension is added to the certificate in place, so the read below sees what was written
  // without the certificate being signed or encoded in between.
  ASSERT_TRUE(AddSgxExtension(cert.get(), written).ok());
  SgxExtension read = testsupport::Must(ReadSgxExtension(cert.get()));
  EXPECT_EQ(read.ppid, written.ppid);
  EXPECT_EQ(read.cpu_svn, written.cpu_svn);
  EXPECT_EQ(read.pce_svn, 300);
  EXPECT_EQ(read.pce_id, written.pce_id);
  EXPECT_EQ(read.fmspc, written.fmspc);
  EXPECT_THAT(ReadSgxExtension(BareCertificate().get()), FailsWith("PCK certificate has no SGX extension"));
}

}  // namespace
}  // namespace tavrik::hwreport
