// SPDX-License-Identifier: Apache-2.0
// Tokens for tests: unsigned ones for code that only reads a token's
// claims, and the claims of a signed one, checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "attest/ed25519.h"
#include "json/json.h"
#include "text/base64.h"

namespace tavrik::testsupport {

// A token of three dot-separated parts whose payload is the JSON text
// `payload` (base64url without padding, then `payload_suffix` as written)
// and whose signature is not a real one: the agent reads a token's claims
// without verifying it.
inline std::string UnsignedJwt(std::string_view payload, std::string_view payload_suffix = "") {
  return "eyJhbGciOiJFZERTQSJ9." + base::Base64UrlEncodeRaw(payload) + std::string(payload_suffix) + ".c2ln";
}

// The claims of a compact JWT whose EdDSA signature verifies under the
// 32-byte `public_key`; nullopt for anything else.
inline std::optional<base::Json> VerifiedClaims(std::string_view token, std::string_view public_key) {
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto header = base::Base64UrlDecodeRaw(token.substr(0, first));
  auto payload = base::Base64UrlDecodeRaw(token.substr(first + 1, second - first - 1));
  auto signature = base::Base64UrlDecodeRaw(token.substr(second + 1));
  if (!header.ok() || !payload.ok() || !signature.ok()) return std::nullopt;
  auto header_json = base::ParseJson(*header);
  if (!header_json.ok() || !header_json->is_object() || header_json->value("alg", "") != "EdDSA") return std::nullopt;
  if (!attest::VerifyEd25519(public_key, token.substr(0, second), *signature)) return std::nullopt;
  auto claims = base::ParseJson(*payload);
  if (!claims.ok() || !claims->is_object()) return std::nullopt;
  return *claims;
}

}  // namespace tavrik::testsupport
