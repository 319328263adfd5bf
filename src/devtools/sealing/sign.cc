// SPDX-License-Identifier: Apache-2.0
#include "sealing/sign.h"

#include "attest/ed25519.h"

namespace tavrik::attest {

using base::Result;

// Signs the byte string that Message builds from the input, using the caller's Ed25519 key.
Result<std::string> SignResponse(std::string_view private_key, const ResponseSigningInput& input) {
  return SignEd25519(private_key, Message(input));
}

}  // namespace tavrik::attest
