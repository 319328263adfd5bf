// SPDX-License-Identifier: Apache-2.0
// The attest service's signature over its release and renewal answers, both
// halves: signing (the service's side) and verifying (the agent's).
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

#include "attest/api.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace tavrik::attest {

// The values an answer's signature covers, in digest order.
struct ResponseSigningInput {
  std::string Kind;          // "release" or "renewal"
  std::string ID;            // release id asked for, or the renewal id of the request path (unescaped)
  std::string EphemeralPub;  // the agent's own 32-byte X25519 public key
  std::string Challenge;     // renewal challenge nonce as received; empty for a release
  Envelope Sealed;           // the answer's "sealed"
  std::string RenewalID;     // the answer's "renewalId" (empty when absent)
  base::Time RenewUntil;     // the answer's "renewUntil" (zero instant when absent)
};

// The domain tag that opens every digest input.
inline constexpr std::string_view kResponseSignatureDomain = "tavrik-attest-response-v1";

// SHA-256 over ten items, each an 8-byte big-endian length followed by its
// bytes: the domain tag, Kind, ID, EphemeralPub, Challenge, Sealed.EphemeralPub,
// Sealed.Nonce, Sealed.Ciphertext, RenewalID, and RenewUntil in UTC RFC 3339
// with trailing zeros of the fraction dropped (the empty text for the zero
// instant). 32 bytes; never fails.
std::string Message(const ResponseSigningInput& input);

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

// The 64-byte Ed25519 signature of Message(input) with the 64-byte private
// key (seed then public key). Error when the key is not 64 bytes.
[[nodiscard]] base::Result<std::string> SignResponse(std::string_view private_key,
                                                     const ResponseSigningInput& input);

}  // namespace tavrik::attest
