// The simulator's signing keys and certificates, standing in for the
// vendors' roots: for SEV-SNP an ARK -> ASK -> VCEK chain (ECDSA P-384),
// for TDX a root that certifies the quote's attestation key (ECDSA P-256).
// They are generated at first start and kept in the state directory, so
// that an attest service can be pointed at the roots once
// (devservice/hardware.h names the root files).
//
// Thread-safety: a loaded SimKeys is read-only.
#pragma once

#include <string>

#include "base/ossl.h"
#include "base/result.h"

namespace tavrik::tsmsim {

struct SimKeys {
  base::PkeyPtr vcek_key;  // signs SEV-SNP reports
  std::string ark_der, ask_der, vcek_der;
  base::PkeyPtr attestation_key;  // signs TDX quotes
  std::string tdx_chain_pem;        // attestation key's certificate, then the root
};

// Loads the keys from `state_dir`, generating and storing them first when
// the directory holds none (the directory is created, mode 0700). Private
// keys are stored with mode 0600, certificates with 0644.
base::Result<SimKeys> LoadOrCreateKeys(const std::string& state_dir);

}  // namespace tavrik::tsmsim
