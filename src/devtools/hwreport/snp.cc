// SPDX-License-Identifier: Apache-2.0
#include "hwreport/snp.h"

#include <algorithm>
#include <utility>

#include "hwreport/bytes.h"
#include "hwreport/ecdsa.h"

namespace tavrik::hwreport {
namespace {

using base::Error;
using base::Result;

// Writes and reads SEV-SNP attestation reports and the certificate table that goes with them. Both
// report directions use the same fixed offsets, so a field added to one must be added to the
// other. Encoding fills a zeroed buffer, signs its leading part last and stores the signature
// little-endian; decoding checks the layout, copies out the fields and turns the signature back to
// big-endian, but does not verify it. The table code places certificates behind a list of entries
// and, when reading, accounts for every byte.
constexpr size_t kSNPReportDataSize = 64;

}  // namespace

uint64_t SnpTcb::Encode() const {
  // Bits 16 to 47 stay zero. Bootloader 3, tee 0, snp 8 and microcode 115 (0x73) give
  // 0x7308000000000003.
  return uint64_t{bootloader} | uint64_t{tee} << 8 | uint64_t{snp} << 48 | uint64_t{microcode} << 56;
}

SnpTcb SnpTcb::Decode(uint64_t value) {
  // Each cast keeps the low 8 bits of the shifted value. Bits 16 to 47 are dropped, so encoding
  // the result again does not restore them if they were set.
  return SnpTcb{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 48),
                static_cast<uint8_t>(value >> 56)};
}

bool SnpTcb::AtLeast(const SnpTcb& minimum) const {
  // The levels are compared one by one, not as one encoded number: bootloader 3 with microcode 115
  // is not at least bootloader 4 with microcode 100, although its encoded value is larger.
  return bootloader >= minimum.bootloader && tee >= minimum.tee && snp >= minimum.snp &&
         microcode >= minimum.microcode;
}

std::string SnpTcb::Text() const {
  return "bootloader=" + std::to_string(bootloader) + " tee=" + std::to_string(tee) + " snp=" + std::to_string(snp) +
         " microcode=" + std::to_string(microcode);
}

Result<SnpTcb> SnpTcb::Parse(std::string_view text) {
  uint8_t levels[4];
  for (size_t i = 0; i < 4; ++i) {
    // The first three levels end at a colon and the last takes all remaining text, so a fifth part
    // as in "3:0:8:115:1" fails in ParseUnsigned. Each level may be decimal or 0x hexadecimal, up
    // to 255.
    size_t end = i < 3 ? text.find(':') : text.size();
    if (end == std::string_view::npos) return Error::New("want bootloader:tee:snp:microcode");
    Result<uint64_t> level = ParseUnsigned(text.substr(0, end), 0xff);
    if (!level.ok()) return Error::Prefix("want bootloader:tee:snp:microcode", level.error());
    levels[i] = static_cast<uint8_t>(*level);
    text.remove_prefix(i < 3 ? end + 1 : end);
  }
  return SnpTcb{levels[0], levels[1], levels[2], levels[3]};
}

