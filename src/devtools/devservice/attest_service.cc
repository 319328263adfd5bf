// SPDX-License-Identifier: Apache-2.0
#include "devservice/attest_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "attest/ed25519.h"
#include "attest/envelope.h"
#include "attest/respsig.h"
#include "attest/sample.h"
#include "devservice/token.h"
#include "json/json.h"
#include "protocol/report_data.h"
#include "sealing/seal.h"
#include "sealing/sign.h"
#include "text/text.h"

namespace tavrik::devservice {
namespace {

using base::Error;
using base::Json;
using base::Result;

// Number of random bytes requested for each token id, generated renewal id and challenge nonce.
constexpr size_t kRandomIdBytes = 16;

// Compares lengths only; that the two halves belong together is up to whoever supplies the pair.
// `what` names the key in the message.
base::Error CheckKeyPair(const Ed25519KeyPair& pair, std::string_view what) {
  if (pair.private_key.size() != attest::kEd25519PrivateKeySize || pair.public_key.size() != attest::kEd25519PublicKeySize) {
    return Error::New(fmt::format("devservice: {} must be a 64-byte private and a 32-byte public key", what));
  }
  return {};
}

// The instant truncated to whole seconds, as the answers show it.
base::Time WholeSeconds(base::Time t) { return base::Time::FromUnix(t.UnixSeconds()); }

// The record type is deduced from the converter passed in. Malformed JSON and a failed conversion
// come back through the same Result, so an endpoint answers both with one 400.
template <typename RequestRecord>
Result<RequestRecord> ParseBody(const std::string& body,
                                Result<RequestRecord> (*from_json)(const base::Json&)) {
  TAVRIK_ASSIGN_OR_RETURN(Json json, base::ParseJson(body));
  return from_json(json);
}

}  // namespace

Result<std::unique_ptr<AttestService>> AttestService::Create(AttestServiceSettings settings, base::Clock& clock) {
  // Without a sample key the service can still start if hardware settings are given;
  // VerifiedClaims then refuses sample evidence. With neither, or with a key of the wrong length,
  // creation fails.
  bool sample_refused = settings.sample_public_key.empty() && settings.hardware;
  if (!sample_refused && settings.sample_public_key.size() != attest::kEd25519PublicKeySize) {
    return Error::New("devservice: the sample public key must be 32 bytes");
  }
  // A missing token key is generated here, so tokens from such an instance verify only with that
  // instance's public key. The constructor dereferences token_key and relies on it being set by
  // then.
  if (!settings.token_key) {
    TAVRIK_ASSIGN_OR_RETURN(settings.token_key, GenerateEd25519());
  }
  TAVRIK_RETURN_IF_ERROR(CheckKeyPair(*settings.token_key, "the token key"));
  for (const Ed25519KeyPair& key : settings.response_keys) {
    TAVRIK_RETURN_IF_ERROR(CheckKeyPair(key, "a response key"));
  }
  // The PEM text is made before settings is moved into the service, and a failure here returns
  // before any service exists.
  TAVRIK_ASSIGN_OR_RETURN(std::string pem, Ed25519PublicPem(settings.token_key->public_key));
  std::unique_ptr<AttestService> service(new AttestService(std::move(settings), clock));
  service->token_public_pem_ = std::move(pem);
  return service;
}

// token_public_ is initialised from the member settings_, because the parameter has already been
// moved from at that point.
AttestService::AttestService(AttestServiceSettings settings, base::Clock& clock)
    : settings_(std::move(settings)), clock_(clock), token_public_(settings_.token_key->public_key) {}

void AttestService::RegisterRelease(Release release) {
  std::lock_guard lock(mutex_);
  // The id is copied first because the release is moved in the same call as its key, and the order
  // in which arguments are evaluated is not fixed. Registering an id again replaces the earlier
  // release.
  std::string id = release.id;
  releases_.insert_or_assign(std::move(id), std::move(release));
}

void AttestService::RegisterRenewal(std::string renewal_id, std::string release_id, std::string ephemeral_public,
                                    base::Time renew_until) {
  std::lock_guard lock(mutex_);
  // Replacing an existing renewal also discards its outstanding challenges, since the new state
  // starts with none.
  renewals_.insert_or_assign(std::move(renewal_id),
                             RenewalState{std::move(release_id), std::move(ephemeral_public), renew_until, {}});
}

// Takes no lock: it reads only the configured keys, and not signing_key_, which SignWith can
// change.
const std::string& AttestService::ResponsePublicKey(size_t index) const {
  assert(index < settings_.response_keys.size());
  return settings_.response_keys[index].public_key;
}

void AttestService::SignWith(size_t index) {
  std::lock_guard lock(mutex_);
  assert(index < settings_.response_keys.size());
  // The assert vanishes in builds with NDEBUG, where an index out of range leaves the current
  // signing key in place.
  if (index < settings_.response_keys.size()) signing_key_ = index;
}

FaultQueue& AttestService::faults(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::kRelease:
      return release_faults_;
    case Endpoint::kChallenge:
      return challenge_faults_;
    case Endpoint::kRenewal:
      return renewal_faults_;
  }
  // Reached only for a value outside the enumeration, which gets the release queue.
  return release_faults_;
}

