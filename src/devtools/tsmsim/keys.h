// SPDX-License-Identifier: Apache-2.0
// The simulator's signing keys and certificates, standing in for the
// vendors' roots: for SEV-SNP an ARK -> ASK -> VCEK chain (ECDSA P-384);
// for TDX a root -> platform CA -> PCK chain (ECDSA P-256) whose PCK key
// signs the quoting enclave's report, which binds the attestation key that
// signs quotes. They are generated at first start and kept in the state
// directory, so that an attest service can be pointed at the roots once.
//
// Thread-safety: a loaded SimKeys is read-only.
#pragma once

#include <string>
#include <string_view>

#include "crypto/ossl.h"
#include "errors/result.h"

namespace tavrik::tsmsim {

struct SimKeys {
  base::PkeyPtr vcek_key;  // signs SEV-SNP reports
  std::string ark_der, ask_der, vcek_der;
  base::PkeyPtr attestation_key;  // signs TDX quotes
  base::PkeyPtr pck_key;          // signs the QE report
  std::string pck_chain_pem;      // PCK certificate, platform CA, root
  std::string tdx_root_der;
};

// Loads the keys from `state_dir`, generating and storing them first when
// the directory holds none (the directory is created, mode 0700). Private
// keys are stored with mode 0600, certificates with 0644.
base::Result<SimKeys> LoadOrCreateKeys(const std::string& state_dir);

// Writes the root of `der` as a PEM certificate to `path` (through a
// temporary file and a rename; mode 0644), for an attest service to trust.
base::Error WriteRoot(const std::string& path, std::string_view der);

}  // namespace tavrik::tsmsim
