// SPDX-License-Identifier: Apache-2.0
#include "tsmsim/reports.h"

#include "crypto/ossl.h"
#include "hwreport/bytes.h"
#include "hwreport/ecdsa.h"
#include "hwreport/snp.h"
#include "hwreport/tdx.h"

namespace tavrik::tsmsim {
namespace {

// The simulated quoting enclave's authentication data.
constexpr std::string_view kQEAuthData = "tavrik-tsm-sim quoting enclave..";  // 32 bytes

}  // namespace

// The measurement and debug flag come from `guest`, the report data and VMPL from the caller, and
// the rest from the SNP platform in `keys`. Debug is ORed into the platform's policy, so it can
// add that bit but not clear one already set there.
base::Result<std::string> MakeSnpReport(const SimKeys& keys, const GuestIdentity& guest, std::string_view report_data,
                                        uint32_t vmpl) {
  const SnpPlatform& snp = keys.platform.snp;
  hwreport::SnpReportFields fields{
      .guest_svn = snp.guest_svn,
      .policy = snp.policy | (guest.debug ? hwreport::kSNPPolicyDebug : 0),
      .family_id = snp.family_id,
      .image_id = snp.image_id,
      .vmpl = vmpl,
      .current_tcb = snp.current_tcb,
      .platform_info = snp.platform_info,
      .report_data = std::string(report_data),
      .measurement = guest.measurement,
      .host_data = snp.host_data,
      .reported_tcb = snp.reported_tcb,
      .cpuid_family = snp.cpuid_family,
      .cpuid_model = snp.cpuid_model,
      .cpuid_stepping = snp.cpuid_stepping,
      .chip_id = snp.chip_id,
      .committed_tcb = snp.committed_tcb,
      .current_version = snp.current_version,
      .committed_version = snp.committed_version,
      .launch_tcb = snp.launch_tcb,
  };
  return hwreport::EncodeSnpReport(fields, keys.vcek_key.get());
}

// Built from `keys` alone, so the table does not vary with the report data or the guest.
std::string MakeSnpCertTable(const SimKeys& keys) {
  return hwreport::EncodeCertTable({{hwreport::kVCEKGUID, keys.vcek_der},
                                    {hwreport::kASKGUID, keys.ask_der},
                                    {hwreport::kARKGUID, keys.ark_der}});
}

// The steps depend on each other: the body is encoded before it is signed, and the attestation key
// and authentication data are set before the QE report that binds them. A failed signature or key
// export returns its error and no quote.
base::Result<std::string> MakeTdxQuote(const SimKeys& keys, const GuestIdentity& guest, std::string_view report_data) {
  hwreport::TdxQuote quote;
  const TdxPlatform& tdx = keys.platform.tdx;
  quote.header_and_body = hwreport::EncodeTdxHeaderAndBody({
      .qe_svn = tdx.qe_svn,
      .pce_svn = tdx.pce_svn,
      .tee_tcb_svn = tdx.tee_tcb_svn,
      .mrseam = tdx.mrseam,
      .td_attributes = tdx.td_attributes | (guest.debug ? hwreport::kTDXAttributeDebug : 0),
      .xfam = tdx.xfam,
      .mrtd = guest.measurement,
      .mrconfigid = tdx.mrconfigid,
      .report_data = std::string(report_data),
  });
  // Covers the encoded header and body exactly as stored, so those bytes must not change
  // afterwards.
  TAVRIK_ASSIGN_OR_RETURN(quote.signature,
                          hwreport::SignEcdsa(keys.attestation_key.get(), EVP_sha256(), quote.header_and_body, 32));
  TAVRIK_ASSIGN_OR_RETURN(quote.attestation_key, hwreport::RawEcPoint(keys.attestation_key.get()));
  quote.qe_auth_data = std::string(kQEAuthData);
  // The report data is derived from the attestation key and the authentication data; altering
  // either field later would break the binding. `isv_svn` repeats the `qe_svn` given to the
  // header, which keeps the two in agreement. Both hex constants must parse, as their results are
  // dereferenced directly.
  quote.qe_report = hwreport::EncodeQeReport({
      .cpu_svn = tdx.cpu_svn,
      .attributes = *hwreport::ParseHex(hwreport::kTDQEAttributesHex),
      .mrenclave = base::Sha256("tavrik-tsm-sim TD quoting enclave"),
      .mrsigner = *hwreport::ParseHex(hwreport::kTDQEMRSignerHex),
      .isv_prod_id = hwreport::kTDQEProductId,
      .isv_svn = tdx.qe_svn,
      .report_data = hwreport::QeReportData(quote.attestation_key, quote.qe_auth_data),
  });
  // Signed with the PCK key rather than the attestation key. This links the parts: the PCK chain
  // vouches for the QE report, which vouches for the key that signed the body.
  TAVRIK_ASSIGN_OR_RETURN(quote.qe_report_signature,
                          hwreport::SignEcdsa(keys.pck_key.get(), EVP_sha256(), quote.qe_report, 32));
  quote.pck_chain_pem = keys.pck_chain_pem;
  return hwreport::EncodeTdxQuote(quote);
}

}  // namespace tavrik::tsmsim