std::vector<Request> AttestService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Entry i belongs to entry i of requests(). The two calls lock separately, so copies taken while
// requests arrive may differ in length.
std::vector<int> AttestService::statuses() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}

Reply AttestService::Handle(const base::Context& ctx, const Request& request) {
  // The slot is reserved before answering and found again by index, since other requests may be
  // appended meanwhile. If a second request finishes first, it still writes slot 1 and leaves slot
  // 0 alone. A status of 0 means no answer yet.
  size_t index;
  {
    std::lock_guard lock(mutex_);
    index = requests_.size();
    requests_.push_back(request);
    statuses_.push_back(0);
  }
  // Runs without the lock because the endpoints take mutex_ themselves.
  Reply reply = Answer(ctx, request);
  // A connection closed without an answer has no status to record, so its entry stays 0.
  if (reply.delivery != Delivery::kCloseWithoutAnswer) {
    std::lock_guard lock(mutex_);
    statuses_[index] = reply.status;
  }
  return reply;
}

// Maps the path to an endpoint before looking at the method, so an unknown path gets 404 and a
// known path with the wrong method gets 405 with an Allow header. For example, GET on
// v1/releases/r1/attest answers 405 and allows POST.
Reply AttestService::Answer(const base::Context& ctx, const Request& request) {
  Result<std::vector<std::string>> segments = SplitPath(request.target);
  if (!segments.ok()) return ErrorReply(400, reason::kBadPath, segments.error().message());
  const std::vector<std::string>& path = *segments;

  Endpoint endpoint;
  std::string_view method;
  if (path.size() == 4 && path[0] == "v1" && path[1] == "releases" && path[3] == "attest") {
    endpoint = Endpoint::kRelease;
    method = "POST";
  } else if (path.size() == 4 && path[0] == "v1" && path[1] == "renewals" && path[3] == "challenge") {
    endpoint = Endpoint::kChallenge;
    method = "GET";
  } else if (path.size() == 3 && path[0] == "v1" && path[1] == "renewals") {
    endpoint = Endpoint::kRenewal;
    method = "POST";
  } else {
    return ErrorReply(404, reason::kNotFound, "no such endpoint");
  }
  if (request.method != method) {
    Reply reply = ErrorReply(405, reason::kMethodNotAllowed, "method not allowed");
    reply.headers.emplace_back("Allow", std::string(method));
    return reply;
  }

  const std::string& id = path[2];
  // The next queued fault is taken only once path and method match, so a 404 or 405 uses none up.
  // The handler is passed as a callback that receives the changes the fault asks for. It captures
  // by reference, and `id` points into `segments`, which lives until Answer returns.
  return AnswerWithFault(
      ctx, faults(endpoint).Next(),
      [&](const EndpointChanges& changes) {
        switch (endpoint) {
          case Endpoint::kRelease:
            return ReleaseEndpoint(ctx.env(), id, request.body, changes);
          case Endpoint::kChallenge:
            return ChallengeEndpoint(id);
          case Endpoint::kRenewal:
            return RenewalEndpoint(ctx.env(), id, request.body, changes);
        }
        return ErrorReply(404, reason::kNotFound, "no such endpoint");
      },
      ErrorReply(503, reason::kShuttingDown, "the service is stopping"));
}

