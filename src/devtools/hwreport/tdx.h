// SPDX-License-Identifier: Apache-2.0
// The TDX version 4 quote in its public layout: a 48-byte header and the
// 584-byte TD report body, signed by the attestation key; then the
// signature data: the quote's signature, the attestation key and
// certification data of type 6, which holds the quoting enclave's report
// body (whose report data binds the attestation key), that report's
// signature by the PCK key, the QE authentication data and, nested,
// certification data of type 5: the PCK certificate chain in PEM.
//
//   header and body            632 bytes
//   signature data length      u32
//   quote signature            R then S, 32 bytes each, big-endian
//   attestation key            X then Y, 32 bytes each
//   certification data type    u16 = 6, then u32 size of the rest
//     QE report body           384 bytes (report data at offset 320)
//     QE report signature      64 bytes, by the PCK key
//     QE authentication data   u16 size, then the data
//     certification data type  u16 = 5, then u32 size, then the PEM chain
//
// Thread-safety: free functions without shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/result.h"
#include "hwreport/snp.h"

namespace tavrik::hwreport {

inline constexpr size_t kTDXHeaderSize = 48;
inline constexpr size_t kTDXBodySize = 584;
inline constexpr size_t kTDXSignedSize = kTDXHeaderSize + kTDXBodySize;  // header and TD report body
inline constexpr uint16_t kTDXQuoteVersion = 4;
inline constexpr uint16_t kTDXAttestationKeyECDSAP256 = 2;
inline constexpr uint32_t kTDXTeeType = 0x81;
inline constexpr size_t kTDXTeeTypeOffset = 4;                          // u32, in the header
inline constexpr size_t kTDXVendorIdOffset = 12;                        // 16 bytes, in the header
inline constexpr size_t kTDXQESVNOffset = 8;                            // u16, in the header
inline constexpr size_t kTDXPCESVNOffset = 10;                          // u16, in the header
inline constexpr size_t kTDXTEETCBSVNOffset = kTDXHeaderSize + 0;       // 16 bytes
inline constexpr size_t kTDXMRSEAMOffset = kTDXHeaderSize + 16;         // 48 bytes
inline constexpr size_t kTDXSEAMAttributesOffset = kTDXHeaderSize + 112;  // u64
inline constexpr size_t kTDXTDAttributesOffset = kTDXHeaderSize + 120;  // u64; bit 0: debug
inline constexpr size_t kTDXXFAMOffset = kTDXHeaderSize + 128;          // u64
inline constexpr size_t kTDXMRTDOffset = kTDXHeaderSize + 136;          // 48 bytes
inline constexpr size_t kTDXMRTDSize = 48;
inline constexpr size_t kTDXReportDataOffset = kTDXHeaderSize + 520;  // 64 bytes
inline constexpr size_t kTDXMRConfigIdOffset = kTDXHeaderSize + 184;  // 48 bytes
inline constexpr size_t kTDXRTMROffset = kTDXHeaderSize + 328;        // four of 48 bytes
inline constexpr uint64_t kTDXAttributeDebug = 1;
inline constexpr uint64_t kTDXAttributeSEPTVEDisable = uint64_t{1} << 28;
inline constexpr size_t kTDXSignatureDataOffset = kTDXSignedSize + 4;
inline constexpr size_t kTDXCertificationOffset = kTDXSignatureDataOffset + 64 + 64;
inline constexpr uint16_t kTDXCertificationPCKChain = 5;
inline constexpr uint16_t kTDXCertificationQEReport = 6;
inline constexpr size_t kQEReportSize = 384;
inline constexpr size_t kQEReportCPUSVNOffset = 0;      // 16 bytes
inline constexpr size_t kQEReportMiscSelectOffset = 16;  // u32
inline constexpr size_t kQEReportAttributesOffset = 48;  // 16 bytes
inline constexpr size_t kQEReportMREnclaveOffset = 64;   // 32 bytes
inline constexpr size_t kQEReportMRSignerOffset = 128;   // 32 bytes
inline constexpr size_t kQEReportISVProdIdOffset = 256;  // u16
inline constexpr size_t kQEReportISVSVNOffset = 258;     // u16
inline constexpr size_t kQEReportDataOffset = 320;       // 64 bytes, in the QE report body
inline constexpr GUID kTDXVendorId = {0x93, 0x9a, 0x72, 0x33, 0xf7, 0x9c, 0x4c, 0xa9,
                                      0x94, 0x0a, 0x0d, 0xb3, 0x95, 0x7f, 0x06, 0x07};

// The TD quoting enclave as its identity describes it: the signer's
// MRSIGNER (the vendor's published value), the product id and the
// attributes (INIT and MODE64BIT).
inline constexpr std::string_view kTDQEMRSignerHex =
    "dc9e2a7c6f948f17474e34a7fc43ed030f7c1563f1babddf6340c82e0e54a8c5";
inline constexpr uint16_t kTDQEProductId = 2;
inline constexpr std::string_view kTDQEAttributesHex = "11000000000000000000000000000000";

// What the header and body say about the guest and the platform.
struct TdxQuoteFields {
  uint16_t qe_svn = 0, pce_svn = 0;  // header
  std::string tee_tcb_svn;           // 16 bytes
  std::string mrseam;                // 48 bytes
  uint64_t seam_attributes = 0;
  uint64_t td_attributes = 0;
  uint64_t xfam = 0;
  std::string mrtd;         // 48 bytes
  std::string mrconfigid;   // 48 bytes
  std::string rtmrs;        // 4 x 48 bytes
  std::string report_data;  // 64 bytes
};

// What the quoting enclave's report says about it.
struct QeReportFields {
  std::string cpu_svn;     // 16 bytes
  uint32_t misc_select = 0;
  std::string attributes;  // 16 bytes
  std::string mrenclave;   // 32 bytes
  std::string mrsigner;    // 32 bytes
  uint16_t isv_prod_id = 0, isv_svn = 0;
  std::string report_data;  // 64 bytes
};

// The parts of a quote.
struct TdxQuote {
  std::string header_and_body;      // kTDXSignedSize bytes
  std::string signature;            // 64 bytes: by the attestation key over header_and_body
  std::string attestation_key;      // 64 bytes: X then Y
  std::string qe_report;            // kQEReportSize bytes
  std::string qe_report_signature;  // 64 bytes: by the PCK key over qe_report
  std::string qe_auth_data;
  std::string pck_chain_pem;  // PCK certificate first
};

// A version 4 header (ECDSA P-256 attestation key, TDX tee type, the
// vendor id) and a body with `fields` (byte strings cut or padded to their
// sizes); everything else is zero.
std::string EncodeTdxHeaderAndBody(const TdxQuoteFields& fields);
TdxQuoteFields DecodeTdxQuoteFields(const TdxQuote& quote);

// A QE report body with `fields`, the rest zero.
std::string EncodeQeReport(const QeReportFields& fields);
// REQUIRES: qe_report.size() == kQEReportSize.
QeReportFields DecodeQeReport(std::string_view qe_report);

// The QE report data that binds an attestation key: SHA-256 of the key (X
// then Y) and the QE authentication data, padded with zeros to 64 bytes.
std::string QeReportData(std::string_view attestation_key, std::string_view qe_auth_data);

// REQUIRES: every part has its size (see TdxQuote).
std::string EncodeTdxQuote(const TdxQuote& quote);

// The parts of a quote whose every length field matches what follows it
// and which ends where its signature data ends. Errors name the field:
// "quote too short", "quote version is not 4", "certification data type is
// not 6", ...; neither the header's identity fields nor any signature is
// judged here beyond version, key type and tee type.
[[nodiscard]] base::Result<TdxQuote> DecodeTdxQuote(std::string_view quote);

}  // namespace tavrik::hwreport
