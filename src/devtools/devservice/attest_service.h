// SPDX-License-Identifier: Apache-2.0
// The development attest service: the agent's peer for releases and
// renewals, serving the tests' in-process service and the development
// executable. It checks sample evidence for real, and hardware evidence
// ("snp", "tdx") against development roots when given them; it issues Ed25519-signed
// JWTs, seals them to the agent's key and signs its answers; faults can be
// scripted per endpoint. It is transport-independent: DevServer
// (server.h) carries its requests and answers over HTTP.
//
// Endpoints (ids are single path segments, percent-decoded):
//   POST /v1/releases/{id}/attest     body AttestRequest   -> AttestResponse
//   GET  /v1/renewals/{rid}/challenge                      -> ChallengeResponse
//   POST /v1/renewals/{rid}           body RenewRequest    -> RenewResponse
// (the records of protocol/api.h). Every other answer is an ErrorResponse,
// its reason one of the constants in `reason` below.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "attest/respsig.h"
#include "context/context.h"
#include "devservice/exchange.h"
#include "devservice/fault.h"
#include "devservice/hardware.h"
#include "devservice/keys.h"
#include "errors/result.h"
#include "protocol/api.h"
#include "time/clock.h"
#include "time/time.h"

namespace tavrik::devservice {

// The "reason" codes of the service's error answers.
namespace reason {
inline constexpr std::string_view kNotFound = "not_found";                     // 404: no such endpoint
inline constexpr std::string_view kMethodNotAllowed = "method_not_allowed";    // 405
inline constexpr std::string_view kBadPath = "bad_path";                       // 400: bad escape in the path
inline constexpr std::string_view kUnknownRelease = "unknown_release";         // 404
inline constexpr std::string_view kUnknownRenewal = "unknown_renewal";         // 404
inline constexpr std::string_view kRenewalEnded = "renewal_ended";             // 410: renewal period over
inline constexpr std::string_view kBadRequest = "bad_request";                 // 400: body is not a request
inline constexpr std::string_view kUnsupportedTee = "unsupported_tee";         // 400: teeType not accepted here
inline constexpr std::string_view kBadReport = "bad_report";                   // 400: hardware report does not verify
inline constexpr std::string_view kBadSample = "bad_sample";                   // 400: report is not a signed sample
inline constexpr std::string_view kBadSampleSignature = "bad_sample_signature";  // 400
inline constexpr std::string_view kMeasurementNotAllowed = "measurement_not_allowed";  // 403
inline constexpr std::string_view kDebugNotAllowed = "debug_not_allowed";      // 403
inline constexpr std::string_view kBadKey = "bad_key";                         // 400: unusable ephemeral key
inline constexpr std::string_view kReportDataUnbound = "report_data_unbound";  // 400: not SHA-512(nonce || key)
inline constexpr std::string_view kReportDataMismatch = "report_data_mismatch";  // 400: differs from the signed one
inline constexpr std::string_view kNonceMismatch = "nonce_mismatch";           // 400: not the release's nonce
inline constexpr std::string_view kUnknownChallenge = "unknown_challenge";     // 400: not issued here, or used
inline constexpr std::string_view kChallengeExpired = "challenge_expired";     // 400
inline constexpr std::string_view kKeyMismatch = "key_mismatch";               // 403: not the release's key
inline constexpr std::string_view kShuttingDown = "shutting_down";             // 503: the server is stopping
inline constexpr std::string_view kInternal = "internal";                      // 500
}  // namespace reason

// How hardware evidence is judged.
struct HardwareSettings {
  hardware::HardwareRoots roots;
  // MEASUREMENT (snp) or MRTD (tdx) values accepted, lower-case hex.
  std::vector<std::string> allowed_measurements;
  // Whether a debuggable guest is accepted.
  bool allow_debug = false;
  // What the platform must at least be.
  hardware::HardwarePolicy policy;
};

struct AttestServiceSettings {
  // Raw 32-byte Ed25519 public key that sample reports must be signed with.
  // May be empty when `hardware` is set: sample evidence is then refused.
  std::string sample_public_key;
  // Measurements accepted, compared exactly; nothing else is accepted.
  std::vector<std::string> allowed_measurements;
  // Whether a sample report claiming debug is accepted.
  bool allow_debug = false;
  // Accepts "snp" and "tdx" evidence as well; unset: only sample evidence.
  std::optional<HardwareSettings> hardware;
  // Signs the session tokens; a fresh key is generated when absent.
  std::optional<Ed25519KeyPair> token_key;
  std::string issuer = "tavrik-attest-dev";  // "iss" of the tokens
  base::Duration token_lifetime = 15 * base::kMinute;
  // Keys that sign answers: the first is the primary, the rest alternates
  // (see SignWith). Empty: answers carry no signature.
  std::vector<Ed25519KeyPair> response_keys;
  // How long a renewal challenge may be used.
  base::Duration challenge_lifetime = base::kMinute;
};

// A release the service will attest.
struct Release {
  std::string id;
  std::string nonce;  // the nonce the evidence must carry
  // Length of the renewal period, counted from each release; zero or less:
  // not renewable.
  base::Duration renewal_period{};
  // The renewal id handed out; empty: a fresh random one for each release.
  std::string renewal_id;
};

enum class Endpoint { kRelease, kChallenge, kRenewal };

class AttestService {
 public:
  // Error only when a token key must be generated and cannot be, or a
  // given key is malformed. `clock` gives iat/exp, renewUntil and challenge
  // expiry; it must outlive the service.
  [[nodiscard]] static base::Result<std::unique_ptr<AttestService>> Create(
      AttestServiceSettings settings, base::Clock& clock = base::SystemClock());

