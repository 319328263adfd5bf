/*
 * Builds the byte strings that stand for a guest's attestation: an SEV-SNP report, its certificate
 * table and a TDX quote. Both signed builders fill a zeroed buffer at fixed offsets first and sign
 * it afterwards, so a field stored after the signing call would invalidate the signature. The keys
 * and the guest identity are only read, and a failed signing call is returned to the caller in
 * place of a partial report.
 */
#include "tavrik-tsm-sim/reports.h"

#include <algorithm>
#include <vector>

#include "devservice/hardware.h"

namespace tavrik::tsmsim {
namespace hw = devservice::hardware;
namespace {

// `bytes` cut or padded with zeros to exactly `size` bytes.
std::string Fixed(std::string_view bytes, size_t size) {
  // A short input is accepted, since substr stops at its end: 3 bytes fixed to 48 become those 3
  // and 45 zeros, while 50 bytes lose the last 2. Callers rely on the exact size, because
  // replacing a field with a string of another length would shift everything behind it.
  std::string fixed(bytes.substr(0, size));
  fixed.resize(size, '\0');
  return fixed;
}

}  // namespace

base::Result<std::string> MakeSNPReport(const SimKeys& keys, const GuestIdentity& guest, std::string_view report_data,
                                        uint32_t vmpl) {
  std::string report(hw::kSNPReportSize, '\0');
  hw::StoreLE32(report, hw::kSNPVersionOffset, 2);
  // Policy: bit 17 is reserved and always set; bit 16 allows SMT.
  uint64_t policy = (uint64_t{1} << 17) | (uint64_t{1} << 16) | (guest.debug ? hw::kSNPPolicyDebug : 0);
  hw::StoreLE64(report, hw::kSNPPolicyOffset, policy);
  hw::StoreLE32(report, hw::kSNPVMPLOffset, vmpl);
  hw::StoreLE32(report, hw::kSNPSignatureAlgoOffset, hw::kSNPSignatureAlgoECDSAP384);
  report.replace(hw::kSNPReportDataOffset, 64, Fixed(report_data, 64));
  report.replace(hw::kSNPMeasurementOffset, hw::kSNPMeasurementSize,
                 Fixed(guest.measurement, hw::kSNPMeasurementSize));
  TAVRIK_ASSIGN_OR_RETURN(std::string signature,
                          hw::SignECDSA(keys.vcek_key.get(), EVP_sha384(),
                                        std::string_view(report).substr(0, hw::kSNPSignedSize),
                                        hw::kSNPSignatureComponentSize));
  // R and S are stored little-endian.
  for (size_t part = 0; part < 2; ++part) {
    // The signature holds R then S, each big-endian and padded to the component size. Reversing
    // the whole component also moves the padding zeros behind the number, where little-endian
    // needs them.
    std::string component = signature.substr(part * hw::kSNPSignatureComponentSize, hw::kSNPSignatureComponentSize);
    std::reverse(component.begin(), component.end());
    report.replace(hw::kSNPSignatureOffset + part * hw::kSNPSignatureComponentSize, component.size(), component);
  }
  return report;
}

std::string MakeSNPCertTable(const SimKeys& keys) {
  const std::vector<std::pair<const hw::GUID*, const std::string*>> certs = {
      {&hw::kVCEKGUID, &keys.vcek_der}, {&hw::kASKGUID, &keys.ask_der}, {&hw::kARKGUID, &keys.ark_der}};
  // Data starts after three entries and one left all zero, which ends the list. Certificates of
  // 900, 1000 and 1100 bytes thus lie at the start offset, then 900 and 1900 bytes beyond it.
  size_t offset = (certs.size() + 1) * hw::kCertTableEntrySize;
  std::string table((certs.size() + 1) * hw::kCertTableEntrySize, '\0');
  for (size_t i = 0; i < certs.size(); ++i) {
    size_t at = i * hw::kCertTableEntrySize;
    std::copy(certs[i].first->begin(), certs[i].first->end(), table.begin() + static_cast<ptrdiff_t>(at));
    hw::StoreLE32(table, at + 16, static_cast<uint32_t>(offset));
    hw::StoreLE32(table, at + 20, static_cast<uint32_t>(certs[i].second->size()));
    offset += certs[i].second->size();
  }
  // The bodies must follow in the order of the entries, as the offsets were summed in that order.
  for (const auto& cert : certs) table += *cert.second;
  return table;
}

base::Result<std::string> MakeTDXQuote(const SimKeys& keys, const GuestIdentity& guest, std::string_view report_data) {
  std::string quote(hw::kTDXSignedSize, '\0');
  hw::StoreLE16(quote, 0, hw::kTDXQuoteVersion);
  hw::StoreLE16(quote, 2, hw::kTDXAttestationKeyECDSAP256);
  hw::StoreLE32(quote, hw::kTDXTeeTypeOffset, hw::kTDXTeeType);
  std::copy(hw::kTDXVendorId.begin(), hw::kTDXVendorId.end(), quote.begin() + hw::kTDXVendorIdOffset);
  hw::StoreLE64(quote, hw::kTDXTDAttributesOffset, guest.debug ? hw::kTDXAttributeDebug : 0);
  quote.replace(hw::kTDXMRTDOffset, hw::kTDXMRTDSize, Fixed(guest.measurement, hw::kTDXMRTDSize));
  quote.replace(hw::kTDXReportDataOffset, 64, Fixed(report_data, 64));

  // At this point the quote is exactly the signed part; the length and signature data are appended
  // only later.
  TAVRIK_ASSIGN_OR_RETURN(std::string signature, hw::SignECDSA(keys.attestation_key.get(), EVP_sha256(), quote, 32));
  TAVRIK_ASSIGN_OR_RETURN(std::string key, hw::RawECPoint(keys.attestation_key.get()));
  // Six bytes precede the chain: a 2-byte type and a 4-byte size that counts the PEM text alone.
  std::string certification(6, '\0');
  hw::StoreLE16(certification, 0, hw::kTDXCertificationPEMChain);
  hw::StoreLE32(certification, 2, static_cast<uint32_t>(keys.tdx_chain_pem.size()));
  certification += keys.tdx_chain_pem;
  std::string signature_data = signature + key + certification;

  std::string length(4, '\0');
  // The length counts the signature, key and certification data, but not its own four bytes.
  hw::StoreLE32(length, 0, static_cast<uint32_t>(signature_data.size()));
  return quote + length + signature_data;
}

}  // namespace tavrik::tsmsim
