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

constexpr size_t kSNPReportDataSize = 64;

}  // namespace

Result<std::string> EncodeSNPReport(const SNPReportFields& fields, EVP_PKEY* vcek_key) {
  std::string report(kSNPReportSize, '\0');
  StoreLE32(report, kSNPVersionOffset, kSNPReportVersion);
  StoreLE64(report, kSNPPolicyOffset, fields.policy);
  StoreLE32(report, kSNPVMPLOffset, fields.vmpl);
  StoreLE32(report, kSNPSignatureAlgoOffset, kSNPSignatureAlgoECDSAP384);
  report.replace(kSNPReportDataOffset, kSNPReportDataSize, Fixed(fields.report_data, kSNPReportDataSize));
  report.replace(kSNPMeasurementOffset, kSNPMeasurementSize, Fixed(fields.measurement, kSNPMeasurementSize));
  TAVRIK_ASSIGN_OR_RETURN(std::string signature,
                          SignECDSA(vcek_key, EVP_sha384(), std::string_view(report).substr(0, kSNPSignedSize),
                                    kSNPSignatureComponentSize));
  for (size_t part = 0; part < 2; ++part) {
    std::string component = signature.substr(part * kSNPSignatureComponentSize, kSNPSignatureComponentSize);
    std::reverse(component.begin(), component.end());  // stored little-endian
    report.replace(kSNPSignatureOffset + part * kSNPSignatureComponentSize, component.size(), component);
  }
  return report;
}

Result<DecodedSNPReport> DecodeSNPReport(std::string_view report) {
  if (report.size() != kSNPReportSize) {
    return Error::New("report must be " + std::to_string(kSNPReportSize) + " bytes, got " +
                      std::to_string(report.size()));
  }
  if (LoadLE32(report, kSNPSignatureAlgoOffset) != kSNPSignatureAlgoECDSAP384) {
    return Error::New("unsupported signature algorithm");
  }
  std::string_view after_signature = report.substr(kSNPSignatureOffset + 2 * kSNPSignatureComponentSize);
  if (after_signature.find_first_not_of('\0') != std::string_view::npos) {
    return Error::New("reserved bytes after the signature are not zero");
  }
  DecodedSNPReport decoded;
  decoded.fields.policy = LoadLE64(report, kSNPPolicyOffset);
  decoded.fields.vmpl = LoadLE32(report, kSNPVMPLOffset);
  decoded.fields.report_data = std::string(report.substr(kSNPReportDataOffset, kSNPReportDataSize));
  decoded.fields.measurement = std::string(report.substr(kSNPMeasurementOffset, kSNPMeasurementSize));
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
  size_t offset = (entries.size() + 1) * kCertTableEntrySize;
  std::string table(offset, '\0');
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t at = i * kCertTableEntrySize;
    std::copy(entries[i].guid.begin(), entries[i].guid.end(), table.begin() + static_cast<ptrdiff_t>(at));
    StoreLE32(table, at + 16, static_cast<uint32_t>(offset));
    StoreLE32(table, at + 20, static_cast<uint32_t>(entries[i].der.size()));
    offset += entries[i].der.size();
  }
  for (const CertTableEntry& entry : entries) table += entry.der;
  return table;
}

Result<std::vector<CertTableEntry>> DecodeCertTable(std::string_view table) {
  std::vector<CertTableEntry> entries;
  std::vector<std::pair<size_t, size_t>> regions;  // offset, length
  size_t end_of_entries = 0;
  for (size_t at = 0;; at += kCertTableEntrySize) {
    if (at + kCertTableEntrySize > table.size()) return Error::New("certificate table has no end entry");
    GUID guid;
    std::copy_n(table.begin() + static_cast<ptrdiff_t>(at), guid.size(), guid.begin());
    uint32_t offset = LoadLE32(table, at + 16), length = LoadLE32(table, at + 20);
    if (guid == GUID{} && offset == 0 && length == 0) {
      end_of_entries = at + kCertTableEntrySize;
      break;
    }
    if (offset > table.size() || length > table.size() - offset || length == 0) {
      return Error::New("certificate table entry out of bounds");
    }
    for (const CertTableEntry& seen : entries) {
      if (seen.guid == guid) return Error::New("certificate table names a certificate twice");
    }
    entries.push_back(CertTableEntry{guid, std::string(table.substr(offset, length))});
    regions.emplace_back(offset, length);
  }
  std::sort(regions.begin(), regions.end());
  size_t covered = end_of_entries;
  for (const auto& [offset, length] : regions) {
    if (offset != covered) return Error::New("certificate table has overlapping or uncovered bytes");
    covered += length;
  }
  if (covered != table.size()) return Error::New("certificate table has bytes after its certificates");
  return entries;
}

}  // namespace tavrik::hwreport
