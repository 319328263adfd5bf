// SPDX-License-Identifier: Apache-2.0
// The attest service's half of the answers' signature: signing
// (attest/respsig.h verifies). Only the development tools link it.
#pragma once

#include <string>
#include <string_view>

#include "errors/result.h"
#include "protocol/signing_input.h"

namespace tavrik::attest {

// The 64-byte Ed25519 signature of Message(input) with the 64-byte private
// key (seed then public key). error when the key is not 64 bytes.
[[nodiscard]] base::Result<std::string> SignResponse(std::string_view private_key,
                                                     const ResponseSigningInput& input);

}  // namespace tavrik::attest
