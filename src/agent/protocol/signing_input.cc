// SPDX-License-Identifier: Apache-2.0
#include "protocol/signing_input.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "crypto/ossl.h"

namespace tavrik::attest {

using base::MdCtxPtr;
using base::OpenSslError;

namespace {

// SHA-256 fed item by item: an answer's ciphertext may be large, and is
// never copied into one signing input.
class ItemHasher {
 public:
  // The null test comes first, so a failed allocation goes to Fail without reaching the digest
  // calls.
  ItemHasher() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) Fail("EVP_DigestInit_ex");
  }
  void Add(std::string_view item) {
    unsigned char size[8];
    // Most significant byte first: i = 0 shifts by 56, i = 7 by 0, so a 300-byte item is prefixed
    // 00 00 00 00 00 00 01 2C. Widening to 64 bits keeps the large shifts defined where size_t is
    // narrower.
    for (int i = 0; i < 8; ++i) size[i] = static_cast<unsigned char>(uint64_t{item.size()} >> (56 - 8 * i));
    // The length goes in before the bytes, so "ab","c" and "a","bc" give different digests. An
    // empty item still adds eight zero bytes and so keeps its place in the sequence.
    if (EVP_DigestUpdate(context_.get(), size, sizeof size) != 1 ||
        EVP_DigestUpdate(context_.get(), item.data(), item.size()) != 1) {
      Fail("EVP_DigestUpdate");
    }
  }
  // Ends the digest: call it once, with no Add afterwards.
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
    std::fprintf(stderr, "fatal: %s\n", OpenSslError(function).message().c_str());
    std::abort();
  }
  MdCtxPtr context_;
};

}  // namespace

std::string Message(const ResponseSigningInput& input) {
  // A named string, because the loop's list holds only views and this text must outlive them.
  std::string renew_until = input.renew_until.IsZero() ? std::string() : base::FormatRfc3339Utc(input.renew_until);
  ItemHasher hasher;
  for (std::string_view item :
       {kResponseSignatureDomain, std::string_view(input.kind), std::string_view(input.id),
        std::string_view(input.ephemeral_pub), std::string_view(input.challenge),
        std::string_view(input.sealed.ephemeral_pub), std::string_view(input.sealed.nonce),
        std::string_view(input.sealed.ciphertext), std::string_view(input.renewal_id), std::string_view(renew_until)}) {
    hasher.Add(item);
  }
  return hasher.Finish();
}

}  // namespace tavrik::attest
