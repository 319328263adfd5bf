// SPDX-License-Identifier: Apache-2.0
// Internals of sealing shared with the development peers and the tests. The
// agent itself only uses Open (attest/seal.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ossl.h"
#include "attest/seal.h"
#include "base/result.h"
#include "base/secret.h"

namespace tavrik::attest::internal {

// The secrets that Open wipes before it returns, and the names under which
// it shows them, wiped, to its Env (base::Env::OnWiped).
enum class SecretKind { kSharedSecret, kDerivedKey };
constexpr std::string_view SecretName(SecretKind kind) {
  return kind == SecretKind::kSharedSecret ? "shared secret" : "derived key";
}

// The HKDF info string.
inline constexpr std::string_view kHKDFInfo = "tavrik-attest-v1";

// An X25519 public key from its raw bytes. Error when not exactly 32 bytes.
[[nodiscard]] base::Result<base::PkeyPtr> ParseX25519Public(std::string_view raw);

// X25519 key agreement; fails on an all-zero result (a low-order peer key).
[[nodiscard]] base::Result<base::SecretBytes> X25519SharedSecret(EVP_PKEY* private_key, EVP_PKEY* peer_public);

// HKDF-SHA256 (extract then expand): secret = the shared secret, salt =
// ephemeral_pub || own_pub, info = kHKDFInfo, 32 bytes of output.
[[nodiscard]] base::Result<base::SecretBytes> deriveKey(const base::SecretBytes& shared_secret,
                                                        std::string_view ephemeral_pub, std::string_view own_pub);

// AES-256-GCM with a fixed key, the standard 12-byte nonce and 16-byte tag.
class Gcm {
 public:
  explicit Gcm(base::CipherCtxPtr context) : context_(std::move(context)) {}
  size_t NonceSize() const { return kGCMNonceSize; }
  size_t Overhead() const { return kGCMTagSize; }

  // Decrypts and authenticates ciphertext||tag. REQUIRES: nonce.size() ==
  // NonceSize() (otherwise an error). Any authentication failure, a
  // ciphertext shorter than the tag included, returns ErrOpenEnvelope()
  // itself; the partial plaintext is wiped.
  [[nodiscard]] base::Result<base::SecretBytes> Open(std::string_view nonce, std::string_view ciphertext,
                                                     std::string_view aad);
  // Encrypts, returning ciphertext||tag.
  [[nodiscard]] base::Result<std::string> Seal(std::string_view nonce, std::string_view plaintext,
                                               std::string_view aad);

 private:
  base::CipherCtxPtr context_;
};

// A GCM cipher keyed with `key` (32 bytes for AES-256).
[[nodiscard]] base::Result<Gcm> newGCM(const base::SecretBytes& key);

}  // namespace tavrik::attest::internal
