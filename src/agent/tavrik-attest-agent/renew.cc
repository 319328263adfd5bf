// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/renew.h"

#include "attest/respsig.h"
#include "http/url.h"
#include "tavrik-attest-agent/client.h"
#include "tavrik-attest-agent/evidence.h"
#include "tavrik-attest-agent/release_request.h"

namespace tavrik::agent {

// Trades a renewal id and the kept key for a new token in two requests, a GET for the challenge
// and a POST of the evidence. The challenge's nonce links the steps: it goes into the evidence,
// the signature input and the data passed to Open, so one value must serve all three. The first
// failure returns at once, before anything later runs.
base::Result<base::SecretBytes> RenewOnce(const base::Context& ctx, base::HttpClient& client, const Config& cfg,
                                          Runtime& runtime, const std::string& renewal_id,
                                          const attest::X25519PrivateKey& key, base::Time* renew_until) {
  const std::string base_url = TrimSlash(cfg.attest_url) + "/v1/renewals/" + base::EscapePathSegment(renewal_id);

  attest::ChallengeResponse challenge;
  TAVRIK_RETURN_IF_ERROR(
      DoJson(ctx, client, "GET", base_url + "/challenge", std::nullopt, [&](const base::Json& json) -> base::Error {
        TAVRIK_ASSIGN_OR_RETURN(challenge, attest::ChallengeResponseFromJson(json));
        return base::Error();
      }));

  const std::string public_key = key.PublicBytes();
  TAVRIK_ASSIGN_OR_RETURN(attest::Evidence evidence,
                          CollectEvidence(challenge.nonce, public_key, cfg, runtime, ctx.env()));

  attest::RenewResponse answer;
  TAVRIK_RETURN_IF_ERROR(DoJson(ctx, client, "POST", base_url,
                                attest::ToJson(attest::RenewRequest{std::move(evidence)}),
                                [&](const base::Json& json) -> base::Error {
                                  TAVRIK_ASSIGN_OR_RETURN(answer, attest::RenewResponseFromJson(json));
                                  return base::Error();
                                }));

  // Skipped when no response key is configured. The id, public key and nonce in the input are this
  // call's own values, not fields of the answer, so the signature is checked against what was
  // asked. It comes before Open, so that a refused answer is not decrypted.
  if (!cfg.response_pub.empty()) {
    attest::ResponseSigningInput input{
        .kind = "renewal",
        .id = renewal_id,
        .ephemeral_pub = public_key,
        .challenge = challenge.nonce,
        .sealed = answer.sealed,
        .renewal_id = answer.renewal_id,
        .renew_until = answer.renew_until,
    };
    if (base::Error error = runtime.VerifyResponse(cfg.TrustedKeys(), input, answer.signature); !error.ok()) {
      return base::Error::Prefix("renew response", error);
    }
  }
  auto token = attest::Open(&key, answer.sealed, attest::RenewalAad(renewal_id, challenge.nonce), ctx.env());
  // Written only once the token has opened; after any failure the caller's value stays as it was.
  if (token.ok() && renew_until != nullptr) *renew_until = answer.renew_until;
  return token;
}

}  // namespace tavrik::agent
