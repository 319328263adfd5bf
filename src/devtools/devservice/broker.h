// SPDX-License-Identifier: Apache-2.0
// The development identity broker: the bootstrap endpoint that a warm-pool
// agent long-polls until its pod is adopted.
//
// A poll is "POST <path>?wait=N" with "Authorization: Bearer <token>". It is
// answered
//   401 {"error":"unauthorized", ...}   when the bearer token is not the configured one,
//   200 with the session description   once the pod is adopted,
//   425 {"error":"not_adopted", ...}    when it is not adopted within the wait,
// the wait being N seconds capped at max_hold (absent: no wait). A pod is
// adopted by Adopt (the admin call of DevServer) or, when adopt_after is
// set, that long after the first poll. error bodies are
// {"error": code, "error_description": text}. Scripted faults (faults())
// come before all of this.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/context.h"
#include "devservice/exchange.h"
#include "devservice/fault.h"
#include "json/json.h"
#include "time/clock.h"
#include "time/time.h"

namespace tavrik::devservice {

// The session that adopts the pod: the body of the 200 answer.
struct Adoption {
  std::string namespace_name = "default";  // "namespace"
  std::string session = "dev-session";     // "session"
  std::string agent = "dev-agent";         // "agent"
  bool attested = true;                    // "attested"
  std::string token;                       // "token": empty gives a fresh random one
  base::Time expires_at;                   // "expiresAt": zero gives an hour after adoption
  std::string spiffe_id;                   // "spiffeId": empty gives spiffe://tavrik.dev/ns/<ns>/session/<session>
  std::string jti;                         // "jti": empty gives a fresh random one
  std::map<std::string, std::string> env;  // "env": TAVRIK_RELEASE_ID, TAVRIK_NONCE, TAVRIK_ATTEST_URL, ...
};

base::Json ToJson(const Adoption& adoption);

struct BrokerSettings {
  std::string token = "dev-sa-token";          // the bearer token a poll must present
  base::Duration max_hold = 25 * base::kSecond;  // the longest a poll is held
  // When set, the pod is adopted with `adoption` this long after the first poll.
  std::optional<base::Duration> adopt_after;
  // What adopt_after adopts, and the base that the admin call overrides.
  Adoption adoption;
};

class Broker {
 public:
  // `clock` gives the default expiresAt; holds and adopt_after run on the
  // monotonic steady clock.
  explicit Broker(BrokerSettings settings, base::Clock& clock = base::SystemClock());
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Adopts the pod: every waiting and later poll answers 200 with it. The
  // defaults of Adoption are filled in; the result is returned. A later
  // call replaces it.
  Adoption Adopt(Adoption adoption);
  bool adopted() const;
  // The settings' adoption, with TAVRIK_ATTEST_URL filled in from
  // SetAttestUrl when its env lacks it.
  Adoption DefaultAdoption() const;
  // The attest service's URL for DefaultAdoption (DevServer sets its own).
  void SetAttestUrl(std::string url);

  FaultQueue& faults() { return faults_; }

  // Answers one poll; holds it until adoption, the end of the wait, or the
  // cancellation of `ctx` (then 503 "unavailable").
  Reply Handle(const base::Context& ctx, const Request& request);

  // Every poll so far, in order of arrival.
  std::vector<Request> requests() const;

 private:
  Reply Poll(const base::Context& ctx, const Request& request);
  // REQUIRES: mutex_ held.
  const Adoption& AdoptLocked(Adoption adoption);
  Adoption DefaultAdoptionLocked() const;

  BrokerSettings settings_;
  base::Clock& clock_;
  FaultQueue faults_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string attest_url_;
  std::optional<Adoption> adoption_;
  std::optional<std::chrono::steady_clock::time_point> first_poll_;
  std::vector<Request> requests_;
};

}  // namespace tavrik::devservice
