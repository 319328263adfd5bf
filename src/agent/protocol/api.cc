// SPDX-License-Identifier: Apache-2.0
#include "protocol/api.h"

#include <fmt/format.h>

#include <utility>

#include "text/base64.h"

namespace tavrik::attest {
namespace {

using base::Error;
using base::Json;
using base::JsonReader;
using base::Result;

// Additional authenticated data must match byte for byte on both sides, so a changed label no
// longer agrees with a peer that uses the old one. Because the labels differ, a result of SealAad
// never equals one of RenewalAad.
constexpr std::string_view kReleaseAADPrefix = "tavrik-release:";
constexpr std::string_view kRenewalAADPrefix = "tavrik-renewal:";

Error CertChainTypeError(std::string_view found) {
  return Error::New(
      fmt::format("json: field certChain: want an array of base64 strings, got {}", found));
}

// Find returns the last non-null match and just that one is type-checked here, whereas getters
// such as String check each match. An absent or null certChain gives an empty chain.
Result<std::vector<std::string>> ReadCertChain(const JsonReader& object) {
  std::vector<std::string> chain;
  const Json* value = object.Find("certChain");
  if (value == nullptr || value->is_null()) return chain;
  if (!value->is_array()) return CertChainTypeError(value->type_name());
  for (const Json& element : *value) {
    if (element.is_null()) {
      // An empty entry holds the place of a null, so the other certificates keep their positions:
      // ["QQ==",null] gives "A" and an empty string.
      chain.emplace_back();
      continue;
    }
    if (!element.is_string()) return CertChainTypeError(std::string("array of ") + element.type_name());
    TAVRIK_ASSIGN_OR_RETURN(std::string bytes, base::Base64Decode(element.get_ref<const std::string&>()));
    chain.push_back(std::move(bytes));
  }
  return chain;
}

// The "sealed" member of an answer (absent or null: an empty envelope).
Result<Envelope> ReadSealed(const JsonReader& answer) {
  // "Envelope" is the name that errors inside the member carry, so a bad nonce is reported as
  // Envelope.nonce, without the answer it came in.
  TAVRIK_ASSIGN_OR_RETURN(JsonReader sealed, answer.Object("sealed", "Envelope"));
  return ReadEnvelope(sealed);
}

// Serves both request types, which are read from the same single member. Missing evidence is no
// error here: it gives an Evidence read from no members, so a caller that needs it has to check.
template <typename Request>
Result<Request> RequestFromJson(const Json& value, std::string_view what) {
  TAVRIK_ASSIGN_OR_RETURN(JsonReader object, JsonReader::Read(value, what));
  TAVRIK_ASSIGN_OR_RETURN(JsonReader evidence, object.Object("evidence", "attest.Evidence"));
  Request request;
  TAVRIK_ASSIGN_OR_RETURN(request.evidence, ReadEvidence(evidence));
  return request;
}

}  // namespace

Json ToJson(const RuntimeData& value) {
  Json json = Json::object();
  json["ephemeralPubKey"] = base::Base64Encode(value.ephemeral_pub_key);
  // This nonce goes out as the text it is, and ReadRuntimeData takes it back with String. The
  // nonce of an Envelope is bytes and travels as base64.
  json["nonce"] = value.nonce;
  return json;
}

Json ToJson(const Evidence& value) {
  Json json = Json::object();
  json["teeType"] = value.tee_type;
  json["report"] = base::Base64Encode(value.report);
  json["reportData"] = base::Base64Encode(value.report_data);
  json["runtimeData"] = ToJson(value.runtime_data);
  // An empty chain is left out rather than written as []; ReadCertChain turns the missing member
  // back into an empty chain.
  if (!value.cert_chain.empty()) {
    Json chain = Json::array();
    for (const std::string& certificate : value.cert_chain) chain.push_back(base::Base64Encode(certificate));
    json["certChain"] = std::move(chain);
  }
  return json;
}

Json ToJson(const AttestRequest& value) {
  Json json = Json::object();
  json["evidence"] = ToJson(value.evidence);
  return json;
}

Json ToJson(const RenewRequest& value) {
  Json json = Json::object();
  json["evidence"] = ToJson(value.evidence);
  return json;
}

Json ToJson(const Envelope& value) {
  Json json = Json::object();
  json["ephemeralPub"] = base::Base64Encode(value.ephemeral_pub);
  json["nonce"] = base::Base64Encode(value.nonce);
  json["ciphertext"] = base::Base64Encode(value.ciphertext);
  return json;
}

Json ToJson(const AttestResponse& value) {
  Json json = Json::object();
  json["releaseId"] = value.release_id;
  json["sealed"] = ToJson(value.sealed);
  // The three members from here on are written just when set. AttestResponseFromJson accepts their
  // absence and gives empty text, a default Time and empty bytes.
  if (!value.renewal_id.empty()) json["renewalId"] = value.renewal_id;
  if (!value.renew_until.IsZero()) json["renewUntil"] = base::FormatRfc3339Utc(value.renew_until);
  if (!value.signature.empty()) json["signature"] = base::Base64Encode(value.signature);
  return json;
}

Json ToJson(const ChallengeResponse& value) {
  Json json = Json::object();
  json["nonce"] = value.nonce;
  json["expiresAt"] = base::FormatRfc3339Utc(value.expires_at);
  return json;
}

Json ToJson(const RenewResponse& value) {
  Json json = Json::object();
  // Unlike in AttestResponse, renewalId and renewUntil are written even when empty or zero;
  // signature alone is optional.
  json["renewalId"] = value.renewal_id;
  json["sealed"] = ToJson(value.sealed);
  json["renewUntil"] = base::FormatRfc3339Utc(value.renew_until);
  if (!value.signature.empty()) json["signature"] = base::Base64Encode(value.signature);
  return json;
}

Json ToJson(const ErrorResponse& value) {
  Json json = Json::object();
  json["error"] = value.error;
  json["reason"] = value.reason;
  return json;
}

Result<RuntimeData> ReadRuntimeData(const JsonReader& object) {
  RuntimeData value;
  TAVRIK_ASSIGN_OR_RETURN(value.ephemeral_pub_key, object.Bytes("ephemeralPubKey"));
  TAVRIK_ASSIGN_OR_RETURN(value.nonce, object.String("nonce"));
  return value;
}

// The first field that fails ends the read, so an error names the earliest bad field in the order
// used here. Missing fields are accepted, and values are checked for JSON type and base64, not for
// length or meaning.
Result<Evidence> ReadEvidence(const JsonReader& object) {
  Evidence value;
  TAVRIK_ASSIGN_OR_RETURN(value.tee_type, object.String("teeType"));
  TAVRIK_ASSIGN_OR_RETURN(value.report, object.Bytes("report"));
  TAVRIK_ASSIGN_OR_RETURN(value.report_data, object.Bytes("reportData"));
  TAVRIK_ASSIGN_OR_RETURN(JsonReader runtime, object.Object("runtimeData", "attest.RuntimeData"));
  TAVRIK_ASSIGN_OR_RETURN(value.runtime_data, ReadRuntimeData(runtime));
  TAVRIK_ASSIGN_OR_RETURN(value.cert_chain, ReadCertChain(object));
  return value;
}

// The type name in errors comes from the reader passed in: Envelope for a sealed member,
// attest.Envelope through EnvelopeFromJson. A missing field reads as empty bytes, so lengths are
// for the caller to check.
Result<Envelope> ReadEnvelope(const JsonReader& object) {
  Envelope value;
  TAVRIK_ASSIGN_OR_RETURN(value.ephemeral_pub, object.Bytes("ephemeralPub"));
  TAVRIK_ASSIGN_OR_RETURN(value.nonce, object.Bytes("nonce"));
  TAVRIK_ASSIGN_OR_RETURN(value.ciphertext, object.Bytes("ciphertext"));
  return value;
}

// A JSON null is accepted like an empty object; other values that are not objects are an error.
Result<Evidence> EvidenceFromJson(const Json& value) {
  TAVRIK_ASSIGN_OR_RETURN(JsonReader object, JsonReader::Read(value, "attest.Evidence"));
  return ReadEvidence(object);
}

Result<AttestRequest> AttestRequestFromJson(const Json& value) {
  return RequestFromJson<AttestRequest>(value, "attest.AttestRequest");
}

Result<RenewRequest> RenewRequestFromJson(const Json& value) {
  return RequestFromJson<RenewRequest>(value, "attest.RenewRequest");
}

Result<Envelope> EnvelopeFromJson(const Json& value) {
  TAVRIK_ASSIGN_OR_RETURN(JsonReader object, JsonReader::Read(value, "attest.Envelope"));
  return ReadEnvelope(object);
}

Result<AttestResponse> AttestResponseFromJson(const Json& value) {
  TAVRIK_ASSIGN_OR_RETURN(JsonReader reader, JsonReader::Read(value, "AttestResponse"));
  AttestResponse response;
  TAVRIK_ASSIGN_OR_RETURN(response.release_id, reader.String("releaseId"));
  TAVRIK_ASSIGN_OR_RETURN(response.sealed, ReadSealed(reader));
  TAVRIK_ASSIGN_OR_RETURN(response.renewal_id, reader.String("renewalId"));
  TAVRIK_ASSIGN_OR_RETURN(response.renew_until, reader.Instant("renewUntil"));
  TAVRIK_ASSIGN_OR_RETURN(response.signature, reader.Bytes("signature"));
  return response;
}

Result<ChallengeResponse> ChallengeResponseFromJson(const Json& value) {
  TAVRIK_ASSIGN_OR_RETURN(JsonReader reader, JsonReader::Read(value, "ChallengeResponse"));
  ChallengeResponse challenge;
  TAVRIK_ASSIGN_OR_RETURN(challenge.nonce, reader.String("nonce"));
  TAVRIK_ASSIGN_OR_RETURN(challenge.expires_at, reader.Instant("expiresAt"));
  return challenge;
}

// renewalId and renewUntil may be missing here although ToJson writes them; their defaults come
// back and no error is raised.
Result<RenewResponse> RenewResponseFromJson(const Json& value) {
  TAVRIK_ASSIGN_OR_RETURN(JsonReader reader, JsonReader::Read(value, "RenewResponse"));
  RenewResponse answer;
  TAVRIK_ASSIGN_OR_RETURN(answer.renewal_id, reader.String("renewalId"));
  TAVRIK_ASSIGN_OR_RETURN(answer.sealed, ReadSealed(reader));
  TAVRIK_ASSIGN_OR_RETURN(answer.renew_until, reader.Instant("renewUntil"));
  TAVRIK_ASSIGN_OR_RETURN(answer.signature, reader.Bytes("signature"));
  return answer;
}

// There is no way to report failure: a body that does not parse, or whose value is neither an
// object nor null, gives a default ErrorResponse.
ErrorResponse ErrorResponseFromBody(std::string_view body) {
  ErrorResponse response;
  // A stray byte in the service's text must not cost the whole text.
  auto parsed = base::ParseJsonReplacingInvalidUtf8(body);
  if (!parsed.ok()) return response;
  // The reader points into *parsed, which therefore has to stay alive until both fields are read.
  auto reader = JsonReader::Read(*parsed, "ErrorResponse");
  if (!reader.ok()) return response;
  // The fields are read independently, so {"error":5,"reason":"expired"} still gives its reason.
  if (auto error = reader->String("error"); error.ok()) response.error = std::move(*error);
  if (auto reason = reader->String("reason"); reason.ok()) response.reason = std::move(*reason);
  return response;
}

std::string SealAad(std::string_view release_id) {
  std::string aad(kReleaseAADPrefix);
  aad += release_id;
  return aad;
}

// Id r7 and nonce n3 give tavrik-renewal:r7:n3. The colon keeps the pair "ab", "c" apart from "a",
// "bc", which plain joining would both turn into abc.
std::string RenewalAad(std::string_view renewal_id, std::string_view challenge_nonce) {
  std::string aad(kRenewalAADPrefix);
  aad += renewal_id;
  aad += ':';
  aad += challenge_nonce;
  return aad;
}

}  // namespace tavrik::attest