Result<std::string> EncodeSnpReport(const SnpReportFields& fields, EVP_PKEY* vcek_key) {
  // Starting from zeros leaves every byte not written below at zero, including those after the
  // signature, which DecodeSnpReport insists on.
  std::string report(kSNPReportSize, '\0');
  auto put = [&report](size_t offset, std::string_view bytes, size_t size) {
    // Fixed makes the replacement exactly size bytes long. A shorter or longer one would resize
    // the report and shift all later fields.
    report.replace(offset, size, Fixed(bytes, size));
  };
  auto put_version = [&report](size_t offset, const SnpFirmwareVersion& version) {
    // The order in the report is build, minor, major; the version lambda in DecodeSnpReport
    // reverses it.
    report[offset] = static_cast<char>(version.build);
    report[offset + 1] = static_cast<char>(version.minor);
    report[offset + 2] = static_cast<char>(version.major);
  };
  StoreLe32(report, kSNPVersionOffset, fields.version);
  StoreLe32(report, kSNPGuestSVNOffset, fields.guest_svn);
  StoreLe64(report, kSNPPolicyOffset, fields.policy);
  put(kSNPFamilyIdOffset, fields.family_id, 16);
  put(kSNPImageIdOffset, fields.image_id, 16);
  StoreLe32(report, kSNPVMPLOffset, fields.vmpl);
  StoreLe32(report, kSNPSignatureAlgoOffset, kSNPSignatureAlgoECDSAP384);
  StoreLe64(report, kSNPCurrentTCBOffset, fields.current_tcb.Encode());
  StoreLe64(report, kSNPPlatformInfoOffset, fields.platform_info);
  put(kSNPReportDataOffset, fields.report_data, kSNPReportDataSize);
  put(kSNPMeasurementOffset, fields.measurement, kSNPMeasurementSize);
  put(kSNPHostDataOffset, fields.host_data, 32);
  StoreLe64(report, kSNPReportedTCBOffset, fields.reported_tcb.Encode());
  // The CPUID bytes are written only from version 3 on; in an older report they stay zero whatever
  // the fields say.
  if (fields.version >= 3) {
    report[kSNPCPUIDFamilyOffset] = static_cast<char>(fields.cpuid_family);
    report[kSNPCPUIDFamilyOffset + 1] = static_cast<char>(fields.cpuid_model);
    report[kSNPCPUIDFamilyOffset + 2] = static_cast<char>(fields.cpuid_stepping);
  }
  put(kSNPChipIdOffset, fields.chip_id, kSNPChipIdSize);
  StoreLe64(report, kSNPCommittedTCBOffset, fields.committed_tcb.Encode());
  put_version(kSNPCurrentVersionOffset, fields.current_version);
  put_version(kSNPCommittedVersionOffset, fields.committed_version);
  StoreLe64(report, kSNPLaunchTCBOffset, fields.launch_tcb.Encode());
  // Signing comes after all the fields, because the signature covers the first kSNPSignedSize
  // bytes as they stand now; a field in that range changed later would break it.
  TAVRIK_ASSIGN_OR_RETURN(std::string signature,
                          SignEcdsa(vcek_key, EVP_sha384(), std::string_view(report).substr(0, kSNPSignedSize),
                                    kSNPSignatureComponentSize));
  // Part 0 is R and part 1 is S. Each is reversed on its own, since reversing the whole signature
  // would also swap the two.
  for (size_t part = 0; part < 2; ++part) {
    std::string component = signature.substr(part * kSNPSignatureComponentSize, kSNPSignatureComponentSize);
    std::reverse(component.begin(), component.end());  // stored little-endian
    report.replace(kSNPSignatureOffset + part * kSNPSignatureComponentSize, component.size(), component);
  }
  return report;
}

Result<DecodedSnpReport> DecodeSnpReport(std::string_view report) {
  // The offsets below are read without further bounds checks, so this exact size check has to come
  // first.
  if (report.size() != kSNPReportSize) {
    return Error::New("report must be " + std::to_string(kSNPReportSize) + " bytes, got " +
                      std::to_string(report.size()));
  }
  if (LoadLe32(report, kSNPSignatureAlgoOffset) != kSNPSignatureAlgoECDSAP384) {
    return Error::New("unsupported signature algorithm");
  }
  // These bytes are checked separately so that a report with data hidden behind its signature is
  // refused.
  std::string_view after_signature = report.substr(kSNPSignatureOffset + 2 * kSNPSignatureComponentSize);
  if (after_signature.find_first_not_of('\0') != std::string_view::npos) {
    return Error::New("reserved bytes after the signature are not zero");
  }
  DecodedSnpReport decoded;
  SnpReportFields& fields = decoded.fields;
  auto bytes = [report](size_t offset, size_t size) { return std::string(report.substr(offset, size)); };
  auto version = [report](size_t offset) {
    return SnpFirmwareVersion{static_cast<uint8_t>(report[offset + 2]), static_cast<uint8_t>(report[offset + 1]),
                              static_cast<uint8_t>(report[offset])};
  };
  fields.version = LoadLe32(report, kSNPVersionOffset);
  if (fields.version < 2) return Error::New("report version " + std::to_string(fields.version) + " is before 2");
  fields.guest_svn = LoadLe32(report, kSNPGuestSVNOffset);
  fields.policy = LoadLe64(report, kSNPPolicyOffset);
  fields.family_id = bytes(kSNPFamilyIdOffset, 16);
  fields.image_id = bytes(kSNPImageIdOffset, 16);
  fields.vmpl = LoadLe32(report, kSNPVMPLOffset);
  fields.current_tcb = SnpTcb::Decode(LoadLe64(report, kSNPCurrentTCBOffset));
  fields.platform_info = LoadLe64(report, kSNPPlatformInfoOffset);
  fields.report_data = bytes(kSNPReportDataOffset, kSNPReportDataSize);
  fields.measurement = bytes(kSNPMeasurementOffset, kSNPMeasurementSize);
  fields.host_data = bytes(kSNPHostDataOffset, 32);
  fields.reported_tcb = SnpTcb::Decode(LoadLe64(report, kSNPReportedTCBOffset));
  // For version 2 the CPUID fields keep the values they have in a new DecodedSnpReport.
  if (fields.version >= 3) {
    fields.cpuid_family = static_cast<uint8_t>(report[kSNPCPUIDFamilyOffset]);
    fields.cpuid_model = static_cast<uint8_t>(report[kSNPCPUIDFamilyOffset + 1]);
    fields.cpuid_stepping = static_cast<uint8_t>(report[kSNPCPUIDFamilyOffset + 2]);
  }
  fields.chip_id = bytes(kSNPChipIdOffset, kSNPChipIdSize);
  fields.committed_tcb = SnpTcb::Decode(LoadLe64(report, kSNPCommittedTCBOffset));
  fields.current_version = version(kSNPCurrentVersionOffset);
  fields.committed_version = version(kSNPCommittedVersionOffset);
  fields.launch_tcb = SnpTcb::Decode(LoadLe64(report, kSNPLaunchTCBOffset));
  // signed_bytes and the signature built below, R then S in big-endian, have the form VerifyEcdsa
  // takes as data and signature.
  decoded.signed_bytes = report.substr(0, kSNPSignedSize);
  for (size_t part = 0; part < 2; ++part) {
    std::string component(report.substr(kSNPSignatureOffset + part * kSNPSignatureComponentSize,
                                         kSNPSignatureComponentSize));
    std::reverse(component.begin(), component.end());
    decoded.signature += component;
  }
  return decoded;
}

