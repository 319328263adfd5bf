// SPDX-License-Identifier: Apache-2.0
#include "attest/respsig.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "attest/ed25519.h"
#include "base/ossl.h"

namespace tavrik::attest {

using base::MdCtxPtr;
using base::OpenSSLError;
using base::Result;

namespace {

// SHA-256 fed item by item: an answer's ciphertext may be large, and is
// never copied into one signing input.
class ItemHasher {
 public:
  ItemHasher() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) Fail("EVP_DigestInit_ex");
  }
  // The length prefix keeps item boundaries in the digest: "ab", "c" and "a", "bc" hash
  // differently, and an empty item still contributes eight zero bytes.
  void Add(std::string_view item) {
    unsigned char size[8];
    // Most significant byte first: length 300 becomes six zero bytes, then 1 and 44. Widening to
    // uint64_t keeps the shift by 56 defined where size_t has 32 bits.
    for (int i = 0; i < 8; ++i) size[i] = static_cast<unsigned char>(uint64_t{item.size()} >> (56 - 8 * i));
    if (EVP_DigestUpdate(context_.get(), size, sizeof size) != 1 ||
        EVP_DigestUpdate(context_.get(), item.data(), item.size()) != 1) {
      Fail("EVP_DigestUpdate");
    }
  }
  // Finalizes the context, so it must be the last call on this object; no Add may follow.
  std::string Finish() {
    std::string digest(32, '\0');
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(context_.get(), reinterpret_cast<unsigned char*>(digest.data()), &written) != 1 ||
        written != digest.size()) {
      Fail("EVP_DigestFinal_ex");
    }
    return digest;
  }

 private:
  // As for Sha256: a crypto library that cannot hash leaves nothing to do.
  [[noreturn]] static void Fail(const char* function) {
    std::fprintf(stderr, "fatal: %s\n", OpenSSLError(function).message().c_str());
    std::abort();
  }
  MdCtxPtr context_;
};

}  // namespace

// Signing and verifying both build their digest here. Changing the order, number or text form of
// the items invalidates signatures made before the change.
std::string Message(const ResponseSigningInput& input) {
  std::string renew_until = input.RenewUntil.IsZero() ? std::string() : base::FormatRFC3339UTC(input.RenewUntil);
  ItemHasher hasher;
  for (std::string_view item :
       {kResponseSignatureDomain, std::string_view(input.Kind), std::string_view(input.ID),
        std::string_view(input.EphemeralPub), std::string_view(input.Challenge),
        std::string_view(input.Sealed.EphemeralPub), std::string_view(input.Sealed.Nonce),
        std::string_view(input.Sealed.Ciphertext), std::string_view(input.RenewalID), std::string_view(renew_until)}) {
    hasher.Add(item);
  }
  return hasher.Finish();
}

const base::Error& ErrResponseSignature() {
  static const base::Error error = base::Error::New("attest: response signature missing or invalid");
  return error;
}

// The index that VerifyResponseWithAny reports back is of no use with a single key and is dropped.
base::Error VerifyResponse(std::string_view public_key, const ResponseSigningInput& input,
                           std::string_view signature) {
  const std::string_view keys[] = {public_key};
  size_t first = 0;
  return VerifyResponseWithAny(keys, first, input, signature);
}

base::Error VerifyResponseWithAny(std::span<const std::string_view> public_keys, size_t& first,
                                  const ResponseSigningInput& input, std::string_view signature) {
  if (signature.size() != kEd25519SignatureSize || public_keys.empty()) return ErrResponseSignature();
  // An index kept from a longer key list restarts at 0 instead of failing.
  if (first >= public_keys.size()) first = 0;
  std::string digest;
  for (size_t tried = 0; tried < public_keys.size(); ++tried) {
    // With three keys and first = 2, the order is 2, 0, 1.
    size_t index = (first + tried) % public_keys.size();
    std::string_view key = public_keys[index];
    if (key.size() != kEd25519PublicKeySize) continue;
    // Empty means not computed yet, as Message returns 32 bytes. The digest is made at the first
    // key of valid size, so a list without one causes no hashing.
    if (digest.empty()) digest = Message(input);
    if (VerifyEd25519(key, digest, signature)) {
      first = index;
      return base::Error();
    }
  }
  // When no key verifies, first keeps its value, apart from the reset above.
  return ErrResponseSignature();
}

// Signs the digest rather than the fields themselves, matching what VerifyResponseWithAny checks;
// an error from SignEd25519 is passed on as it is.
Result<std::string> SignResponse(std::string_view private_key, const ResponseSigningInput& input) {
  return SignEd25519(private_key, Message(input));
}

}  // namespace tavrik::attest
