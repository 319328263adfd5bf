// SPDX-License-Identifier: Apache-2.0
// Session tokens issued by the development attest service: compact JWTs
// signed with Ed25519 (header {"alg":"EdDSA","typ":"JWT"}).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/result.h"
#include "json/json.h"

namespace tavrik::devservice {

struct TokenClaims {
  std::string issuer;    // "iss"
  std::string subject;   // "sub": the release id
  int64_t issued_at = 0;  // "iat": seconds since the Unix epoch
  base::Json expiry = base::Json(base::Json::value_t::discarded);  // "exp": seconds since the epoch; absent when discarded
  std::string id;        // "jti"
};

// header.payload.signature, each part base64url without padding; the
// payload holds the claims in the order iss, sub, iat, exp, jti, and the
// signature is Ed25519 over the text "header.payload" with the 64-byte
// private key (seed then public key).
[[nodiscard]] base::Result<std::string> SignJwt(std::string_view private_key, const TokenClaims& claims);

}  // namespace tavrik::devservice
