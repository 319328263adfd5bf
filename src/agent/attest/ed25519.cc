// SPDX-License-Identifier: Apache-2.0
#include "attest/ed25519.h"

#include <fmt/format.h>

#include "crypto/ossl.h"

namespace tavrik::attest {

using base::ClearOpenSslErrors;
using base::MdCtxPtr;
using base::OpenSslError;
using base::PkeyPtr;

namespace {

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

base::Result<PkeyPtr> Ed25519PrivateKey(std::string_view private_key) {
  if (private_key.size() != kEd25519PrivateKeySize) {
    return base::Error::New(fmt::format("attest: ed25519 private key must be {} bytes, got {}",
                                        kEd25519PrivateKeySize, private_key.size()));
  }
  // Only the first 32 of the 64 bytes are passed, since OpenSSL takes the bare seed as a raw
  // Ed25519 private key and computes the public half from it.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(private_key), kEd25519SeedSize));
  if (key == nullptr) return base::Error::Prefix("attest: sign", OpenSslError("EVP_PKEY_new_raw_private_key"));
  return key;
}

base::Result<std::string> SignEd25519(std::string_view private_key, std::string_view message) {
  TAVRIK_ASSIGN_OR_RETURN(PkeyPtr key, Ed25519PrivateKey(private_key));
  return SignEd25519(key.get(), message);
}

base::Result<std::string> SignEd25519(EVP_PKEY* key, std::string_view message) {
  MdCtxPtr context(EVP_MD_CTX_new());
  if (context == nullptr) return base::Error::Prefix("attest: sign", OpenSslError("EVP_MD_CTX_new"));
  // The digest argument stays null because Ed25519 does its own hashing; naming a digest here
  // makes the init fail.
  if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1) {
    return base::Error::Prefix("attest: sign", OpenSslError("EVP_DigestSignInit"));
  }
  std::string signature(kEd25519SignatureSize, '\0');
  size_t size = signature.size();
  // One call takes the whole message, as signing hashes it twice and so cannot be fed in pieces.
  // `size` goes in as the room available, 64, and comes back as the length written, which is why
  // it is compared again.
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, Bytes(message),
                     message.size()) != 1 ||
      size != kEd25519SignatureSize) {
    return base::Error::Prefix("attest: sign", OpenSslError("EVP_DigestSign"));
  }
  return signature;
}

bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size()));
  MdCtxPtr context(EVP_MD_CTX_new());
  // The chain stops at the first failure, so neither init nor verify sees a null key or context.
  // Only a result of exactly 1 counts: 0 is a mismatch and a negative value another failure, and
  // both give false.
  bool valid = key != nullptr && context != nullptr &&
               EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
               EVP_DigestVerify(context.get(), Bytes(signature), signature.size(), Bytes(message),
                                message.size()) == 1;
  // A failed verification is an answer, not an error to report.
  ClearOpenSslErrors();
  return valid;
}

}  // namespace tavrik::attest
