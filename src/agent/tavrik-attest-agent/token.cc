// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/token.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "crypto/secret.h"
#include "json/json.h"
#include "text/base64.h"
#include "text/text.h"

namespace tavrik::agent {
namespace {

// A claim in seconds since the epoch as an instant, when it parses and is
// greater than zero. Nanosecond counts beyond the int64 range clamp to the
// last representable instant.
std::optional<base::Time> ClaimInstant(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto seconds = base::ParseFloat(text);
  if (!seconds.ok() || !(*seconds > 0)) return std::nullopt;
  double nanos = std::trunc(*seconds * 1e9);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (nanos >= 9223372036854775808.0) return base::Time::FromUnixNanos(std::numeric_limits<int64_t>::max());
  return base::Time::FromUnixNanos(static_cast<int64_t>(nanos));
}

}  // namespace

base::Result<TokenTimes> ParseTokenTimes(std::string_view token, base::Time fallback) {
  std::string_view text = base::TrimSpace(token);
  size_t first_dot = text.find('.');
  if (first_dot == std::string_view::npos) return base::Error::New("token is not a JWT");
  std::string_view payload = text.substr(first_dot + 1);
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);

  auto decoded = base::Base64URLDecodeRaw(payload);
  if (!decoded.ok()) return base::Error::Prefix("token payload", decoded.error());
  auto claims = base::ReadNumberTexts(*decoded, {"exp", "iat"});
  base::Wipe(*decoded);
  if (!claims.ok()) return base::Error::Prefix("token payload", claims.error());

  std::optional<base::Time> expiry = ClaimInstant((*claims)["exp"]);
  if (!expiry) return base::Error::New("token has no exp");
  base::Time issue = ClaimInstant((*claims)["iat"]).value_or(fallback);
  if (issue.Before(*expiry)) return TokenTimes{issue, *expiry};
  return TokenTimes{expiry->Add(-base::kSecond), *expiry};
}

base::Time RenewTime(base::Time issue, base::Time expiry, double f) {
  base::Duration lifetime = expiry.Sub(issue);
  double scaled = std::trunc(static_cast<double>(lifetime.count()) * f);
  int64_t nanos;
  if (std::isnan(scaled)) {
    nanos = 0;
  } else if (scaled >= 9223372036854775808.0) {
    nanos = std::numeric_limits<int64_t>::max();
  } else if (scaled < -9223372036854775808.0) {
    nanos = std::numeric_limits<int64_t>::min();
  } else {
    nanos = static_cast<int64_t>(scaled);
  }
  return issue.Add(base::Duration(nanos));
}

base::Time JitteredRenewTime(base::Time issue, base::Time expiry, double f, double jitter, double draw) {
  const base::Time latest = RenewTime(issue, expiry, f);
  // Not a clamp: a NaN draw counts as 0.
  const double within = draw > 0 ? std::min(draw, 1.0) : 0.0;
  return std::min(latest, RenewTime(issue, expiry, f - jitter * within));
}

bool SleepCtx(const base::Context& ctx, base::Duration d) {
  base::ScrubStack();
  return ctx.clock().SleepFor(ctx, d);
}

}  // namespace tavrik::agent
