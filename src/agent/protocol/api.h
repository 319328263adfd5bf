// SPDX-License-Identifier: Apache-2.0
// The wire protocol with the attest service, both directions: the requests
// the agent sends, the answers the service gives, the error body, and the
// associated data that binds a sealed token to its release or renewal. The
// agent and the development service both encode and decode with these, so a
// message changes here and both sides follow.
//
//   POST /v1/releases/{id}/attest     body AttestRequest  -> AttestResponse
//   GET  /v1/renewals/{rid}/challenge                     -> ChallengeResponse
//   POST /v1/renewals/{rid}           body RenewRequest   -> RenewResponse
//   any other status                                      -> ErrorResponse
//
// Writing (ToJson, then base::DumpJson): compact, keys in the order of the
// fields below, byte strings as standard base64 with padding, instants in
// UTC RFC 3339, optional members left out as each record says. Reading
// (Read*/…FromJson): keys match without regard to letter case, unknown keys
// are ignored, an absent key or null leaves the field empty, byte strings
// must be strict padded base64.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/result.h"
#include "json/json.h"
#include "time/time.h"

namespace tavrik::attest {

// The agent's ephemeral key and the nonce it bound into the report data.
struct RuntimeData {
  std::string ephemeral_pub_key;  // "ephemeralPubKey": raw 32-byte X25519 public key
  std::string nonce;            // "nonce": the nonce text, byte for byte
};

// Evidence that the agent runs in a trusted execution environment.
struct Evidence {
  std::string tee_type;     // "teeType": "snp", "tdx" or "sample"
  std::string report;      // "report": configfs-tsm outblob, or signedSample JSON bytes
  std::string report_data;  // "reportData": the 64 bytes bound into the report
  ::tavrik::attest::RuntimeData runtime_data;  // "runtimeData"
  std::vector<std::string> cert_chain;         // "certChain": left out when empty
};

// Body of a release request: {"evidence": ...}.
struct AttestRequest {
  ::tavrik::attest::Evidence evidence;
};

// Body of a renewal request: {"evidence": ...}.
struct RenewRequest {
  ::tavrik::attest::Evidence evidence;
};

// A session token sealed to the agent's X25519 key.
struct Envelope {
  std::string ephemeral_pub;  // "ephemeralPub": the sender's one-time X25519 public key
  std::string nonce;         // "nonce": the 12-byte AES-GCM nonce
  std::string ciphertext;    // "ciphertext": encrypted token followed by the 16-byte tag

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The body of a 200 answer to a release request. "renewalId" is left out
// when empty, "renewUntil" when the zero instant, "signature" when empty.
struct AttestResponse {
  std::string release_id;               // "releaseId"
  ::tavrik::attest::Envelope sealed;   // "sealed": absent or null reads as an empty envelope
  std::string renewal_id;               // "renewalId"
  base::Time renew_until;               // "renewUntil"
  std::string signature;               // "signature": raw Ed25519 signature
};

// The body of a 200 answer to a renewal challenge.
struct ChallengeResponse {
  std::string nonce;     // "nonce"
  base::Time expires_at;  // "expiresAt"
};

// The body of a 200 answer to a renewal request. "signature" is left out
// when empty.
struct RenewResponse {
  std::string renewal_id;               // "renewalId"
  ::tavrik::attest::Envelope sealed;   // "sealed"
  base::Time renew_until;               // "renewUntil"
  std::string signature;               // "signature"
};

// The body of every answer whose status is not 200.
struct ErrorResponse {
  std::string error;   // "error": text for people
  std::string reason;  // "reason": a stable code
};

base::Json ToJson(const RuntimeData& value);
base::Json ToJson(const Evidence& value);
base::Json ToJson(const AttestRequest& value);
base::Json ToJson(const RenewRequest& value);
base::Json ToJson(const Envelope& value);
base::Json ToJson(const AttestResponse& value);
base::Json ToJson(const ChallengeResponse& value);
base::Json ToJson(const RenewResponse& value);
base::Json ToJson(const ErrorResponse& value);

// Readers over an object already opened with base::JsonReader.
[[nodiscard]] base::Result<RuntimeData> ReadRuntimeData(const base::JsonReader& object);
[[nodiscard]] base::Result<Evidence> ReadEvidence(const base::JsonReader& object);
[[nodiscard]] base::Result<Envelope> ReadEnvelope(const base::JsonReader& object);

// Readers over a parsed JSON value (an object or null).
[[nodiscard]] base::Result<Evidence> EvidenceFromJson(const base::Json& value);
[[nodiscard]] base::Result<AttestRequest> AttestRequestFromJson(const base::Json& value);
[[nodiscard]] base::Result<RenewRequest> RenewRequestFromJson(const base::Json& value);
[[nodiscard]] base::Result<Envelope> EnvelopeFromJson(const base::Json& value);
[[nodiscard]] base::Result<AttestResponse> AttestResponseFromJson(const base::Json& value);
[[nodiscard]] base::Result<ChallengeResponse> ChallengeResponseFromJson(const base::Json& value);
[[nodiscard]] base::Result<RenewResponse> RenewResponseFromJson(const base::Json& value);

// An error body, decoded on a best-effort basis from the answer's text:
// members that fail to decode stay empty, and a stray invalid UTF-8 byte
// does not cost the whole text. Never fails.
ErrorResponse ErrorResponseFromBody(std::string_view body);

// Associated data of a release's envelope: "tavrik-release:" + release id.
std::string SealAad(std::string_view release_id);
// Associated data of a renewal's envelope:
// "tavrik-renewal:" + renewal id + ":" + challenge nonce. Nothing is escaped.
std::string RenewalAad(std::string_view renewal_id, std::string_view challenge_nonce);

}  // namespace tavrik::attest
