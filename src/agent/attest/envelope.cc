// SPDX-License-Identifier: Apache-2.0
#include "attest/envelope.h"
#include "attest/evp_update.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>


namespace tavrik::attest {
namespace {

using base::CipherCtxPtr;
using base::ClearOpenSslErrors;
using base::Error;
using base::KdfCtxPtr;
using base::KdfPtr;
using base::OpenSslError;
using base::PkeyCtxPtr;
using base::PkeyPtr;
using base::Result;
using base::SecretBytes;

// "attest: cannot open envelope: <detail>", wrapping the sentinel.
Error OpenFailure(std::string_view detail) {
  return Error::Wrap(fmt::format("{}: {}", ErrOpenEnvelope().message(), detail), ErrOpenEnvelope());
}

// Wipes a secret buffer through the Env when the scope ends. Declare it
// right after the buffer, so that it runs before the buffer's own
// destructor.
class WipeOnExit {
 public:
  // Keeps references, not copies, so both the Env and the buffer must outlive this object.
  WipeOnExit(base::Env& env, SecretBytes& secret, SecretKind kind) : env_(env), secret_(secret), kind_(kind) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    env_.WipeSecret(SecretName(kind_), secret_);
  }

 private:
  base::Env& env_;
  SecretBytes& secret_;
  SecretKind kind_;
};

}  // namespace

void Zero(std::span<uint8_t> bytes) { base::Wipe(bytes.data(), bytes.size()); }
void Zero(std::span<char> bytes) { base::Wipe(bytes.data(), bytes.size()); }
void Zero(std::string& bytes) { base::Wipe(bytes); }
void Zero(base::SecretBytes& bytes) { bytes.Wipe(); }

// A constructor cannot return an error, so each failure here leaves `raw_` empty, and IsX25519()
// then reports false.
X25519PrivateKey::X25519PrivateKey(PkeyPtr key) {
  if (key == nullptr || EVP_PKEY_is_a(key.get(), "X25519") != 1) return;
  SecretBytes raw(kX25519KeySize);
  size_t size = raw.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), raw.data(), &size) != 1 || size != kX25519KeySize) {
    ClearOpenSslErrors();  // a public key only
    return;
  }
  // Going through FromRaw recomputes the public key from the scalar, so the two halves always
  // match; if that fails, the key stays empty.
  if (auto made = FromRaw(raw.view()); made.ok()) *this = std::move(*made);
}

Result<X25519PrivateKey> X25519PrivateKey::FromRaw(std::string_view raw) {
  if (raw.size() != kX25519KeySize) {
    return Error::New(fmt::format("attest: X25519 private key must be {} bytes, got {}", kX25519KeySize, raw.size()));
  }
  X25519PrivateKey made;
  made.raw_ = SecretBytes(raw);
  // `raw_` has to be filled before this call, because Pkey() returns null until the scalar is 32
  // bytes long.
  PkeyPtr key = made.Pkey();
  if (key == nullptr) return Error::Prefix("attest", OpenSslError("EVP_PKEY_new_raw_private_key"));
  std::string public_key(kX25519KeySize, '\0');
  size_t size = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_key.data()), &size) != 1 ||
      size != kX25519KeySize) {
    return Error::Prefix("attest", OpenSslError("EVP_PKEY_get_raw_public_key"));
  }
  made.public_ = std::move(public_key);
  return made;
}

Result<X25519PrivateKey> X25519PrivateKey::Generate(base::Env& env) {
  // Any 32 random bytes will do as a scalar, because X25519 fixes the required bits itself when it
  // uses them; no retry is needed.
  SecretBytes raw(kX25519KeySize);
  if (Error error = env.RandomBytes(std::span<uint8_t>(raw.data(), raw.size()))) {
    return Error::New(fmt::format("attest: getrandom: {}", std::strerror(base::ErrnoOf(error))));
  }
  return FromRaw(raw.view());
}

Result<SecretBytes> X25519PrivateKey::RawPrivate() const {
  if (!IsX25519()) return Error::New("attest: not an X25519 private key");
  return SecretBytes(raw_.view());
}

PkeyPtr X25519PrivateKey::Pkey() const {
  if (!IsX25519()) return nullptr;
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw_.data(), raw_.size()));
  return key;
}

const Error& ErrOpenEnvelope() {
  // Built on the first call and shared from then on, which avoids depending on the initialisation
  // order of globals in other files.
  static const Error error = Error::New("attest: cannot open envelope");
  return error;
}

