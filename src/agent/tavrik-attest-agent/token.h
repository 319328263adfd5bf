// SPDX-License-Identifier: Apache-2.0
// Token lifetime and the renewal schedule: the token's issue and expiry
// instants from its claims, the renewal instant, and the cancellable sleep.
#pragma once

#include <cstddef>
#include <string_view>

#include "context/context.h"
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
};

// Reads "iat" and "exp" from the JWT payload (not verified: the token's
// authenticity comes from its envelope). A missing or unusable "iat" gives
// `fallback`; an issue time not before the expiry gives expiry - 1 s.
// Errors: "token is not a JWT", "token payload: <cause>", "token has no exp".
base::Result<TokenTimes> ParseTokenTimes(std::string_view token, base::Time fallback);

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