std::string EncodeCertTable(const std::vector<CertTableEntry>& entries) {
  // The extra entry stays all zero and marks the end of the list. The first certificate starts
  // right behind it.
  size_t offset = (entries.size() + 1) * kCertTableEntrySize;
  std::string table(offset, '\0');
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t at = i * kCertTableEntrySize;
    std::copy(entries[i].guid.begin(), entries[i].guid.end(), table.begin() + static_cast<ptrdiff_t>(at));
    // An entry is the GUID, then the offset from the start of the table at byte 16 and the length
    // at byte 20.
    StoreLe32(table, at + 16, static_cast<uint32_t>(offset));
    StoreLe32(table, at + 20, static_cast<uint32_t>(entries[i].der.size()));
    offset += entries[i].der.size();
  }
  // The certificates must follow in the order of the entries, because the offsets were summed in
  // that order.
  for (const CertTableEntry& entry : entries) table += entry.der;
  return table;
}

Result<std::vector<CertTableEntry>> DecodeCertTable(std::string_view table) {
  std::vector<CertTableEntry> entries;
  std::vector<std::pair<size_t, size_t>> regions;  // offset, length
  size_t end_of_entries = 0;
  for (size_t at = 0;; at += kCertTableEntrySize) {
    // The loop ends only at an all-zero entry, so a table without one, an empty table included,
    // fails here.
    if (at + kCertTableEntrySize > table.size()) return Error::New("certificate table has no end entry");
    GUID guid;
    std::copy_n(table.begin() + static_cast<ptrdiff_t>(at), guid.size(), guid.begin());
    uint32_t offset = LoadLe32(table, at + 16), length = LoadLe32(table, at + 20);
    if (guid == GUID{} && offset == 0 && length == 0) {
      end_of_entries = at + kCertTableEntrySize;
      break;
    }
    // Testing offset first keeps the subtraction from wrapping, and comparing against the
    // remainder avoids adding two 32-bit values that could overflow. Empty certificates are
    // refused as well.
    if (offset > table.size() || length > table.size() - offset || length == 0) {
      return Error::New("certificate table entry out of bounds");
    }
    for (const CertTableEntry& seen : entries) {
      if (seen.guid == guid) return Error::New("certificate table names a certificate twice");
    }
    entries.push_back(CertTableEntry{guid, std::string(table.substr(offset, length))});
    regions.emplace_back(offset, length);
  }
  // Entries may list their certificates in any order, so the regions are sorted by offset before
  // looking for gaps.
  std::sort(regions.begin(), regions.end());
  size_t covered = end_of_entries;
  for (const auto& [offset, length] : regions) {
    // Each region must start where the previous one ended. If the entries end at 72, regions (72,
    // 10) and (82, 5) bring covered to 87; a second region at 80 would overlap and one at 84 would
    // leave a gap.
    if (offset != covered) return Error::New("certificate table has overlapping or uncovered bytes");
    covered += length;
  }
  if (covered != table.size()) return Error::New("certificate table has bytes after its certificates");
  return entries;
}

}  // namespace tavrik::hwreport