// Runs the chain key agreement, DeriveKey, NewGcm, Gcm::Open, each step consuming the secret made
// by the one before. The associated data is used only in the last step, so a wrong value shows up
// as an authentication failure there.
Result<SecretBytes> Open(const X25519PrivateKey* key, const Envelope& envelope, std::string_view aad,
                         base::Env& env) {
  if (key == nullptr || !key->IsX25519()) return OpenFailure("need an X25519 private key");

  Result<PkeyPtr> peer = ParseX25519Public(envelope.ephemeral_pub);
  if (!peer.ok()) return OpenFailure("ephemeral key: " + peer.error().message());

  PkeyPtr own = key->Pkey();
  if (own == nullptr) return Error::Prefix("attest", OpenSslError("EVP_PKEY_new_raw_private_key"));
  Result<SecretBytes> agreed = X25519SharedSecret(own.get(), peer->get());
  if (!agreed.ok()) return OpenFailure("ecdh: " + agreed.error().message());
  // Moved into a named local so that the guard below has a lasting buffer to refer to. Locals are
  // destroyed in reverse order, so the derived key is wiped first and this secret after it.
  SecretBytes shared_secret = std::move(agreed).value();
  WipeOnExit wipe_shared_secret(env, shared_secret, SecretKind::kSharedSecret);

  std::string own_public = key->PublicBytes();
  // The recipient's public key comes from the private key held here, not from the envelope, so an
  // envelope sealed to another key yields a different derived key.
  TAVRIK_ASSIGN_OR_RETURN(SecretBytes derived_key,
                          DeriveKey(shared_secret, envelope.ephemeral_pub, own_public));
  WipeOnExit wipe_derived_key(env, derived_key, SecretKind::kDerivedKey);

  TAVRIK_ASSIGN_OR_RETURN(Gcm gcm, NewGcm(derived_key));
  // Gcm::Open checks the size too, but its error does not wrap the sentinel; checking here first
  // keeps a bad nonce recognisable through ErrOpenEnvelope().
  if (envelope.nonce.size() != gcm.NonceSize()) return OpenFailure("bad nonce size");
  return gcm.Open(envelope.nonce, envelope.ciphertext, aad);
}

// Errors here and in X25519SharedSecret carry no "attest:" prefix, because Open puts them behind
// its own message.
Result<PkeyPtr> ParseX25519Public(std::string_view raw) {
  if (raw.size() != kX25519KeySize) {
    return Error::New(fmt::format("X25519 public key must be {} bytes, got {}", kX25519KeySize, raw.size()));
  }
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, Bytes(raw), raw.size()));
  if (key == nullptr) return OpenSslError("EVP_PKEY_new_raw_public_key");
  return key;
}

Result<SecretBytes> X25519SharedSecret(EVP_PKEY* private_key, EVP_PKEY* peer_public) {
  PkeyCtxPtr context(EVP_PKEY_CTX_new(private_key, nullptr));
  if (context == nullptr) return OpenSslError("EVP_PKEY_CTX_new");
  if (EVP_PKEY_derive_init(context.get()) != 1) return OpenSslError("EVP_PKEY_derive_init");
  if (EVP_PKEY_derive_set_peer(context.get(), peer_public) != 1) return OpenSslError("EVP_PKEY_derive_set_peer");
  SecretBytes secret(kX25519KeySize);
  size_t size = secret.size();
  if (EVP_PKEY_derive(context.get(), secret.data(), &size) != 1) return OpenSslError("EVP_PKEY_derive");
  if (size != kX25519KeySize) return Error::New(fmt::format("shared secret is {} bytes, want 32", size));
  // OpenSSL refuses a low-order peer key itself; keep the check explicit.
  static constexpr unsigned char kAllZero[kX25519KeySize] = {};
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so the comparison does not reveal
  // anything about the secret through timing.
  if (CRYPTO_memcmp(secret.data(), kAllZero, kX25519KeySize) == 0) {
    return Error::New("shared secret is all zero (low-order public key)");
  }
  return secret;
}

