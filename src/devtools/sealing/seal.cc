// SPDX-License-Identifier: Apache-2.0
#include "sealing/seal.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <cstring>
#include <span>

#include "attest/evp_update.h"

namespace tavrik::attest {

using base::Error;
using base::OpenSslError;
using base::PkeyPtr;
using base::Result;
using base::SecretBytes;

// Encrypts a message to an X25519 public key. Seal draws a one-time key pair and a random nonce,
// SealWith derives the AES key from them and fills the envelope, and GcmSeal does the encryption.
// A failure at any step comes back as an Error, so a caller never gets a half-filled envelope.
// Nothing is kept between calls.
Result<std::string> GcmSeal(const SecretBytes& key, std::string_view nonce, std::string_view plaintext,
                            std::string_view aad) {
  const EVP_CIPHER* cipher = EVP_aes_256_gcm();
  if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))) {
    return Error::New(fmt::format("attest: AES-256-GCM key must be 32 bytes, got {}", key.size()));
  }
  if (nonce.size() != kGCMNonceSize) return Error::New("attest: bad GCM nonce size");
  base::CipherCtxPtr owned(EVP_CIPHER_CTX_new());
  if (owned == nullptr) return Error::Prefix("attest: cipher", OpenSslError("EVP_CIPHER_CTX_new"));
  EVP_CIPHER_CTX* context = owned.get();
  // No IV length is set on the context, so OpenSSL reads GCM's default of 12 bytes; the nonce
  // check above has to come first.
  if (EVP_EncryptInit_ex(context, cipher, nullptr, key.data(), Bytes(nonce)) != 1) {
    return Error::Prefix("attest: encrypt", OpenSslError("EVP_EncryptInit_ex"));
  }
  auto update = [context](unsigned char* out, int* written, const unsigned char* in, int size) {
    return EVP_EncryptUpdate(context, out, written, in, size);
  };
  // Associated data must go in before any plaintext. The null output pointer tells OpenSSL to
  // authenticate it without producing ciphertext.
  TAVRIK_RETURN_IF_ERROR(UpdateInChunks(aad, nullptr, "EVP_EncryptUpdate(aad)", update));
  // GCM ciphertext is as long as its plaintext, so a 100-byte message puts the tag at offset 100
  // of this buffer.
  std::string sealed(plaintext.size() + kGCMTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  TAVRIK_RETURN_IF_ERROR(UpdateInChunks(plaintext, out, "EVP_EncryptUpdate", update));
  // GCM has no padding, so the final call writes no bytes here. It completes the tag, which can be
  // fetched only afterwards.
  unsigned char final_block[16];
  int final_size = 0;
  if (EVP_EncryptFinal_ex(context, final_block, &final_size) != 1) {
    return Error::Prefix("attest: encrypt", OpenSslError("EVP_EncryptFinal_ex"));
  }
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGCMTagSize), out + plaintext.size()) != 1) {
    return Error::Prefix("attest: encrypt", OpenSslError("EVP_CIPHER_CTX_ctrl(GET_TAG)"));
  }
  return sealed;
}

Result<Envelope> SealWith(const X25519PrivateKey& ephemeral, std::string_view nonce, std::string_view recipient_public,
                          std::string_view plaintext, std::string_view aad) {
  if (!ephemeral.IsX25519()) return Error::New("attest: seal: one-time key is not an X25519 private key");
  TAVRIK_ASSIGN_OR_RETURN(PkeyPtr recipient, ParseX25519Public(recipient_public));
  PkeyPtr own = ephemeral.Pkey();
  if (own == nullptr) return Error::New("attest: seal: cannot use the one-time key");
  TAVRIK_ASSIGN_OR_RETURN(SecretBytes shared_secret, X25519SharedSecret(own.get(), recipient.get()));
  // Both public keys go into the derivation, one-time key first; the opening side needs the same
  // two in the same order.
  TAVRIK_ASSIGN_OR_RETURN(SecretBytes key, DeriveKey(shared_secret, ephemeral.PublicBytes(), recipient_public));
  Envelope envelope;
  envelope.ephemeral_pub = ephemeral.PublicBytes();
  envelope.nonce = std::string(nonce);
  TAVRIK_ASSIGN_OR_RETURN(envelope.ciphertext, GcmSeal(key, nonce, plaintext, aad));
  return envelope;
}

Result<Envelope> Seal(std::string_view recipient_public, std::string_view plaintext, std::string_view aad,
                      base::Env& env) {
  TAVRIK_ASSIGN_OR_RETURN(X25519PrivateKey ephemeral, X25519PrivateKey::Generate(env));
  std::string nonce(kGCMNonceSize, '\0');
  if (Error error = env.RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(nonce.data()), nonce.size()))) {
    return Error::New(fmt::format("attest: seal: getrandom: {}", std::strerror(base::ErrnoOf(error))));
  }
  return SealWith(ephemeral, nonce, recipient_public, plaintext, aad);
}

}  // namespace tavrik::attest
