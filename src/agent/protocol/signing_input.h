// SPDX-License-Identifier: Apache-2.0
// What the attest service's signature over its release and renewal answers
// covers, and the digest that is signed: both halves (the agent verifies in
// attest/respsig.h, the service signs) compute it here.
#pragma once

#include <string>
#include <string_view>

#include "protocol/api.h"
#include "time/time.h"

namespace tavrik::attest {

// The values an answer's signature covers, in digest order.
struct ResponseSigningInput {
  std::string kind;          // "release" or "renewal"
  std::string id;            // release id asked for, or the renewal id of the request path (unescaped)
  std::string ephemeral_pub;  // the agent's own 32-byte X25519 public key
  std::string challenge;     // renewal challenge nonce as received; empty for a release
  Envelope sealed;           // the answer's "sealed"
  std::string renewal_id;     // the answer's "renewalId" (empty when absent)
  base::Time renew_until;     // the answer's "renewUntil" (zero instant when absent)
};

// The domain tag that opens every digest input.
inline constexpr std::string_view kResponseSignatureDomain = "tavrik-attest-response-v1";

// SHA-256 over ten items, each an 8-byte big-endian length followed by its
// bytes: the domain tag, Kind, ID, ephemeral_pub, Challenge, Sealed.ephemeral_pub,
// Sealed.nonce, Sealed.ciphertext, renewal_id, and renew_until in UTC RFC 3339
// with trailing zeros of the fraction dropped (the empty text for the zero
// instant). 32 bytes; never fails.
std::string Message(const ResponseSigningInput& input);

}  // namespace tavrik::attest
