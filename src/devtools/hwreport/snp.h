// SPDX-License-Identifier: Apache-2.0
// The SEV-SNP attestation report (1184 bytes) and the certificate table
// that the guest driver hands out beside it, in their public layouts.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/result.h"

namespace tavrik::hwreport {

inline constexpr size_t kSNPReportSize = 1184;
inline constexpr size_t kSNPVersionOffset = 0x00;        // u32
inline constexpr size_t kSNPGuestSVNOffset = 0x04;       // u32
inline constexpr size_t kSNPPolicyOffset = 0x08;         // u64
inline constexpr size_t kSNPFamilyIdOffset = 0x10;       // 16 bytes
inline constexpr size_t kSNPImageIdOffset = 0x20;        // 16 bytes
inline constexpr size_t kSNPVMPLOffset = 0x30;           // u32
inline constexpr size_t kSNPSignatureAlgoOffset = 0x34;  // u32: 1 = ECDSA P-384 with SHA-384
inline constexpr size_t kSNPCurrentTCBOffset = 0x38;     // u64
inline constexpr size_t kSNPPlatformInfoOffset = 0x40;   // u64
inline constexpr size_t kSNPReportDataOffset = 0x50;     // 64 bytes
inline constexpr size_t kSNPMeasurementOffset = 0x90;    // 48 bytes
inline constexpr size_t kSNPMeasurementSize = 48;
inline constexpr size_t kSNPHostDataOffset = 0xC0;     // 32 bytes
inline constexpr size_t kSNPReportedTCBOffset = 0x180;  // u64
inline constexpr size_t kSNPCPUIDFamilyOffset = 0x188;  // u8, then model and stepping (version 3)
inline constexpr size_t kSNPChipIdOffset = 0x1A0;       // 64 bytes
inline constexpr size_t kSNPChipIdSize = 64;
inline constexpr size_t kSNPCommittedTCBOffset = 0x1E0;      // u64
inline constexpr size_t kSNPCurrentVersionOffset = 0x1E8;    // build, minor, major (u8 each)
inline constexpr size_t kSNPCommittedVersionOffset = 0x1EC;  // build, minor, major (u8 each)
inline constexpr size_t kSNPLaunchTCBOffset = 0x1F0;         // u64
inline constexpr size_t kSNPSignedSize = 0x2A0;       // bytes covered by the signature
inline constexpr size_t kSNPSignatureOffset = 0x2A0;  // R then S, 72 bytes each, little-endian, then zeros
inline constexpr size_t kSNPSignatureComponentSize = 72;
inline constexpr uint32_t kSNPReportVersion = 3;
inline constexpr uint32_t kSNPSignatureAlgoECDSAP384 = 1;
inline constexpr uint64_t kSNPPolicyDebug = uint64_t{1} << 19;

// A TCB version as the report and the VCEK carry it: the security patch
// levels of the bootloader, the TEE, the SNP firmware and the microcode
// (bytes 0, 1, 6 and 7 of the u64; the other bytes are zero).
struct SnpTcb {
  uint8_t bootloader = 0, tee = 0, snp = 0, microcode = 0;
  uint64_t Encode() const;
  static SnpTcb Decode(uint64_t value);
  // Whether every level is at least `minimum`'s.
  bool AtLeast(const SnpTcb& minimum) const;
  // "bootloader=B tee=T snp=S microcode=M".
  std::string Text() const;
  // From "bootloader:tee:snp:microcode", each a number (decimal or 0x hex)
  // up to 255.
  [[nodiscard]] static base::Result<SnpTcb> Parse(std::string_view text);
  bool operator==(const SnpTcb&) const = default;
};

// A firmware version: major.minor, build.
struct SnpFirmwareVersion {
  uint8_t major = 0, minor = 0, build = 0;
  bool operator==(const SnpFirmwareVersion&) const = default;
};

// What a report says about the guest and the platform.
struct SnpReportFields {
  uint32_t version = kSNPReportVersion;  // 2 carries no CPUID fields
  uint32_t guest_svn = 0;
  uint64_t policy = 0;
  std::string family_id;  // 16 bytes
  std::string image_id;   // 16 bytes
  uint32_t vmpl = 0;
  SnpTcb current_tcb;
  uint64_t platform_info = 0;
  std::string report_data;  // 64 bytes
  std::string measurement;  // 48 bytes
  std::string host_data;    // 32 bytes
  SnpTcb reported_tcb;
  uint8_t cpuid_family = 0, cpuid_model = 0, cpuid_stepping = 0;
  std::string chip_id;  // 64 bytes
  SnpTcb committed_tcb;
  SnpFirmwareVersion current_version, committed_version;
  SnpTcb launch_tcb;
};

// A report with `fields` (byte strings cut or padded to their sizes),
// signed with `vcek_key` (ECDSA P-384, SHA-384).
[[nodiscard]] base::Result<std::string> EncodeSnpReport(const SnpReportFields& fields, EVP_PKEY* vcek_key);

// A report taken apart: its fields, the bytes its signature covers and the
// signature as R then S, big-endian.
struct DecodedSnpReport {
  SnpReportFields fields;
  std::string_view signed_bytes;
  std::string signature;
};
// Errors: wrong size, a version before 2, another signature algorithm,
// non-zero bytes after S.
// REQUIRES: `report` outlives the result (signed_bytes points into it).
[[nodiscard]] base::Result<DecodedSnpReport> DecodeSnpReport(std::string_view report);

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

struct CertTableEntry {
  GUID guid;
  std::string der;
};

// The entries, the end entry, then the certificates back to back in entry
// order.
std::string EncodeCertTable(const std::vector<CertTableEntry>& entries);

// The entries of a table in which every byte belongs to an entry, to the
// all-zero end entry or to exactly one certificate: the certificates cover
// everything after the end entry without gaps or overlaps. Errors name what
// does not hold (no end entry, an entry out of bounds, overlapping or
// uncovered bytes, a GUID twice).
[[nodiscard]] base::Result<std::vector<CertTableEntry>> DecodeCertTable(std::string_view table);

}  // namespace tavrik::hwreport
