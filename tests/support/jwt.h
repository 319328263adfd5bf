// Tokens for tests that only read a token's claims.
#pragma once

#include <string>
#include <string_view>

#include "base/base64.h"

namespace tavrik::testsupport {

// A token of three dot-separated parts whose payload is the JSON text
// `payload` (base64url without padding, then `payload_suffix` as written)
// and whose signature is not a real one: the agent reads a token's claims
// without verifying it.
inline std::string UnsignedJwt(std::string_view payload, std::string_view payload_suffix = "") {
  return "eyJhbGciOiJFZERTQSJ9." + base::Base64URLEncodeRaw(payload) + std::string(payload_suffix) + ".c2ln";
}

}  // namespace tavrik::testsupport
