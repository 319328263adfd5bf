// SPDX-License-Identifier: Apache-2.0
// The simulator's signing keys and certificates, standing in for the
// vendors' and shaped as theirs, so that a verifier's checks of names,
// algorithms and extensions pass once it trusts the simulator's root:
//
//   SEV-SNP: ARK -> ASK (RSA-4096, RSASSA-PSS with SHA-384) -> VCEK (ECDSA
//            P-384) carrying the product name, the SPLs of the reported TCB
//            and the chip id as hwID;
//   TDX:     root CA -> PCK processor CA -> PCK certificate (ECDSA P-256)
//            carrying the SGX extension (PPID, TCB components, PCESVN,
//            PCE-ID, FMSPC, SGX type); the PCK key signs the quoting
//            enclave's report, which binds the attestation key that signs
//            quotes; the root also issues the TCB signing certificate
//            that signs the collateral.
//
// Subjects follow the vendors' form; each certificate says in its comment
// extension that it comes from tavrik-tsm-sim. Keys and CA certificates
// are generated at first start and kept in the state directory (RSA-4096
// generation is slow), so that a verifier can be pointed at the roots
// once; the VCEK and the PCK certificate depend on the platform settings
// and are issued again whenever those differ from the stored ones.
//
// Thread-safety: a loaded SimKeys is read-only.
#pragma once

#include <string>
#include <string_view>

#include "crypto/ossl.h"
#include "errors/result.h"
#include "tsmsim/platform.h"

namespace tavrik::tsmsim {

struct SimKeys {
  PlatformSettings platform;  // chip id filled in
  base::PkeyPtr vcek_key;     // signs SEV-SNP reports
  std::string ark_der, ask_der, vcek_der;
  base::PkeyPtr attestation_key;  // signs TDX quotes
  base::PkeyPtr pck_key;          // signs the QE report
  std::string pck_chain_pem;      // PCK certificate, platform CA, root
  std::string tdx_root_der, platform_ca_der;
  base::PkeyPtr tdx_root_key, platform_ca_key;  // sign the CRLs
  base::PkeyPtr tcb_signing_key;                // signs TCB info and QE identity
  std::string tcb_signing_der;
};

// Loads the keys from `state_dir`, generating and storing them first when
// the directory holds none (the directory is created, mode 0700), and the
// VCEK and PCK certificate for `platform`. private_key keys are stored with
// mode 0600, certificates with 0644.
base::Result<SimKeys> LoadOrCreateKeys(const std::string& state_dir,
                                       const PlatformSettings& platform = DefaultPlatform());

// Writes `content` to `path` through a temporary file and a rename, so
// that a reader sees the whole file or none.
base::Error StoreFile(const std::string& path, std::string_view content, unsigned mode);

// Writes the root of `der` as a PEM certificate to `path` (through a
// temporary file and a rename; mode 0644), for an attest service to trust.
base::Error WriteRoot(const std::string& path, std::string_view der);

}  // namespace tavrik::tsmsim