// Yields either claims backed by a verified signature or the refusal to send. Each branch also
// picks its own measurement list and debug rule, so CheckEvidence can treat all kinds alike.
// Claims.allowed points into settings_ and is valid only as long as the service.
std::variant<AttestService::Claims, Reply> AttestService::VerifiedClaims(const attest::Evidence& evidence) const {
  if (evidence.tee_type == "snp" || evidence.tee_type == "tdx") {
    if (!settings_.hardware) return ErrorReply(400, reason::kUnsupportedTee, "unsupported tee");
    const HardwareSettings& hardware = *settings_.hardware;
    const std::string& root = evidence.tee_type == "snp" ? hardware.roots.snp_ark : hardware.roots.tdx_root;
    // Hardware settings may hold a root for just one of the two kinds; the other is then answered
    // like an unknown kind.
    if (root.empty()) return ErrorReply(400, reason::kUnsupportedTee, "unsupported tee");
    Result<hardware::HardwareClaims> claims =
        evidence.tee_type == "snp"
            ? hardware::VerifySnp(evidence.report, evidence.cert_chain.empty() ? "" : evidence.cert_chain.front(),
                                  root, hardware.policy)
            : hardware::VerifyTdx(evidence.report, root, hardware.policy);
    if (!claims.ok()) return ErrorReply(400, reason::kBadReport, claims.error().message());
    return Claims{claims->measurement, claims->debug, std::move(claims->report_data), &hardware.allowed_measurements,
                  hardware.allow_debug, std::move(claims->debug_field)};
  }
  if (evidence.tee_type != "sample" || settings_.sample_public_key.empty()) {
    return ErrorReply(400, reason::kUnsupportedTee, "unsupported tee");
  }

  // The lambda gives the macro a function returning Result to leave from; VerifiedClaims itself
  // returns a variant and has to turn the error into a reply.
  Result<attest::SignedSample> sample = [&]() -> Result<attest::SignedSample> {
    TAVRIK_ASSIGN_OR_RETURN(Json json, base::ParseJson(evidence.report));
    return attest::SignedSampleFromJson(json);
  }();
  if (!sample.ok()) {
    return ErrorReply(400, reason::kBadSample, "report is not a signed sample: " + sample.error().message());
  }
  // The signature is checked over the payload bytes as received, before they are parsed, so no
  // field of an unsigned payload is read.
  if (!attest::VerifyEd25519(settings_.sample_public_key, sample->payload, sample->signature)) {
    return ErrorReply(400, reason::kBadSampleSignature, "sample signature does not verify");
  }
  Result<attest::SampleReport> report = [&]() -> Result<attest::SampleReport> {
    TAVRIK_ASSIGN_OR_RETURN(Json json, base::ParseJson(sample->payload));
    return attest::SampleReportFromJson(json);
  }();
  if (!report.ok()) return ErrorReply(400, reason::kBadSample, "sample payload: " + report.error().message());
  return Claims{report->measurement, report->debug, report->report_data, &settings_.allowed_measurements,
                settings_.allow_debug};
}

