// SPDX-License-Identifier: Apache-2.0
#include "tsmsim/reports.h"

#include "hwreport/ecdsa.h"
#include "hwreport/snp.h"
#include "hwreport/tdx.h"

namespace tavrik::tsmsim {
namespace {

// The simulated quoting enclave's authentication data.
constexpr std::string_view kQEAuthData = "tavrik-tsm-sim quoting enclave..";  // 32 bytes

// Policy bits every simulated guest has: bit 17 is reserved and always
// set; bit 16 allows SMT.
constexpr uint64_t kSNPBasePolicy = (uint64_t{1} << 17) | (uint64_t{1} << 16);

}  // namespace

base::Result<std::string> MakeSNPReport(const SimKeys& keys, const GuestIdentity& guest, std::string_view report_data,
                                        uint32_t vmpl) {
  hwreport::SNPReportFields fields{
      .policy = kSNPBasePolicy | (guest.debug ? hwreport::kSNPPolicyDebug : 0),
      .vmpl = vmpl,
      .report_data = std::string(report_data),
      .measurement = guest.measurement,
  };
  return hwreport::EncodeSNPReport(fields, keys.vcek_key.get());
}

std::string MakeSNPCertTable(const SimKeys& keys) {
  return hwreport::EncodeCertTable({{hwreport::kVCEKGUID, keys.vcek_der},
                                    {hwreport::kASKGUID, keys.ask_der},
                                    {hwreport::kARKGUID, keys.ark_der}});
}

base::Result<std::string> MakeTDXQuote(const SimKeys& keys, const GuestIdentity& guest, std::string_view report_data) {
  hwreport::TDXQuote quote;
  quote.header_and_body = hwreport::EncodeTDXHeaderAndBody({
      .td_attributes = guest.debug ? hwreport::kTDXAttributeDebug : 0,
      .mrtd = guest.measurement,
      .report_data = std::string(report_data),
  });
  TAVRIK_ASSIGN_OR_RETURN(quote.signature,
                          hwreport::SignECDSA(keys.attestation_key.get(), EVP_sha256(), quote.header_and_body, 32));
  TAVRIK_ASSIGN_OR_RETURN(quote.attestation_key, hwreport::RawECPoint(keys.attestation_key.get()));
  quote.qe_auth_data = std::string(kQEAuthData);
  quote.qe_report = hwreport::EncodeQEReport(hwreport::QEReportData(quote.attestation_key, quote.qe_auth_data));
  TAVRIK_ASSIGN_OR_RETURN(quote.qe_report_signature,
                          hwreport::SignECDSA(keys.pck_key.get(), EVP_sha256(), quote.qe_report, 32));
  quote.pck_chain_pem = keys.pck_chain_pem;
  return hwreport::EncodeTDXQuote(quote);
}

}  // namespace tavrik::tsmsim
