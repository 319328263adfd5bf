// SPDX-License-Identifier: Apache-2.0
// Verification of hardware evidence for development: an SEV-SNP report
// with its certificate table and a TDX version 4 quote (layouts in
// hwreport/), against roots the service is told to trust (those of
// tavrik-tsm-sim, which produces such evidence with simulated keys).
//
// Verification judges every byte of the evidence: the structure, that the
// certificates form exactly the chain leaf -> ... -> the trusted root (no
// certificate that the chain does not use, the evidence's root byte for
// byte the trusted one), and the signatures; then, as a verifier of real
// hardware does, the platform: the TCB the report states against the
// signing certificate's vendor extensions and the policy's minimum, the
// TD attributes, the quoting enclave's identity. It hands back what the
// attest service then judges: the measurement, the debug policy and the
// report data.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/result.h"
#include "hwreport/snp.h"

namespace tavrik::devservice::hardware {

// What a verified report says about the guest.
struct HardwareClaims {
  std::string measurement;  // SNP MEASUREMENT or TDX MRTD, lower-case hex
  bool debug = false;       // SNP policy debug bit, TDX attribute DEBUG
  std::string debug_field;  // the field that says so, for a refusal
  std::string report_data;  // the 64 bytes of report data
};

// A TCB level of a TDX TCB info: the platform's TCB is at this level when
// every SGX TCB component (CPUSVN byte), the PCE SVN and every TDX TCB
// component (TEE_TCB_SVN byte) is at least this level's.
struct TdxTcbLevel {
  std::string sgx_components;  // 16 bytes
  uint16_t pce_svn = 0;
  std::string tdx_components;  // 16 bytes
  std::string status;          // "UpToDate", "OutOfDate", ...
};

// The TCB info for one FMSPC as a verifier fetches it: `body` is
// {"tcbInfo":{...},"signature":"<hex of R and S>"}, `issuer_chain_pem` the
// TCB signing certificate and the root. The chain must end in `root_pem`
// and the signing key verify the tcbInfo text as it stands. Errors name
// what does not hold.
struct TdxTcbInfo {
  std::string fmspc;  // 6 bytes
  std::vector<TdxTcbLevel> levels;  // in the order given: the first that the platform reaches is its level
};
base::Result<TdxTcbInfo> ParseTdxTcbInfo(std::string_view body, std::string_view issuer_chain_pem,
                                         std::string_view root_pem);

// What the platform must at least be.
struct HardwarePolicy {
  // Every SNP TCB the report states (current, reported, committed,
  // launch) is at least this, level by level.
  hwreport::SnpTcb snp_minimum_tcb{.bootloader = 7, .tee = 0, .snp = 14, .microcode = 72};
  // Each byte of the TDX TEE_TCB_SVN is at least this one's.
  std::string tdx_minimum_tee_tcb_svn = std::string("\x03\x01\x02", 3) + std::string(13, '\0');
  // The minimum TD quoting enclave ISVSVN.
  uint16_t tdx_minimum_qe_svn = 8;
  // The TCB info of each FMSPC (raw bytes). When there is any, a TDX
  // platform's TCB must reach an UpToDate level of its FMSPC's TCB info
  // instead of tdx_minimum_tee_tcb_svn.
  std::vector<TdxTcbInfo> tdx_tcb_info;
};

// The roots evidence must chain to (one PEM certificate each); an empty
// root trusts no evidence of that kind.
struct HardwareRoots {
  std::string snp_ark;   // signs the ASK, which signs the VCEK
  std::string tdx_root;  // signs the PCK chain's intermediate, which signs the PCK certificate
};

// An SEV-SNP report and its certificate table: the table holds exactly the
// VCEK, the ASK and the ARK, the ARK is `ark_pem`, VCEK -> ASK -> ARK is a
// valid chain, and the VCEK's key verifies the report's signature; the
// VCEK's Spl extensions are the reported TCB, its hwID the CHIP_ID, its
// product name the one the report's CPUID names (version 3); every TCB is
// at least the policy's. Errors: "snp: ..." naming the field that does not
// hold.
base::Result<HardwareClaims> VerifySnp(std::string_view report, std::string_view cert_table,
                                       std::string_view ark_pem, const HardwarePolicy& policy = {});

// A TDX version 4 quote: the PCK chain of its certification data is
// exactly PCK -> intermediate ... -> `root_pem`, the PCK key verifies the QE
// report, the QE report's data binds the attestation key (with the QE
// authentication data), and the attestation key verifies the signature over
// header and body; the PCK certificate carries the SGX extension and its
// PCESVN is the header's PCE_SVN; the QE report is the TD quoting
// enclave's (MRSIGNER, ISVPRODID, attributes) at the policy's ISVSVN, on
// the PCK certificate's CPUSVN; TD_ATTRIBUTES has SEPT_VE_DISABLE; the TCB
// is at an UpToDate level of the policy's TCB info for the FMSPC or, with
// none, the TEE_TCB_SVN at least the policy's. Errors: "tdx: ..." naming
// the field.
base::Result<HardwareClaims> VerifyTdx(std::string_view quote, std::string_view root_pem,
                                       const HardwarePolicy& policy = {});

}  // namespace tavrik::devservice::hardware