// An empty result means the evidence passed. The order of the checks decides which reason is
// reported when several fail: a measurement that is not allowed gives 403 even if the key is also
// malformed. Whether the nonce is the expected one is left to the endpoints.
std::optional<Reply> AttestService::CheckEvidence(const attest::Evidence& evidence) const {
  std::variant<Claims, Reply> verified = VerifiedClaims(evidence);
  if (Reply* refused = std::get_if<Reply>(&verified)) return std::move(*refused);
  const Claims& claims = std::get<Claims>(verified);

  const std::vector<std::string>& allowed = *claims.allowed;
  // The match is an exact string comparison, so letter case counts, and an empty list refuses
  // every measurement.
  if (std::find(allowed.begin(), allowed.end(), claims.measurement) == allowed.end()) {
    return ErrorReply(403, reason::kMeasurementNotAllowed,
                      "measurement " + base::Quote(claims.measurement) + " is not allowed");
  }
  if (claims.debug && !claims.allow_debug) {
    return ErrorReply(403, reason::kDebugNotAllowed,
                      claims.debug_field.empty() ? "debug environments are not allowed"
                                                 : "debug environments are not allowed: " + claims.debug_field);
  }

  const attest::RuntimeData& runtime = evidence.runtime_data;
  if (runtime.ephemeral_pub_key.size() != attest::kX25519KeySize) {
    return ErrorReply(400, reason::kBadKey,
                      fmt::format("ephemeral key must be 32 bytes, got {}", runtime.ephemeral_pub_key.size()));
  }
  // This and the next comparison form one chain: nonce and key hash to the evidence's report data,
  // which must equal the report data under the signature. Without the second step, a genuine
  // report could be sent along with someone else's key.
  if (evidence.report_data != attest::ReportData(runtime.nonce, runtime.ephemeral_pub_key)) {
    return ErrorReply(400, reason::kReportDataUnbound,
                      "report data is not the SHA-512 of the nonce and the ephemeral key");
  }
  if (claims.report_data != evidence.report_data) {
    return ErrorReply(400, reason::kReportDataMismatch, "report data differs from the signed report's");
  }
  return std::nullopt;
}

// The expiry override is JSON rather than a time, so a fault can put any value into the claim.
// Without it, expiry is issue time plus lifetime: issued at 1000 with 300 seconds gives 1300.
Result<std::string> AttestService::IssueToken(const std::string& release_id,
                                              const std::optional<base::Json>& expiry) {
  base::Time now = clock_.Now();
  TokenClaims claims;
  claims.issuer = settings_.issuer;
  claims.subject = release_id;
  claims.issued_at = now.UnixSeconds();
  claims.expiry = expiry ? *expiry : base::Json(now.Add(settings_.token_lifetime).UnixSeconds());
  claims.id = RandomHex(kRandomIdBytes);
  return SignJwt(settings_.token_key->private_key.view(), claims);
}

// Reads signing_key_ without locking, so the caller must hold mutex_, as both endpoints do.
Result<std::string> AttestService::Sign(const attest::ResponseSigningInput& input, bool tamper) const {
  // Without response keys, answers go out with an empty signature. If tampering is asked for, a
  // field of the right size is sent so that there is still something to reject.
  if (settings_.response_keys.empty()) {
    return tamper ? std::string(attest::kEd25519SignatureSize, '\0') : std::string();
  }
  TAVRIK_ASSIGN_OR_RETURN(std::string signature,
                          attest::SignResponse(settings_.response_keys[signing_key_].private_key.view(), input));
  // Flipping the lowest bit always changes the byte, for example 0x40 to 0x41, and keeps the
  // length, so the failure shows up in verification and not in parsing.
  if (tamper) signature[0] = static_cast<char>(signature[0] ^ 1);
  return signature;
}

