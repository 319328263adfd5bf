// SPDX-License-Identifier: Apache-2.0
#include "devservice/token.h"

#include "attest/ed25519.h"
#include "json/json.h"
#include "text/base64.h"

namespace tavrik::devservice {

// Builds a compact JWT: header and payload are each dumped as JSON and base64url-encoded, joined
// with a dot, and that exact text is signed. The result reuses signing_input unchanged, because a
// signature over any other text would not match. A signing error is returned in place of a token.
base::Result<std::string> SignJwt(std::string_view private_key, const TokenClaims& claims) {
  base::Json header = base::Json::object();
  header["alg"] = "EdDSA";
  header["typ"] = "JWT";
  base::Json payload = base::Json::object();
  payload["iss"] = claims.issuer;
  payload["sub"] = claims.subject;
  payload["iat"] = claims.issued_at;
  // A discarded Json is no value at all, unlike null, so the member is left out instead of being
  // dumped.
  if (!claims.expiry.is_discarded()) payload["exp"] = claims.expiry;
  payload["jti"] = claims.id;
  std::string signing_input = base::Base64UrlEncodeRaw(base::DumpJson(header)) + "." +
                              base::Base64UrlEncodeRaw(base::DumpJson(payload));
  TAVRIK_ASSIGN_OR_RETURN(std::string signature, attest::SignEd25519(private_key, signing_input));
  return signing_input + "." + base::Base64UrlEncodeRaw(signature);
}

}  // namespace tavrik::devservice
