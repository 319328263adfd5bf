// SPDX-License-Identifier: Apache-2.0
// The vendors' X.509 extensions that tie a signing certificate to the
// platform's TCB: on an SEV-SNP VCEK the security patch levels and the
// hardware id (chip id) under 1.3.6.1.4.1.3704.1; on a TDX PCK certificate
// the SGX extension 1.2.840.113741.1.13.1 (PPID, TCB components and PCE
// SVN, PCE id, FMSPC, SGX type).
//
// Thread-safety: free functions without shared state.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "errors/result.h"
#include "hwreport/snp.h"

namespace tavrik::hwreport {

// What a VCEK says about the platform it was issued for.
struct VcekExtensions {
  std::string product_name;  // "Genoa": the product line of the chip
  SnpTcb tcb;                // the TCB the VCEK was derived for
  std::string hwid;          // 64 bytes: the chip id
};

// Adds the structure version (1), product name, the four SPLs (and the
// unused Spl 4 to 7 as zero) and the hardware id.
[[nodiscard]] base::Error AddVcekExtensions(X509* cert, const VcekExtensions& extensions);
// Errors name the missing or malformed extension ("VCEK has no SNP Spl
// extension", ...).
[[nodiscard]] base::Result<VcekExtensions> ReadVcekExtensions(const X509* cert);

// What a PCK certificate says about the platform.
struct SgxExtension {
  std::string ppid;     // 16 bytes
  std::string cpu_svn;  // 16 bytes: the SGX TCB components 1 to 16
  uint16_t pce_svn = 0;
  std::string pce_id;  // 2 bytes
  std::string fmspc;   // 6 bytes
  uint8_t sgx_type = 0;  // 0: standard
};

[[nodiscard]] base::Error AddSgxExtension(X509* cert, const SgxExtension& extension);
// Errors: "PCK certificate has no SGX extension", or the member that is
// missing or malformed.
[[nodiscard]] base::Result<SgxExtension> ReadSgxExtension(const X509* cert);

}  // namespace tavrik::hwreport
