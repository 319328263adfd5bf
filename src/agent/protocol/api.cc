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

constexpr std::string_view kReleaseAADPrefix = "tavrik-release:";
constexpr std::string_view kRenewalAADPrefix = "tavrik-renewal:";

Error CertChainTypeError(std::string_view found) {
  return Error::New(
      fmt::format("json: field certChain: want an array of base64 strings, got {}", found));
}

Result<std::vector<std::string>> ReadCertChain(const JsonReader& object) {
  std::vector<std::string> chain;
  const Json* value = object.Find("certChain");
  if (value == nullptr || value->is_null()) return chain;
  if (!value->is_array()) return CertChainTypeError(value->type_name());
  for (const Json& element : *value) {
    if (element.is_null()) {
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
  TAVRIK_ASSIGN_OR_RETURN(JsonReader sealed, answer.Object("sealed", "Envelope"));
  return ReadEnvelope(sealed);
}

template <typename Request>
Result<Request> RequestFromJson(const Json& value, std::string_view what) {
  TAVRIK_ASSIGN_OR_RETURN(JsonReader object, JsonReader::Read(value, what));
  TAVRIK_ASSIGN_OR_RETURN(JsonReader evidence, object.Object("evidence", "attest.Evidence"));
  Request request;
  TAVRIK_ASSIGN_OR_RETURN(request.Evidence, ReadEvidence(evidence));
  return request;
}

}  // namespace

Json ToJson(const RuntimeData& value) {
  Json json = Json::object();
  json["ephemeralPubKey"] = base::Base64Encode(value.EphemeralPubKey);
  json["nonce"] = value.Nonce;
  return json;
}

Json ToJson(const Evidence& value) {
  Json json = Json::object();
  json["teeType"] = value.TEEType;
  json["report"] = base::Base64Encode(value.Report);
  json["reportData"] = base::Base64Encode(value.ReportData);
  json["runtimeData"] = ToJson(value.RuntimeData);
  if (!value.CertChain.empty()) {
    Json chain = Json::array();
    for (const std::string& certificate : value.CertChain) chain.push_back(base::Base64Encode(certificate));
    json["certChain"] = std::move(chain);
  }
  return json;
}

Json ToJson(const AttestRequest& value) {
  Json json = Json::object();
  json["evidence"] = ToJson(value.Evidence);
  return json;
}

Json ToJson(const RenewRequest& value) {
  Json json = Json::object();
  json["evidence"] = ToJson(value.Evidence);
  return json;
}

Json ToJson(const Envelope& value) {
  Json json = Json::object();
  json["ephemeralPub"] = base::Base64Encode(value.EphemeralPub);
  json["nonce"] = base::Base64Encode(value.Nonce);
  json["ciphertext"] = base::Base64Encode(value.Ciphertext);
  return json;
}

Json ToJson(const AttestResponse& value) {
  Json json = Json::object();
  json["releaseId"] = value.ReleaseID;
  json["sealed"] = ToJson(value.Sealed);
  if (!value.RenewalID.empty()) json["renewalId"] = value.RenewalID;
  if (!value.RenewUntil.IsZero()) json["renewUntil"] = base::FormatRFC3339UTC(value.RenewUntil);
  if (!value.Signature.empty()) json["signature"] = base::Base64Encode(value.Signature);
  return json;
}

Json ToJson(const ChallengeResponse& value) {
  Json json = Json::object();
  json["nonce"] = value.Nonce;
  json["expiresAt"] = base::FormatRFC3339UTC(value.ExpiresAt);
  return json;
}

Json ToJson(const RenewResponse& value) {
  Json json = Json::object();
  json["renewalId"] = value.RenewalID;
  json["sealed"] = ToJson(value.Sealed);
  json["renewUntil"] = base::FormatRFC3339UTC(value.RenewUntil);
  if (!value.Signature.empty()) json["signature"] = base::Base64Encode(value.Signature);
  return json;
}

Json ToJson(const ErrorResponse& value) {
  Json json = Json::object();
  json["error"] = value.Error;
  json["reason"] = value.Reason;
  return json;
}

Result<RuntimeData> ReadRuntimeData(const JsonReader& object) {
  RuntimeData value;
  TAVRIK_ASSIGN_OR_RETURN(value.EphemeralPubKey, object.Bytes("ephemeralPubKey"));
  TAVRIK_ASSIGN_OR_RETURN(value.Nonce, object.String("nonce"));
  return value;
}

Result<Evidence> ReadEvidence(const JsonReader& object) {
  Evidence value;
  TAVRIK_ASSIGN_OR_RETURN(value.TEEType, object.String("teeType"));
  TAVRIK_ASSIGN_OR_RETURN(value.Report, object.Bytes("report"));
  TAVRIK_ASSIGN_OR_RETURN(value.ReportData, object.Bytes("reportData"));
  TAVRIK_ASSIGN_OR_RETURN(JsonReader runtime, object.Object("runtimeData", "attest.RuntimeData"));
  TAVRIK_ASSIGN_OR_RETURN(value.RuntimeData, ReadRuntimeData(runtime));
  TAVRIK_ASSIGN_OR_RETURN(value.CertChain, ReadCertChain(object));
  return value;
}

Result<Envelope> ReadEnvelope(const JsonReader& object) {
  Envelope value;
  TAVRIK_ASSIGN_OR_RETURN(value.EphemeralPub, object.Bytes("ephemeralPub"));
  TAVRIK_ASSIGN_OR_RETURN(value.Nonce, object.Bytes("nonce"));
  TAVRIK_ASSIGN_OR_RETURN(value.Ciphertext, object.Bytes("ciphertext"));
  return value;
}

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
  TAVRIK_ASSIGN_OR_RETURN(response.ReleaseID, reader.String("releaseId"));
  TAVRIK_ASSIGN_OR_RETURN(response.Sealed, ReadSealed(reader));
  TAVRIK_ASSIGN_OR_RETURN(response.RenewalID, reader.String("renewalId"));
  TAVRIK_ASSIGN_OR_RETURN(response.RenewUntil, reader.Instant("renewUntil"));
  TAVRIK_ASSIGN_OR_RETURN(response.Signature, reader.Bytes("signature"));
  return response;
}

