// Hardware evidence for development: the public layouts of an SEV-SNP
// attestation report with its certificate table and of a TDX version 4
// quote, and their verification against development roots (those of
// tavrik-tsm-sim, which produces such evidence with simulated keys).
//
// Verification checks the structure, that the signing key chains to the
// given root, and the signature over the signed bytes; it hands back what
// the attest service then judges: the measurement, the debug policy and the
// report data. It never trusts anything in the evidence without a path to
// the root.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrik::devservice::hardware {

// ---- SEV-SNP attestation report (1184 bytes) ------------------------------
inline constexpr size_t kSNPReportSize = 1184;
inline constexpr size_t kSNPVersionOffset = 0x00;         // u32
inline constexpr size_t kSNPPolicyOffset = 0x08;          // u64
inline constexpr size_t kSNPVMPLOffset = 0x30;            // u32
inline constexpr size_t kSNPSignatureAlgoOffset = 0x34;   // u32: 1 = ECDSA P-384 with SHA-384
inline constexpr size_t kSNPReportDataOffset = 0x50;      // 64 bytes
inline constexpr size_t kSNPMeasurementOffset = 0x90;     // 48 bytes
inline constexpr size_t kSNPMeasurementSize = 48;
inline constexpr size_t kSNPSignedSize = 0x2A0;           // bytes covered by the signature
inline constexpr size_t kSNPSignatureOffset = 0x2A0;      // R then S, 72 bytes each, little-endian
inline constexpr size_t kSNPSignatureComponentSize = 72;
inline constexpr uint32_t kSNPSignatureAlgoECDSAP384 = 1;
inline constexpr uint64_t kSNPPolicyDebug = uint64_t{1} << 19;

// Certificate table entries: a 16-byte GUID (RFC 4122 byte order), a u32
// offset from the table's start and a u32 length; an all-zero entry ends
// the table. The certificates are DER.
using GUID = std::array<uint8_t, 16>;
inline constexpr size_t kCertTableEntrySize = 24;
inline constexpr GUID kARKGUID = {0xc0, 0xb4, 0x06, 0xa4, 0xa8, 0x03, 0x49, 0x52,
                                  0x97, 0x43, 0x3f, 0xb6, 0x01, 0x4c, 0xd0, 0xae};
inline constexpr GUID kASKGUID = {0x4a, 0xb7, 0xb3, 0x79, 0xbb, 0xac, 0x4f, 0xe4,
                                  0xa0, 0x2f, 0x05, 0xae, 0xf3, 0x27, 0xc7, 0x82};
inline constexpr GUID kVCEKGUID = {0x63, 0xda, 0x75, 0x8d, 0xe6, 0x64, 0x45, 0x64,
                                   0xad, 0xc5, 0xf4, 0xb9, 0x3b, 0xe8, 0xac, 0xcd};

// ---- TDX quote, version 4 -------------------------------------------------
inline constexpr size_t kTDXHeaderSize = 48;
inline constexpr size_t kTDXBodySize = 584;
inline constexpr size_t kTDXSignedSize = kTDXHeaderSize + kTDXBodySize;  // header and TD report body
inline constexpr uint16_t kTDXQuoteVersion = 4;
inline constexpr uint16_t kTDXAttestationKeyECDSAP256 = 2;
inline constexpr uint32_t kTDXTeeType = 0x81;
inline constexpr size_t kTDXTeeTypeOffset = 4;                          // u32, in the header
inline constexpr size_t kTDXVendorIdOffset = 12;                        // 16 bytes, in the header
inline constexpr size_t kTDXTDAttributesOffset = kTDXHeaderSize + 120;  // u64; bit 0: debug
inline constexpr size_t kTDXMRTDOffset = kTDXHeaderSize + 136;          // 48 bytes
inline constexpr size_t kTDXMRTDSize = 48;
inline constexpr size_t kTDXReportDataOffset = kTDXHeaderSize + 520;    // 64 bytes
inline constexpr uint64_t kTDXAttributeDebug = 1;
// After the body: u32 length of the signature data, then the signature
// (R then S, 32 bytes each, big-endian), the attestation key (X then Y, 32
// bytes each) and certification data (u16 type, u32 size, data). Type 5 is
// a PEM certificate chain, leaf first, whose leaf certifies the
// attestation key.
inline constexpr size_t kTDXSignatureDataOffset = kTDXSignedSize + 4;
inline constexpr size_t kTDXCertificationOffset = kTDXSignatureDataOffset + 64 + 64;
inline constexpr uint16_t kTDXCertificationPEMChain = 5;
inline constexpr GUID kTDXVendorId = {0x93, 0x9a, 0x72, 0x33, 0xf7, 0x9c, 0x4c, 0xa9,
                                      0x94, 0x0a, 0x0d, 0xb3, 0x95, 0x7f, 0x06, 0x07};

// ---- Byte helpers shared by producer and verifier -------------------------
uint16_t LoadLE16(std::string_view bytes, size_t offset);
uint32_t LoadLE32(std::string_view bytes, size_t offset);
uint64_t LoadLE64(std::string_view bytes, size_t offset);
void StoreLE16(std::string& bytes, size_t offset, uint16_t value);
void StoreLE32(std::string& bytes, size_t offset, uint32_t value);
void StoreLE64(std::string& bytes, size_t offset, uint64_t value);
// Lower-case hexadecimal digits of `bytes`, high nibble first.
std::string HexEncode(std::string_view bytes);

// ECDSA over `data` with digest `md`; R and S as big-endian numbers of
// `component_size` bytes each, concatenated.
base::Result<std::string> SignECDSA(EVP_PKEY* key, const EVP_MD* md, std::string_view data,
                                    size_t component_size);
// Whether `signature` (R then S, big-endian, equal halves) verifies.
bool VerifyECDSA(EVP_PKEY* key, const EVP_MD* md, std::string_view data, std::string_view signature);
// The uncompressed EC point of `key` without its 0x04 prefix (X then Y).
base::Result<std::string> RawECPoint(EVP_PKEY* key);

// ---- Verification --------------------------------------------------------

// What a verified report says about the guest.
struct HardwareClaims {
  std::string measurement;  // SNP MEASUREMENT or TDX MRTD, lower-case hex
  bool debug = false;       // SNP policy debug bit, TDX attribute DEBUG
  std::string report_data;  // the 64 bytes of report data
};

// The roots evidence must chain to (PEM certificates).
struct HardwareRoots {
  std::string snp_ark;  // signs the ASK, which signs the VCEK
  std::string tdx_root; // signs the attestation key's certificate
};

// The file names of the roots in tavrik-tsm-sim's state directory.
inline constexpr std::string_view kSNPRootFile = "snp-ark.pem";
inline constexpr std::string_view kTDXRootFile = "tdx-root.pem";

// Reads both roots from a simulator state directory.
base::Result<HardwareRoots> ReadSimulatorRoots(const std::string& state_dir);

// An SEV-SNP report and its certificate table: the VCEK (from the table)
// chains through the ASK to `ark_pem`, and its key verifies the report's
// signature. Errors: "snp: ..." naming what does not hold.
base::Result<HardwareClaims> VerifySNP(std::string_view report, std::string_view cert_table,
                                       std::string_view ark_pem);

// A TDX version 4 quote: the certificate chain in its certification data
// leads from a leaf holding the quote's attestation key to `root_pem`, and
// the attestation key verifies the signature over header and body.
// Errors: "tdx: ...".
base::Result<HardwareClaims> VerifyTDX(std::string_view quote, std::string_view root_pem);

}  // namespace tavrik::devservice::hardware
