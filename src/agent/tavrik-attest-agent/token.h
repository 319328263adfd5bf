// SPDX-License-Identifier: Apache-2.0
// Token lifetime and the renewal schedule: the token's issue and expiry
// instants from its claims, the renewal instant, and the cancellable sleep.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "context/context.h"
#include "errors/error.h"
#include "errors/result.h"
#include "http/http.h"
#include "time/time.h"

namespace tavrik::agent {

// The most bytes a token file may hold: a token is never longer than the
// service's answer that carried it.
inline constexpr size_t kMaxTokenBytes = base::kMaxResponseBody;

struct TokenTimes {
  base::Time issue;
  base::Time expiry;
  // When the token arrived by the local clock (the fallback it was read
  // with); the zero instant when that is not known.
  base::Time arrived;
  // Whether `issue` is the token's own "iat" (not the fallback).
  bool issue_claimed = false;
};

// The one reader of the token's claims, for the renewal loop, the release's
// status and the readiness check alike. Reads "iat" and "exp" from the JWT
// payload (not verified: the token's authenticity comes from its
// envelope): each a JSON number or a string holding a number literal, keys
// matched without regard to letter case, the later of two occurrences
// counting, null or absent leaving it empty. "exp" must parse (1e400 does
// not) and be greater than 0. `fallback` is when the token arrived by the
// local clock: a missing or unusable "iat" gives it;
// an issue time not before the expiry gives expiry - 1 s. bytes after the
// payload's first JSON value are not examined.
// Errors, all of class TokenClaimsError: "token is not a JWT", "token
// payload: <cause>", "token has no exp".
base::Result<TokenTimes> ParseTokenTimes(std::string_view token, base::Time fallback);

// Why ParseTokenTimes refused a token, for callers that answer with texts
// of their own that never quote a claim (the readiness check).
class TokenClaimsError : public base::ErrorRep {
 public:
  enum class Reason {
    kNotJwt,            // fewer than two "."-separated parts
    kPayloadEncoding,   // the payload is not base64url
    kPayloadNotObject,  // the payload is not a JSON object (or null)
    kClaimType,         // "exp" or "iat" (claim()) is neither a number nor a string holding one
    kNoExp,             // "exp" absent or null
    kExpOutOfRange,     // "exp" beyond the range of a double
    kExpNotPositive,    // "exp" 0 or less (exp_seconds())
  };
  TokenClaimsError(std::string message, std::shared_ptr<const base::ErrorRep> cause, Reason reason,
                   std::string_view claim = {}, double exp_seconds = 0)
      : ErrorRep(std::move(message), std::move(cause)), reason_(reason), claim_(claim), exp_seconds_(exp_seconds) {}
  Reason reason() const { return reason_; }
  std::string_view claim() const { return claim_; }
  double exp_seconds() const { return exp_seconds_; }

 private:
  Reason reason_;
  std::string_view claim_;  // a literal: "exp" or "iat"
  double exp_seconds_;
};

// How far the local clock and a token's "iat" may disagree before the
// token's instants are no longer taken as local ones: more than the time a
// token takes to arrive, less than any token's lifetime.
inline constexpr base::Duration kMaxClockSkew = 5 * base::kSecond;

// A token's issue and expiry instants by the local clock.
struct LocalTokenTimes {
  base::Time issue;
  base::Time expiry;
  // arrived - iat when that exceeds kMaxClockSkew either way, else zero.
  base::Duration skew{0};
};

// While the token's "iat" and its arrival agree within kMaxClockSkew (or
// either is unknown), the token's own instants; otherwise its lifetime
// (expiry - issue) counted from its arrival, so that a clock set wrong
// neither lets the token lapse nor renews it over and over.
LocalTokenTimes ToLocal(const TokenTimes& times);

// issue + (expiry - issue) * f, the lifetime clamped to the Duration range.
base::Time RenewTime(base::Time issue, base::Time expiry, double f);

// The renewal instant moved earlier by up to `jitter` of the lifetime:
// RenewTime at f - jitter * draw, `draw` in [0, 1] (0: RenewTime at f).
// Never later than RenewTime(issue, expiry, f).
base::Time JitteredRenewTime(base::Time issue, base::Time expiry, double f, double jitter, double draw);

// Waits `d` unless the context is cancelled first: true when the time
// passed, false on cancellation. Leaves no timer behind, and first scrubs the
// stack that the finished work used (base::ScrubStack).
bool SleepCtx(const base::Context& ctx, base::Duration d);

}  // namespace tavrik::agent
