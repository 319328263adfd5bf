// SPDX-License-Identifier: Apache-2.0
// The attest service's half of the envelope: sealing the session token to
// the agent's X25519 public key (attest/envelope.h holds the scheme and
// the agent's half, opening). Only the development tools link it.
//
// Thread-safety: the functions keep no state between calls.
#pragma once

#include <string>
#include <string_view>

#include "attest/envelope.h"
#include "crypto/secret.h"
#include "env/env.h"
#include "errors/result.h"
#include "protocol/api.h"

namespace tavrik::attest {

// Seals `plaintext` to the recipient's raw 32-byte X25519 public key with a
// fresh one-time key and a random 12-byte nonce (both from env's random
// source), so that Open with the recipient's private key and the same
// associated data opens it.
[[nodiscard]] base::Result<Envelope> Seal(std::string_view recipient_public, std::string_view plaintext,
                                          std::string_view aad, base::Env& env);

// Seal with a given one-time key and nonce, for reproducible envelopes in
// tests. Reusing a one-time key or nonce in production would be unsafe.
[[nodiscard]] base::Result<Envelope> SealWith(const X25519PrivateKey& ephemeral, std::string_view nonce,
                                              std::string_view recipient_public, std::string_view plaintext,
                                              std::string_view aad);

// The sealing step of the envelope's AES-256-GCM (Gcm::Open opens it):
// encrypts `plaintext` with `key` (32 bytes) and a 12-byte nonce, returning
// ciphertext||tag.
[[nodiscard]] base::Result<std::string> GcmSeal(const base::SecretBytes& key, std::string_view nonce,
                                                std::string_view plaintext, std::string_view aad);

}  // namespace tavrik::attest
