// SPDX-License-Identifier: Apache-2.0
// The service side of the token exchange, for the development attest service
// and the tests: sealing a token to the agent's key, signing answers, and
// making Ed25519 keys. Never linked into the agent.
#pragma once

#include <string>
#include <string_view>

#include "attest/api.h"
#include "attest/respsig.h"
#include "attest/seal.h"
#include "base/result.h"
#include "base/secret.h"

namespace tavrik::devservice {

// Seals `plaintext` to the recipient's raw 32-byte X25519 public key with a
// fresh one-time key and a random 12-byte nonce, so that attest::Open with
// the recipient's private key and the same associated data opens it.
[[nodiscard]] base::Result<attest::Envelope> Seal(std::string_view recipient_public, std::string_view plaintext,
                                                  std::string_view aad);

// Seal with a given one-time key and nonce, for reproducible envelopes in
// tests. Reusing a one-time key or nonce in production would be unsafe.
[[nodiscard]] base::Result<attest::Envelope> SealWith(const attest::X25519PrivateKey& ephemeral,
                                                      std::string_view nonce, std::string_view recipient_public,
                                                      std::string_view plaintext, std::string_view aad);

// The 64-byte Ed25519 signature of attest::message(input) with the 64-byte
// private key (seed then public key).
[[nodiscard]] base::Result<std::string> SignResponse(std::string_view private_key,
                                                     const attest::ResponseSigningInput& input);

struct Ed25519KeyPair {
  base::SecretBytes Private;  // 64 bytes: seed then public key
  std::string Public;         // 32 bytes
};

// A fresh Ed25519 key pair.
[[nodiscard]] base::Result<Ed25519KeyPair> GenerateEd25519();
// The key pair whose seed is the 32-byte `seed`.
[[nodiscard]] base::Result<Ed25519KeyPair> Ed25519FromSeed(std::string_view seed);

// PEM text ("PRIVATE KEY", PKCS#8) of a 64-byte private key; it wipes itself.
[[nodiscard]] base::Result<base::SecretBytes> Ed25519PrivatePEM(std::string_view private_key);
// PEM text ("PUBLIC KEY", subject-public-key-info) of a 32-byte public key.
[[nodiscard]] base::Result<std::string> Ed25519PublicPEM(std::string_view public_key);

}  // namespace tavrik::devservice
