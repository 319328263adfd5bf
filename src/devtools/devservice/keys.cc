// SPDX-License-Identifier: Apache-2.0
#include "devservice/keys.h"

#include <openssl/pem.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <utility>

#include "attest/ed25519.h"
#include "crypto/ossl.h"

namespace tavrik::devservice {
namespace {

using base::OpenSslError;
using base::PkeyPtr;
using base::Error;
using base::Result;

// Moves Ed25519 keys between raw bytes and PEM through OpenSSL. GenerateEd25519 only draws a
// random seed and hands it to Ed25519FromSeed, which derives the public half, so both ways of
// making a pair share one layout. The two PEM writers check the length, load the raw bytes into an
// OpenSSL key and print it to a memory BIO that TakeBio copies out. Failures come back as errors
// prefixed "devservice".
const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The bytes written to a memory BIO.
Result<std::string> TakeBio(BIO* bio) {
  char* data = nullptr;
  // The BIO keeps ownership of the buffer that data points to, so the text is copied before the
  // caller's BioPtr frees it.
  long size = BIO_get_mem_data(bio, &data);
  if (size < 0 || (size > 0 && data == nullptr)) return Error::New("devservice: BIO_get_mem_data failed");
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

Result<Ed25519KeyPair> Ed25519FromSeed(std::string_view seed) {
  if (seed.size() != attest::kEd25519SeedSize) {
    return Error::New(fmt::format("devservice: ed25519 seed must be 32 bytes, got {}", seed.size()));
  }
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
  if (key == nullptr) return Error::Prefix("devservice", OpenSslError("EVP_PKEY_new_raw_private_key"));
  Ed25519KeyPair pair;
  pair.public_key.assign(attest::kEd25519PublicKeySize, '\0');
  // In and out parameter: OpenSSL reads the buffer's capacity here and writes back the length it
  // used.
  size_t size = pair.public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pair.public_key.data()), &size) != 1) {
    return Error::Prefix("devservice", OpenSslError("EVP_PKEY_get_raw_public_key"));
  }
  // Bytes 0 to 31 hold the seed and 32 to 63 the public key; Ed25519PrivatePem relies on the seed
  // coming first.
  pair.private_key = base::SecretBytes(attest::kEd25519PrivateKeySize);
  std::copy(seed.begin(), seed.end(), pair.private_key.chars());
  std::copy(pair.public_key.begin(), pair.public_key.end(), pair.private_key.chars() + attest::kEd25519SeedSize);
  return pair;
}

Result<Ed25519KeyPair> GenerateEd25519() {
  base::SecretBytes seed(attest::kEd25519SeedSize);
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return Error::Prefix("devservice", OpenSslError("RAND_priv_bytes"));
  }
  return Ed25519FromSeed(seed.view());
}

Result<base::SecretBytes> Ed25519PrivatePem(std::string_view private_key) {
  if (private_key.size() != attest::kEd25519PrivateKeySize) {
    return Error::New("devservice: ed25519 private key must be 64 bytes");
  }
  // Only the first 32 bytes, the seed, go to OpenSSL, which derives the public key again; the
  // stored public half is not compared with it.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(private_key),
                                           attest::kEd25519SeedSize));
  if (key == nullptr) return Error::Prefix("devservice", OpenSslError("EVP_PKEY_new_raw_private_key"));
  // A secure-memory BIO, unlike the plain one used for the public key, because the text written to
  // it contains the private key.
  base::BioPtr bio(BIO_new(BIO_s_secmem()));
  if (bio == nullptr) return Error::Prefix("devservice", OpenSslError("BIO_new"));
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error::Prefix("devservice", OpenSslError("PEM_write_bio_PKCS8PrivateKey"));
  }
  TAVRIK_ASSIGN_OR_RETURN(std::string pem, TakeBio(bio.get()));
  return base::SecretBytes::Adopt(std::move(pem));
}

Result<std::string> Ed25519PublicPem(std::string_view public_key) {
  if (public_key.size() != attest::kEd25519PublicKeySize) {
    return Error::New("devservice: ed25519 public key must be 32 bytes");
  }
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size()));
  if (key == nullptr) return Error::Prefix("devservice", OpenSslError("EVP_PKEY_new_raw_public_key"));
  base::BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr) return Error::Prefix("devservice", OpenSslError("BIO_new"));
  if (PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
    return Error::Prefix("devservice", OpenSslError("PEM_write_bio_PUBKEY"));
  }
  return TakeBio(bio.get());
}

}  // namespace tavrik::devservice
