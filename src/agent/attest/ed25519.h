// SPDX-License-Identifier: Apache-2.0
// Pure Ed25519 (RFC 8032: no pre-hashing, no context string).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "crypto/ossl.h"
#include "errors/result.h"

namespace tavrik::attest {

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SeedSize = 32;
// The private key form used throughout the agent: seed followed by public key.
inline constexpr size_t kEd25519PrivateKeySize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;

// Signs `message` with the 64-byte private key (the seed is used; the public
// half is not consulted). error when the key is not 64 bytes.
[[nodiscard]] base::Result<std::string> SignEd25519(std::string_view private_key, std::string_view message);

// The key of a 64-byte private key (seed then public key; the seed is
// used), to sign many messages with one parse. The input is not modified;
// the caller wipes it. error when the key is not 64 bytes.
[[nodiscard]] base::Result<base::PkeyPtr> Ed25519PrivateKey(std::string_view private_key);

// Signs `message` with `key`, an Ed25519 private key.
[[nodiscard]] base::Result<std::string> SignEd25519(EVP_PKEY* key, std::string_view message);

// Whether `signature` is a valid signature of `message` under the 32-byte
// public key. False for keys or signatures of the wrong length.
bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace tavrik::attest
