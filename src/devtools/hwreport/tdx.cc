// SPDX-License-Identifier: Apache-2.0
#include "hwreport/tdx.h"

#include <algorithm>

#include "crypto/ossl.h"
#include "hwreport/bytes.h"

namespace tavrik::hwreport {
namespace {

using base::Error;
using base::Result;

// Converts TDX version 4 quotes between wire bytes and structs, and does the same for the header
// and body fields and for the QE report inside. Decoding has two stages: DecodeTdxQuote checks the
// lengths and splits the bytes into owned strings, then DecodeTdxQuoteFields and DecodeQeReport
// read fixed offsets of those strings without size checks of their own. Encoding runs the other
// way: EncodeTdxHeaderAndBody and EncodeQeReport build parts of a TdxQuote, and EncodeTdxQuote
// joins them. Signatures are carried as plain bytes; none is made or verified here.
constexpr size_t kReportDataSize = 64;
constexpr size_t kSignatureSize = 64;
constexpr size_t kKeySize = 64;

// Reads the fields of a byte string in order; each read fails once the
// bytes run out.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  // A failed read changes neither `out` nor the position. The view points into the reader's input,
  // not into a copy.
  bool Take(size_t size, std::string_view& out) {
    if (rest_.size() < size) return false;
    out = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
  }
  // The width of T decides how much is consumed: for a uint16_t the bytes 06 00 yield 6.
  template <typename T>
  bool TakeLe(T& out) {
    std::string_view bytes;
    if (!Take(sizeof(T), bytes)) return false;
    out = LoadLe<T>(bytes, 0);
    return true;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// The argument's type sets the field's width on the wire, so size_t lengths must be cast first;
// uncast they would take eight bytes on a 64-bit platform.
template <typename T>
std::string LE(T value) {
  std::string bytes(sizeof(T), '\0');
  StoreLe(bytes, 0, value);
  return bytes;
}

// The data of certification data whose type must be `type` and whose size
// must be exactly the rest of `reader`.
Result<std::string_view> CertificationData(Reader& reader, uint16_t type, std::string_view what) {
  uint16_t found_type = 0;
  uint32_t size = 0;
  if (!reader.TakeLe(found_type) || !reader.TakeLe(size)) return Error::New(std::string(what) + " too short");
  if (found_type != type) {
    return Error::New(std::string(what) + " type is " + std::to_string(found_type) + ", not " + std::to_string(type));
  }
  // Equality rather than "enough bytes", so nothing may trail the data: a size of 10 with 12 bytes
  // left is an error.
  if (size != reader.rest().size()) return Error::New(std::string(what) + " length does not match the quote");
  // The check above guarantees that this read succeeds and empties the reader, hence the dropped
  // result.
  std::string_view data;
  (void)reader.Take(size, data);
  return data;
}

}  // namespace

std::string EncodeTdxHeaderAndBody(const TdxQuoteFields& fields) {
  std::string bytes(kTDXSignedSize, '\0');
  // Fixed cuts or pads the value to `size`, so each replacement is as long as what it replaces and
  // later offsets stay put.
  auto put = [&bytes](size_t offset, std::string_view value, size_t size) {
    bytes.replace(offset, size, Fixed(value, size));
  };
  StoreLe16(bytes, 0, kTDXQuoteVersion);
  StoreLe16(bytes, 2, kTDXAttestationKeyECDSAP256);
  StoreLe32(bytes, kTDXTeeTypeOffset, kTDXTeeType);
  StoreLe16(bytes, kTDXQESVNOffset, fields.qe_svn);
  StoreLe16(bytes, kTDXPCESVNOffset, fields.pce_svn);
  std::copy(kTDXVendorId.begin(), kTDXVendorId.end(), bytes.begin() + kTDXVendorIdOffset);
  put(kTDXTEETCBSVNOffset, fields.tee_tcb_svn, 16);
  put(kTDXMRSEAMOffset, fields.mrseam, 48);
  StoreLe64(bytes, kTDXSEAMAttributesOffset, fields.seam_attributes);
  StoreLe64(bytes, kTDXTDAttributesOffset, fields.td_attributes);
  StoreLe64(bytes, kTDXXFAMOffset, fields.xfam);
  put(kTDXMRTDOffset, fields.mrtd, kTDXMRTDSize);
  put(kTDXMRConfigIdOffset, fields.mrconfigid, 48);
  put(kTDXRTMROffset, fields.rtmrs, 4 * 48);
  put(kTDXReportDataOffset, fields.report_data, kReportDataSize);
  return bytes;
}

// REQUIRES: header_and_body has kTDXSignedSize bytes, as DecodeTdxQuote ensures. In a shorter
// string substr would silently cut a field, or throw if the offset lies past the end.
TdxQuoteFields DecodeTdxQuoteFields(const TdxQuote& quote) {
  std::string_view bytes = quote.header_and_body;
  auto get = [bytes](size_t offset, size_t size) { return std::string(bytes.substr(offset, size)); };
  return TdxQuoteFields{
      .qe_svn = LoadLe16(bytes, kTDXQESVNOffset),
      .pce_svn = LoadLe16(bytes, kTDXPCESVNOffset),
      .tee_tcb_svn = get(kTDXTEETCBSVNOffset, 16),
      .mrseam = get(kTDXMRSEAMOffset, 48),
      .seam_attributes = LoadLe64(bytes, kTDXSEAMAttributesOffset),
      .td_attributes = LoadLe64(bytes, kTDXTDAttributesOffset),
      .xfam = LoadLe64(bytes, kTDXXFAMOffset),
      .mrtd = get(kTDXMRTDOffset, kTDXMRTDSize),
      .mrconfigid = get(kTDXMRConfigIdOffset, 48),
      .rtmrs = get(kTDXRTMROffset, 4 * 48),
      .report_data = get(kTDXReportDataOffset, kReportDataSize),
  };
}

std::string EncodeQeReport(const QeReportFields& fields) {
  std::string report(kQEReportSize, '\0');
  auto put = [&report](size_t offset, std::string_view value, size_t size) {
    report.replace(offset, size, Fixed(value, size));
  };
  put(kQEReportCPUSVNOffset, fields.cpu_svn, 16);
  StoreLe32(report, kQEReportMiscSelectOffset, fields.misc_select);
  put(kQEReportAttributesOffset, fields.attributes, 16);
  put(kQEReportMREnclaveOffset, fields.mrenclave, 32);
  put(kQEReportMRSignerOffset, fields.mrsigner, 32);
  StoreLe16(report, kQEReportISVProdIdOffset, fields.isv_prod_id);
  StoreLe16(report, kQEReportISVSVNOffset, fields.isv_svn);
  put(kQEReportDataOffset, fields.report_data, kReportDataSize);
  return report;
}

// Bytes between the known fields are dropped, so decoding and encoding again turns them into
// zeros.
QeReportFields DecodeQeReport(std::string_view report) {
  auto get = [report](size_t offset, size_t size) { return std::string(report.substr(offset, size)); };
  return QeReportFields{
      .cpu_svn = get(kQEReportCPUSVNOffset, 16),
      .misc_select = LoadLe32(report, kQEReportMiscSelectOffset),
      .attributes = get(kQEReportAttributesOffset, 16),
      .mrenclave = get(kQEReportMREnclaveOffset, 32),
      .mrsigner = get(kQEReportMRSignerOffset, 32),
      .isv_prod_id = LoadLe16(report, kQEReportISVProdIdOffset),
      .isv_svn = LoadLe16(report, kQEReportISVSVNOffset),
      .report_data = get(kQEReportDataOffset, kReportDataSize),
  };
}

// The inputs are hashed with no length between them; the key's fixed 64 bytes mark where the
// authentication data starts.
std::string QeReportData(std::string_view attestation_key, std::string_view qe_auth_data) {
  return Fixed(base::Sha256(std::string(attestation_key) + std::string(qe_auth_data)), kReportDataSize);
}

// Built from the inside out, because each length counts everything nested in it. With 32 bytes of
// authentication data and a 1000-byte chain, nested is 1006 bytes, qe_data 1488, certification
// 1494, signature_data 1622 and the quote 2258.
std::string EncodeTdxQuote(const TdxQuote& quote) {
  std::string nested = LE(kTDXCertificationPCKChain) + LE(static_cast<uint32_t>(quote.pck_chain_pem.size())) +
                       quote.pck_chain_pem;
  // The length field is a u16, so qe_auth_data must not exceed 65535 bytes.
  std::string qe_data = quote.qe_report + quote.qe_report_signature +
                        LE(static_cast<uint16_t>(quote.qe_auth_data.size())) + quote.qe_auth_data + nested;
  std::string certification = LE(kTDXCertificationQEReport) + LE(static_cast<uint32_t>(qe_data.size())) + qe_data;
  std::string signature_data = quote.signature + quote.attestation_key + certification;
  return quote.header_and_body + LE(static_cast<uint32_t>(signature_data.size())) + signature_data;
}

Result<TdxQuote> DecodeTdxQuote(std::string_view bytes) {
  Reader reader(bytes);
  std::string_view header_and_body, signature, key, qe_report, qe_signature, auth_data;
  uint32_t signature_data_size = 0;
  uint16_t auth_size = 0;
  // Taking the whole fixed part first keeps the loads at fixed offsets below within bounds.
  if (!reader.Take(kTDXSignedSize, header_and_body) || !reader.TakeLe(signature_data_size)) {
    return Error::New("quote too short");
  }
  if (LoadLe16(header_and_body, 0) != kTDXQuoteVersion) return Error::New("quote version is not 4");
  if (LoadLe16(header_and_body, 2) != kTDXAttestationKeyECDSAP256) {
    return Error::New("attestation key type is not ECDSA P-256");
  }
  if (LoadLe32(header_and_body, kTDXTeeTypeOffset) != kTDXTeeType) return Error::New("tee type is not TDX");
  // Bytes after the signature data are refused too, so a quote in a larger buffer must be trimmed
  // before the call.
  if (signature_data_size != reader.rest().size()) {
    return Error::New("signature data length does not match the quote");
  }
  if (!reader.Take(kSignatureSize, signature) || !reader.Take(kKeySize, key)) return Error::New("quote too short");
  TAVRIK_ASSIGN_OR_RETURN(std::string_view qe_data,
                          CertificationData(reader, kTDXCertificationQEReport, "certification data"));
  // A separate reader confines these reads to the certification data.
  Reader qe(qe_data);
  // The order matters: TakeLe fills auth_size before the last Take uses it. A size of zero is
  // valid and gives empty authentication data.
  if (!qe.Take(kQEReportSize, qe_report) || !qe.Take(kSignatureSize, qe_signature) || !qe.TakeLe(auth_size) ||
      !qe.Take(auth_size, auth_data)) {
    return Error::New("QE report certification data too short");
  }
  TAVRIK_ASSIGN_OR_RETURN(std::string_view chain,
                          CertificationData(qe, kTDXCertificationPCKChain, "QE certification data"));
  // The copies free the result from the lifetime of `bytes`. The initializers are positional and
  // all strings, so reordering TdxQuote's members would swap parts without a compile error.
  return TdxQuote{std::string(header_and_body), std::string(signature), std::string(key), std::string(qe_report),
                  std::string(qe_signature),    std::string(auth_data), std::string(chain)};
}

}  // namespace tavrik::hwreport