Reply AttestService::ReleaseEndpoint(base::Env& env, const std::string& release_id, const std::string& body,
                                     const EndpointChanges& changes) {
  // Held to the end, because `release` refers into the map and renewals_ and signing_key_ are used
  // further down.
  std::lock_guard lock(mutex_);
  auto found = releases_.find(release_id);
  if (found == releases_.end()) {
    return ErrorReply(404, reason::kUnknownRelease, "unknown release " + base::Quote(release_id));
  }
  const Release& release = found->second;

  Result<attest::AttestRequest> request = ParseBody(body, &attest::AttestRequestFromJson);
  if (!request.ok()) return ErrorReply(400, reason::kBadRequest, "request body: " + request.error().message());
  const attest::Evidence& evidence = request->evidence;
  if (std::optional<Reply> refused = CheckEvidence(evidence)) return *refused;
  // CheckEvidence has tied this nonce to the signed report; comparing it with the registered one
  // ties the report to this release.
  if (evidence.runtime_data.nonce != release.nonce) {
    return ErrorReply(400, reason::kNonceMismatch, "nonce does not match the release");
  }
  const std::string& agent_key = evidence.runtime_data.ephemeral_pub_key;

  Result<std::string> token = IssueToken(release_id, changes.token_expiry);
  if (!token.ok()) return ErrorReply(500, reason::kInternal, token.error().message());
  // The release id is bound in as associated data. With the misbind fault the token for r1 is
  // sealed under "r1-other", so opening it with r1 fails even though the key is right.
  Result<attest::Envelope> sealed =
      attest::Seal(agent_key, *token, attest::SealAad(changes.misbind_envelope ? release_id + "-other" : release_id),
                   env);
  // The plaintext token is wiped before the result is examined, so the error return does not skip
  // it.
  base::Wipe(*token);
  if (!sealed.ok()) return ErrorReply(400, reason::kBadKey, "cannot seal to the ephemeral key: " + sealed.error().message());

  // Collects the values to be signed; the answer is later filled from the same values, so what is
  // sent matches what was signed.
  attest::ResponseSigningInput signed_values;
  signed_values.kind = "release";
  signed_values.id = release_id;
  signed_values.ephemeral_pub = agent_key;
  signed_values.sealed = *sealed;
  // Without a renewal period, renewal_id and renew_until keep their defaults and no renewal is
  // registered.
  if (release.renewal_period > base::Duration::zero()) {
    signed_values.renewal_id = release.renewal_id.empty() ? "rn-" + RandomHex(kRandomIdBytes) : release.renewal_id;
    // Truncated before it is stored, signed and sent, so all three agree: at 100.7 s with a period
    // of 60 s the renewal ends at 160, not 160.7.
    signed_values.renew_until = WholeSeconds(clock_.Now().Add(release.renewal_period));
    // Remembers the agent's key, which every renewal must present again. With a fixed renewal id,
    // a repeated attestation replaces the earlier state and its challenges.
    renewals_.insert_or_assign(signed_values.renewal_id,
                               RenewalState{release_id, agent_key, signed_values.renew_until, {}});
  }
  Result<std::string> signature = Sign(signed_values, changes.tamper_signature);
  if (!signature.ok()) return ErrorReply(500, reason::kInternal, signature.error().message());

  // The fields are moved out only now, after Sign has read them.
  attest::AttestResponse answer{.release_id = release_id,
                                .sealed = std::move(signed_values.sealed),
                                .renewal_id = std::move(signed_values.renewal_id),
                                .renew_until = signed_values.renew_until,
                                .signature = std::move(*signature)};
  return JsonReply(200, attest::ToJson(answer));
}

Reply AttestService::ChallengeEndpoint(const std::string& renewal_id) {
  std::lock_guard lock(mutex_);
  auto found = renewals_.find(renewal_id);
  if (found == renewals_.end()) {
    return ErrorReply(404, reason::kUnknownRenewal, "unknown renewal " + base::Quote(renewal_id));
  }
  RenewalState& renewal = found->second;
  base::Time now = clock_.Now();
  // The end instant itself already counts as over; challenge expiry below follows the same rule.
  if (now >= renewal.renew_until) return ErrorReply(410, reason::kRenewalEnded, "the renewal period is over");

  // Expired challenges are dropped each time a new one is issued, so unused ones do not pile up.
  // Several unexpired ones may be outstanding at once.
  std::erase_if(renewal.challenges, [&](const auto& entry) { return now >= entry.second; });
  std::string nonce = RandomHex(kRandomIdBytes);
  base::Time expires = now.Add(settings_.challenge_lifetime);
  // Stores a copy of the nonce, because the reply below moves the original.
  renewal.challenges.emplace(nonce, expires);

  return JsonReply(200, attest::ToJson(attest::ChallengeResponse{.nonce = std::move(nonce), .expires_at = expires}));
}

