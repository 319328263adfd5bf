// SPDX-License-Identifier: Apache-2.0
#include "attest/respsig.h"

#include "attest/ed25519.h"

namespace tavrik::attest {

// Checks a signature over one digest against a single key or a list of keys. The single-key form
// wraps its key in a one-element array and runs the list form, so both share the same length
// checks, and every failure returns the same error object, made on first use.
const base::Error& ErrResponseSignature() {
  static const base::Error error = base::Error::New("attest: response signature missing or invalid");
  return error;
}

base::Error VerifyResponse(std::string_view public_key, const ResponseSigningInput& input,
                           std::string_view signature) {
  const std::string_view keys[] = {public_key};
  size_t first = 0;
  return VerifyResponseWithAny(keys, first, input, signature);
}

base::Error VerifyResponseWithAny(std::span<const std::string_view> public_keys, size_t& first,
                                  const ResponseSigningInput& input, std::string_view signature) {
  if (signature.size() != kEd25519SignatureSize || public_keys.empty()) return ErrResponseSignature();
  // A kept index may lie past the end of a shorter list, so it restarts at 0. With three keys and
  // `first` at 2, the order tried is 2, 0, 1.
  if (first >= public_keys.size()) first = 0;
  std::string digest;
  for (size_t tried = 0; tried < public_keys.size(); ++tried) {
    size_t index = (first + tried) % public_keys.size();
    std::string_view key = public_keys[index];
    if (key.size() != kEd25519PublicKeySize) continue;
    // Empty means not computed yet: a list holding only keys of the wrong length costs no hashing.
    if (digest.empty()) digest = Message(input);
    if (VerifyEd25519(key, digest, signature)) {
      first = index;
      return base::Error();
    }
  }
  return ErrResponseSignature();
}

}  // namespace tavrik::attest