Result<SecretBytes> DeriveKey(const SecretBytes& shared_secret, std::string_view ephemeral_pub,
                              std::string_view own_pub) {
  std::string salt;
  salt.reserve(ephemeral_pub.size() + own_pub.size());
  // The order is part of the scheme: two 32-byte keys make a 64-byte salt, and swapping them would
  // derive a different key from the one used to seal.
  salt += ephemeral_pub;
  salt += own_pub;

  KdfPtr kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (kdf == nullptr) return Error::Prefix("attest: derive key", OpenSslError("EVP_KDF_fetch(HKDF)"));
  KdfCtxPtr context(EVP_KDF_CTX_new(kdf.get()));
  if (context == nullptr) return Error::Prefix("attest: derive key", OpenSslError("EVP_KDF_CTX_new"));

  char digest[] = "SHA256";
  std::string info(kHKDFInfo);
  // The entries hold pointers, not copies, so `digest`, `info`, `salt` and the shared secret must
  // stay alive and unchanged until EVP_KDF_derive returns. The closing end entry is what stops
  // OpenSSL reading past the array.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(shared_secret.data()),
                                        shared_secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes key(32);
  if (EVP_KDF_derive(context.get(), key.data(), key.size(), params) != 1) {
    return Error::Prefix("attest: derive key", OpenSslError("EVP_KDF_derive(HKDF)"));
  }
  return key;
}

Result<Gcm> NewGcm(const SecretBytes& key) {
  const EVP_CIPHER* cipher = EVP_aes_256_gcm();
  // The cipher init below takes a bare pointer without a length, so a shorter key would be read
  // past its end.
  if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))) {
    return Error::New(fmt::format("attest: AES-256-GCM key must be 32 bytes, got {}", key.size()));
  }
  CipherCtxPtr context(EVP_CIPHER_CTX_new());
  if (context == nullptr) return Error::Prefix("attest: cipher", OpenSslError("EVP_CIPHER_CTX_new"));
  // Set the key once; each operation then sets its nonce and direction. GCM
  // uses the same key schedule for both directions.
  if (EVP_CipherInit_ex(context.get(), cipher, nullptr, key.data(), nullptr, 1) != 1) {
    return Error::Prefix("attest: cipher", OpenSslError("EVP_CipherInit_ex"));
  }
  // The nonce is also passed without a length later, so the cipher's own count must equal the size
  // that Gcm::Open checks.
  if (EVP_CIPHER_CTX_get_iv_length(context.get()) != static_cast<int>(kGCMNonceSize)) {
    return Error::New("attest: cipher: unexpected GCM nonce size");
  }
  return Gcm(std::move(context));
}

Result<SecretBytes> Gcm::Open(std::string_view nonce, std::string_view ciphertext, std::string_view aad) {
  if (nonce.size() != kGCMNonceSize) return Error::New("attest: bad GCM nonce size");
  // Without this check the subtraction below would wrap around for short input. Exactly 16 bytes
  // is allowed and means an empty body.
  if (ciphertext.size() < kGCMTagSize) return ErrOpenEnvelope();
  EVP_CIPHER_CTX* context = context_.get();
  // Null cipher and key arguments keep those already set by NewGcm; only the nonce changes and the
  // direction becomes decryption.
  if (EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, Bytes(nonce), 0) != 1) {
    return Error::Prefix("attest: decrypt", OpenSslError("EVP_CipherInit_ex"));
  }
  auto update = [context](unsigned char* out, int* written, const unsigned char* in, int size) {
    return EVP_CipherUpdate(context, out, written, in, size);
  };
  // Associated data must go in before any ciphertext, and the null output is what marks it as
  // such. Empty data makes no update call at all.
  TAVRIK_RETURN_IF_ERROR(UpdateInChunks(aad, nullptr, "EVP_CipherUpdate(aad)", update));
  // For example, 48 bytes of input split into a 32-byte body and a 16-byte tag.
  std::string_view body = ciphertext.substr(0, ciphertext.size() - kGCMTagSize);
  std::string tag(ciphertext.substr(body.size()));
  SecretBytes plaintext(body.size());
  // These bytes are decrypted but not yet authenticated; nothing may use them until
  // EVP_CipherFinal_ex has succeeded.
  TAVRIK_RETURN_IF_ERROR(UpdateInChunks(body, plaintext.data(), "EVP_CipherUpdate", update));
  // The expected tag must be set before the final call, which compares it with the one computed
  // over the associated data and body.
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
    return Error::Prefix("attest: decrypt", OpenSslError("EVP_CIPHER_CTX_ctrl(SET_TAG)"));
  }
  // GCM has no padding, so the final call writes no plaintext; the block only gives it a valid
  // place to point at.
  unsigned char final_block[16];
  int final_size = 0;
  if (EVP_CipherFinal_ex(context, final_block, &final_size) != 1) {
    ClearOpenSslErrors();
    plaintext.Clear();  // never hand out unauthenticated bytes
    // A wrong key, nonce, associated data or altered ciphertext all end here with the same error,
    // so the caller cannot tell which one it was.
    return ErrOpenEnvelope();
  }
  return plaintext;
}

}  // namespace tavrik::attest