// Trades a challenge from ChallengeEndpoint for a new token. The checks run from renewal to
// challenge to key to evidence, and the challenge is used up partway, so a refusal after that
// point means asking for a new one.
Reply AttestService::RenewalEndpoint(base::Env& env, const std::string& renewal_id, const std::string& body,
                                     const EndpointChanges& changes) {
  std::lock_guard lock(mutex_);
  auto found = renewals_.find(renewal_id);
  if (found == renewals_.end()) {
    return ErrorReply(404, reason::kUnknownRenewal, "unknown renewal " + base::Quote(renewal_id));
  }
  RenewalState& renewal = found->second;
  base::Time now = clock_.Now();
  if (now >= renewal.renew_until) return ErrorReply(410, reason::kRenewalEnded, "the renewal period is over");

  Result<attest::RenewRequest> request = ParseBody(body, &attest::RenewRequestFromJson);
  if (!request.ok()) return ErrorReply(400, reason::kBadRequest, "request body: " + request.error().message());
  const attest::Evidence& evidence = request->evidence;
  // Refers to the string inside the request, not to the map's key, so it stays valid after the
  // entry is erased.
  const std::string& challenge = evidence.runtime_data.nonce;

  auto outstanding = renewal.challenges.find(challenge);
  if (outstanding == renewal.challenges.end()) {
    return ErrorReply(400, reason::kUnknownChallenge,
                      "challenge " + base::Quote(challenge) + " was not issued for this renewal, or was used");
  }
  // Copied out first, since erasing invalidates the iterator.
  base::Time expires = outstanding->second;
  // Erased before the remaining checks so that a challenge works at most once, even when the
  // request is then refused. A malformed body is turned away earlier and uses up nothing.
  renewal.challenges.erase(outstanding);
  if (now >= expires) return ErrorReply(400, reason::kChallengeExpired, "the challenge has expired");
  // Only the key that attested for the release may renew, so valid evidence from another
  // environment with its own key gets 403.
  if (evidence.runtime_data.ephemeral_pub_key != renewal.ephemeral_public) {
    return ErrorReply(403, reason::kKeyMismatch, "key mismatch: the evidence's key is not the release's");
  }
  // The report data covers the nonce, which here is the challenge, so passing this check shows the
  // report was made for this challenge.
  if (std::optional<Reply> refused = CheckEvidence(evidence)) return *refused;

  // The token's subject is the release, as in the first token, not the renewal id.
  Result<std::string> token = IssueToken(renewal.release_id, changes.token_expiry);
  if (!token.ok()) return ErrorReply(500, reason::kInternal, token.error().message());
  // The associated data names both the renewal and the challenge, so an envelope from an earlier
  // renewal does not open in answer to a later challenge.
  Result<attest::Envelope> sealed =
      attest::Seal(renewal.ephemeral_public, *token,
                   attest::RenewalAad(renewal_id, changes.misbind_envelope ? challenge + "-other" : challenge),
                   env);
  base::Wipe(*token);
  if (!sealed.ok()) return ErrorReply(400, reason::kBadKey, "cannot seal to the ephemeral key: " + sealed.error().message());

  // Unlike a release answer, this one also signs the challenge, which ties the signature to this
  // exchange.
  attest::ResponseSigningInput signed_values;
  signed_values.kind = "renewal";
  signed_values.id = renewal_id;
  signed_values.ephemeral_pub = renewal.ephemeral_public;
  signed_values.challenge = challenge;
  signed_values.sealed = *sealed;
  signed_values.renewal_id = renewal_id;
  // The end set at release time is repeated unchanged: renewing gives a new token but does not
  // extend the period.
  signed_values.renew_until = renewal.renew_until;
  Result<std::string> signature = Sign(signed_values, changes.tamper_signature);
  if (!signature.ok()) return ErrorReply(500, reason::kInternal, signature.error().message());

  attest::RenewResponse answer{.renewal_id = renewal_id,
                               .sealed = std::move(signed_values.sealed),
                               .renew_until = renewal.renew_until,
                               .signature = std::move(*signature)};
  return JsonReply(200, attest::ToJson(answer));
}

}  // namespace tavrik::devservice
