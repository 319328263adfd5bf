// SPDX-License-Identifier: Apache-2.0
// The envelope's scheme and the agent's half: opening the session token
// sealed by the attest service, and wiping secrets. Sealing, the service's
// half, is built from these steps in sealing/seal.h, which only the
// development tools link.
//
// The attest service seals the token to the agent's X25519 public key: X25519
// key agreement with a one-time key of the sender, HKDF-SHA256 over the shared
// secret (salt: one-time public key, then the agent's public key; info
// "tavrik-attest-v1"), then AES-256-GCM with associated data naming the
// release or renewal (SealAad, RenewalAad in protocol/api.h).
//
// Thread-safety: the functions keep no state between calls; the agent calls
// them from its single flow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/ossl.h"
#include "crypto/secret.h"
#include "env/env.h"
#include "errors/error.h"
#include "errors/result.h"
#include "protocol/api.h"

namespace tavrik::attest {

inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kGCMNonceSize = 12;
inline constexpr size_t kGCMTagSize = 16;

// Overwrites every byte with 0, in place, in a way the optimiser keeps
// (OPENSSL_cleanse). An empty range is left alone.
void Zero(std::span<uint8_t> bytes);
void Zero(std::span<char> bytes);
void Zero(std::string& bytes);
void Zero(base::SecretBytes& bytes);

// An X25519 private key: its raw scalar, in a buffer that wipes itself, and
// its public key. The scalar is the only copy the key keeps: an OpenSSL
// object is made for each use (Pkey) and OpenSSL clears its key storage when
// that object is freed. Exporting a key from OpenSSL would leave an unwiped
// copy behind in freed memory, so the agent never does. Movable, not
// copyable. A default-constructed key is empty ("absent").
class X25519PrivateKey {
 public:
  X25519PrivateKey() = default;
  // A key made elsewhere, of whatever algorithm: an X25519 private key is
  // taken over through its raw form (an export, unlike FromRaw and
  // Generate); any other key gives a key that is not X25519, which Open
  // refuses.
  explicit X25519PrivateKey(base::PkeyPtr key);

  // A key from its raw 32-byte scalar. error when `raw` is not 32 bytes.
  [[nodiscard]] static base::Result<X25519PrivateKey> FromRaw(std::string_view raw);
  // A fresh key: 32 bytes from the environment's random source (the
  // kernel's, by default).
  [[nodiscard]] static base::Result<X25519PrivateKey> Generate(base::Env& env);

  bool empty() const { return raw_.empty(); }
  // Whether this holds an X25519 key with its private part.
  bool IsX25519() const { return raw_.size() == kX25519KeySize; }
  // The raw 32-byte public key; empty when the key is not X25519.
  const std::string& PublicBytes() const { return public_; }
  // The raw 32-byte scalar, in a buffer that wipes itself.
  [[nodiscard]] base::Result<base::SecretBytes> RawPrivate() const;
  // A new OpenSSL object for the key, for one use; null when the key is not
  // X25519 or OpenSSL fails.
  base::PkeyPtr Pkey() const;

 private:
  base::SecretBytes raw_;
  std::string public_;
};

// "attest: cannot open envelope". Authentication failures return this error
// itself; the other failures of Open (except key derivation and cipher
// set-up) wrap it, so callers test with Is(ErrOpenEnvelope()).
const base::Error& ErrOpenEnvelope();

// Opens `envelope` with the recipient's private key and the associated data.
// `key` may be null (absent). On success returns the plaintext token, owned by
// the caller (it wipes itself). Failures, in the order they are checked:
//   key absent or not X25519     "attest: cannot open envelope: need an X25519 private key"
//   ephemeral_pub not 32 bytes    "attest: cannot open envelope: ephemeral key: <reason>"
//   key agreement fails          "attest: cannot open envelope: ecdh: <reason>"
//   key derivation / cipher      their own error, not wrapped
//   Nonce not 12 bytes           "attest: cannot open envelope: bad nonce size"
//   authentication fails         ErrOpenEnvelope() itself
// The shared secret and the derived key are wiped before Open returns, on
// every path, each through env.WipeSecret. Neither the key nor the
// envelope is modified.
[[nodiscard]] base::Result<base::SecretBytes> Open(const X25519PrivateKey* key, const Envelope& envelope,
                                                   std::string_view aad, base::Env& env);
[[nodiscard]] inline base::Result<base::SecretBytes> Open(const X25519PrivateKey& key, const Envelope& envelope,
                                                          std::string_view aad, base::Env& env) {
  return Open(&key, envelope, aad, env);
}

// The steps of both halves, each checkable on its own against test vectors.

// The secrets that Open wipes before it returns, and the names under which
// it wipes them through its Env (base::Env::WipeSecret).
enum class SecretKind { kSharedSecret, kDerivedKey };
constexpr std::string_view SecretName(SecretKind kind) {
  return kind == SecretKind::kSharedSecret ? "shared secret" : "derived key";
}

// The HKDF info string.
inline constexpr std::string_view kHKDFInfo = "tavrik-attest-v1";

// An X25519 public key from its raw bytes. error when not exactly 32 bytes.
[[nodiscard]] base::Result<base::PkeyPtr> ParseX25519Public(std::string_view raw);

// X25519 key agreement; fails on an all-zero result (a low-order peer key).
[[nodiscard]] base::Result<base::SecretBytes> X25519SharedSecret(EVP_PKEY* private_key, EVP_PKEY* peer_public);

// HKDF-SHA256 (extract then expand): secret = the shared secret, salt =
// ephemeral_pub || own_pub, info = kHKDFInfo, 32 bytes of output.
[[nodiscard]] base::Result<base::SecretBytes> DeriveKey(const base::SecretBytes& shared_secret,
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

 private:
  base::CipherCtxPtr context_;
};

// A GCM cipher keyed with `key` (32 bytes for AES-256).
[[nodiscard]] base::Result<Gcm> NewGcm(const base::SecretBytes& key);

}  // namespace tavrik::attest
