// SPDX-License-Identifier: Apache-2.0
// Ed25519 keys of the development peers and the tests: making them, and
// writing them as PEM. Never linked into the agent. (Sealing and signing
// answers are sealing's: sealing/seal.h, sealing/sign.h.)
#pragma once

#include <string>
#include <string_view>

#include "crypto/secret.h"
#include "errors/result.h"

namespace tavrik::devservice {

struct Ed25519KeyPair {
  base::SecretBytes private_key;  // 64 bytes: seed then public key
  std::string public_key;         // 32 bytes
};

// A fresh Ed25519 key pair.
[[nodiscard]] base::Result<Ed25519KeyPair> GenerateEd25519();
// The key pair whose seed is the 32-byte `seed`.
[[nodiscard]] base::Result<Ed25519KeyPair> Ed25519FromSeed(std::string_view seed);

// PEM text ("PRIVATE KEY", PKCS#8) of a 64-byte private key; it wipes itself.
[[nodiscard]] base::Result<base::SecretBytes> Ed25519PrivatePem(std::string_view private_key);
// PEM text ("PUBLIC KEY", subject-public-key-info) of a 32-byte public key.
[[nodiscard]] base::Result<std::string> Ed25519PublicPem(std::string_view public_key);

}  // namespace tavrik::devservice
