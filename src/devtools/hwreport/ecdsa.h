// SPDX-License-Identifier: Apache-2.0
// Raw ECDSA signatures and keys as the hardware report layouts carry them:
// R and S as fixed-size big-endian numbers, public keys as X and Y.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "crypto/ossl.h"
#include "errors/result.h"

namespace tavrik::hwreport {

// ECDSA over `data` with digest `md`; R and S as big-endian numbers of
// `component_size` bytes each, concatenated.
[[nodiscard]] base::Result<std::string> SignEcdsa(EVP_PKEY* key, const EVP_MD* md, std::string_view data,
                                                  size_t component_size);
// Whether `signature` (R then S, big-endian, equal halves) verifies.
bool VerifyEcdsa(EVP_PKEY* key, const EVP_MD* md, std::string_view data, std::string_view signature);
// The uncompressed EC point of `key` without its 0x04 prefix (X then Y).
[[nodiscard]] base::Result<std::string> RawEcPoint(EVP_PKEY* key);
// A P-256 public key from X then Y (64 bytes). Errors: not 64 bytes, not a
// point on the curve.
[[nodiscard]] base::Result<base::PkeyPtr> P256PublicKey(std::string_view raw_point);

}  // namespace tavrik::hwreport
