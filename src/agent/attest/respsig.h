// SPDX-License-Identifier: Apache-2.0
// The attest service's signature over its release and renewal answers, the
// agent's half: verifying (the service signs with the development tools,
// sealing/sign.h; protocol/signing_input.h holds what is signed).
//
// The signature is pure Ed25519 over a 32-byte digest (message) of the values
// the answer vouches for: what the agent asked for, the key the token was
// sealed to, the challenge, the sealed token and the renewal terms. With it a
// party on the path can neither swap the sealed token nor change the terms.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "protocol/signing_input.h"

namespace tavrik::attest {

// "attest: response signature missing or invalid": the only error of
// VerifyResponse, returned unwrapped.
const base::Error& ErrResponseSignature();

// No error when `signature` is a valid Ed25519 signature of Message(input)
// under `public_key`; otherwise ErrResponseSignature(). A key that is not 32
// bytes or a signature that is not 64 bytes fails before any hashing.
[[nodiscard]] base::Error VerifyResponse(std::string_view public_key, const ResponseSigningInput& input,
                                         std::string_view signature);

// As VerifyResponse, under any of `public_keys`: the digest is computed
// once, and the keys are tried starting at index `first` (wrapping round),
// which is set to the index of the key that verified, so that a caller
// keeping it tries that key first next time.
[[nodiscard]] base::Error VerifyResponseWithAny(std::span<const std::string_view> public_keys, size_t& first,
                                                const ResponseSigningInput& input, std::string_view signature);

}  // namespace tavrik::attest