  AttestService(const AttestService&) = delete;
  AttestService& operator=(const AttestService&) = delete;

  // Registers a release, replacing one with the same id.
  void RegisterRelease(Release release);
  // Registers a renewal as a release of `release_id` to the raw X25519 key
  // `ephemeral_public` would have left it, replacing one with the same id,
  // so that renewals can be tried without a release first.
  void RegisterRenewal(std::string renewal_id, std::string release_id, std::string ephemeral_public,
                       base::Time renew_until);

  // The token-signing public key: 32 raw bytes, and as PEM.
  const std::string& TokenPublicKey() const { return token_public_; }
  const std::string& TokenPublicKeyPem() const { return token_public_pem_; }

  // The raw 32-byte public key of response key `index`.
  // REQUIRES: index < settings.response_keys.size().
  const std::string& ResponsePublicKey(size_t index) const;
  // Answers are signed with response key `index` from now on (0 at start).
  // REQUIRES: index < settings.response_keys.size().
  void SignWith(size_t index);

  FaultQueue& faults(Endpoint endpoint);

  // Answers one request. Waits (scripted delays) end early when `ctx` is
  // cancelled.
  Reply Handle(const base::Context& ctx, const Request& request);

  // Every request handled so far, in order of arrival.
  std::vector<Request> requests() const;
  // The status of the answer to each of requests(), in the same order; 0
  // while a request is being answered or when its connection is closed
  // without an answer.
  std::vector<int> statuses() const;

 private:
  struct RenewalState {
    std::string release_id;
    std::string ephemeral_public;
    base::Time renew_until;
    std::map<std::string, base::Time> challenges;  // outstanding nonce -> expiry
  };
  AttestService(AttestServiceSettings settings, base::Clock& clock);

  Reply Answer(const base::Context& ctx, const Request& request);
  Reply ReleaseEndpoint(base::Env& env, const std::string& release_id, const std::string& body, const EndpointChanges& changes);
  Reply ChallengeEndpoint(const std::string& renewal_id);
  Reply RenewalEndpoint(base::Env& env, const std::string& renewal_id, const std::string& body, const EndpointChanges& changes);

  // Checks the evidence; an error reply when it is refused.
  std::optional<Reply> CheckEvidence(const attest::Evidence& evidence) const;
  // The claims of sample or hardware evidence whose signature verifies, or
  // the reply refusing it.
  struct Claims {
    std::string measurement;
    bool debug = false;
    std::string report_data;
    const std::vector<std::string>* allowed = nullptr;
    bool allow_debug = false;
    std::string debug_field;  // hardware: the field that makes the guest debuggable
  };
  std::variant<Claims, Reply> VerifiedClaims(const attest::Evidence& evidence) const;
  // A token for `release_id`, issued now; with another "exp" (or none) on
  // request.
  base::Result<std::string> IssueToken(const std::string& release_id, const std::optional<base::Json>& expiry);
  // The answer's signature (empty when unsigned), tampered with on request.
  base::Result<std::string> Sign(const attest::ResponseSigningInput& input, bool tamper) const;

  AttestServiceSettings settings_;
  base::Clock& clock_;
  std::string token_public_;
  std::string token_public_pem_;
  FaultQueue release_faults_;
  FaultQueue challenge_faults_;
  FaultQueue renewal_faults_;

  mutable std::mutex mutex_;
  size_t signing_key_ = 0;
  std::map<std::string, Release> releases_;
  std::map<std::string, RenewalState> renewals_;
  std::vector<Request> requests_;
  std::vector<int> statuses_;  // one per request
};

}  // namespace tavrik::devservice
