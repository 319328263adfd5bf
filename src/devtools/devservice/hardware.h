// SPDX-License-Identifier: Apache-2.0
// Verification of hardware evidence for development: an SEV-SNP report
// with its certificate table and a TDX version 4 quote (layouts in
// hwreport/), against roots the service is told to trust (those of
// tavrik-tsm-sim, which produces such evidence with simulated keys).
//
// Verification judges every byte of the evidence: the structure, that the
// certificates form exactly the chain leaf -> ... -> the trusted root (no
// certificate that the chain does not use, the evidence's root byte for
// byte the trusted one), and the signatures. It hands back what the attest
// service then judges: the measurement, the debug policy and the report
// data.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <string>
#include <string_view>

#include "errors/result.h"

namespace tavrik::devservice::hardware {

// What a verified report says about the guest.
struct HardwareClaims {
  std::string measurement;  // SNP MEASUREMENT or TDX MRTD, lower-case hex
  bool debug = false;       // SNP policy debug bit, TDX attribute DEBUG
  std::string report_data;  // the 64 bytes of report data
};

// The roots evidence must chain to (one PEM certificate each); an empty
// root trusts no evidence of that kind.
struct HardwareRoots {
  std::string snp_ark;   // signs the ASK, which signs the VCEK
  std::string tdx_root;  // signs the PCK chain's intermediate, which signs the PCK certificate
};

// An SEV-SNP report and its certificate table: the table holds exactly the
// VCEK, the ASK and the ARK, the ARK is `ark_pem`, VCEK -> ASK -> ARK is a
// valid chain, and the VCEK's key verifies the report's signature. Errors:
// "snp: ..." naming what does not hold.
base::Result<HardwareClaims> VerifySNP(std::string_view report, std::string_view cert_table,
                                       std::string_view ark_pem);

// A TDX version 4 quote: the PCK chain of its certification data is
// exactly PCK -> intermediate ... -> `root_pem`, the PCK key verifies the QE
// report, the QE report's data binds the attestation key (with the QE
// authentication data), and the attestation key verifies the signature over
// header and body. Errors: "tdx: ...".
base::Result<HardwareClaims> VerifyTDX(std::string_view quote, std::string_view root_pem);

}  // namespace tavrik::devservice::hardware