Result<ChallengeResponse> ChallengeResponseFromJson(const Json& value) {
  TAVRIK_ASSIGN_OR_RETURN(JsonReader reader, JsonReader::Read(value, "ChallengeResponse"));
  ChallengeResponse challenge;
  TAVRIK_ASSIGN_OR_RETURN(challenge.Nonce, reader.String("nonce"));
  TAVRIK_ASSIGN_OR_RETURN(challenge.ExpiresAt, reader.Instant("expiresAt"));
  return challenge;
}

Result<RenewResponse> RenewResponseFromJson(const Json& value) {
  TAVRIK_ASSIGN_OR_RETURN(JsonReader reader, JsonReader::Read(value, "RenewResponse"));
  RenewResponse answer;
  TAVRIK_ASSIGN_OR_RETURN(answer.RenewalID, reader.String("renewalId"));
  TAVRIK_ASSIGN_OR_RETURN(answer.Sealed, ReadSealed(reader));
  TAVRIK_ASSIGN_OR_RETURN(answer.RenewUntil, reader.Instant("renewUntil"));
  TAVRIK_ASSIGN_OR_RETURN(answer.Signature, reader.Bytes("signature"));
  return answer;
}

ErrorResponse ErrorResponseFromBody(std::string_view body) {
  ErrorResponse response;
  // A stray byte in the service's text must not cost the whole text.
  auto parsed = base::ParseJsonReplacingInvalidUTF8(body);
  if (!parsed.ok()) return response;
  auto reader = JsonReader::Read(*parsed, "ErrorResponse");
  if (!reader.ok()) return response;
  if (auto error = reader->String("error"); error.ok()) response.Error = std::move(*error);
  if (auto reason = reader->String("reason"); reason.ok()) response.Reason = std::move(*reason);
  return response;
}

std::string SealAAD(std::string_view release_id) {
  std::string aad(kReleaseAADPrefix);
  aad += release_id;
  return aad;
}

std::string RenewalAAD(std::string_view renewal_id, std::string_view challenge_nonce) {
  std::string aad(kRenewalAADPrefix);
  aad += renewal_id;
  aad += ':';
  aad += challenge_nonce;
  return aad;
}

}  // namespace tavrik::attest
