// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/token.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/secret.h"
#include "json/json.h"
#include "text/base64.h"
#include "text/text.h"

namespace tavrik::agent {
namespace {

using Reason = TokenClaimsError::Reason;

// Turns a token's claims into the instants the renewal schedule runs on. ParseTokenTimes decodes
// the JWT payload and reads "exp" and "iat", ToLocal shifts the result when the local clock
// disagrees, and the renew functions pick a point within the lifetime. Each refusal of a token is
// built by Refused, whose Reason lets callers tell apart cases that share a message. `claim` is
// kept as a view, so it must be a literal.
base::Error Refused(std::string message, Reason reason, const base::Error& cause = base::Error(),
                    std::string_view claim = {}, double exp_seconds = 0) {
  return base::Error::FromRep(
      std::make_shared<TokenClaimsError>(std::move(message), cause.shared_rep(), reason, claim, exp_seconds));
}

// Why the payload's claims could not be read (`error`, of the reading of
// both): the payload itself, or which claim.
base::Error ClaimsUnreadable(std::string_view payload, const base::Error& error) {
  const std::string message = "token payload: " + error.message();
  // Finds the culprit by reading again: with no keys, only the payload's own form can fail; then
  // with "exp" alone, so "iat" is named only when "exp" reads well.
  if (!base::ReadNumberTexts(payload, {}).ok()) return Refused(message, Reason::kPayloadNotObject, error);
  const std::string_view claim = base::ReadNumberTexts(payload, {"exp"}).ok() ? "iat" : "exp";
  return Refused(message, Reason::kClaimType, error, claim);
}

// A claim in seconds since the epoch, when it parses and is greater than
// zero.
std::optional<base::Time> ClaimInstant(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto seconds = base::ParseFloat(text);
  // Written as a negated comparison so that NaN is refused too.
  if (!seconds.ok() || !(*seconds > 0)) return std::nullopt;
  return base::Time::FromUnixSeconds(*seconds);
}

// The expiry from the "exp" claim's text: it must parse and be greater than 0.
base::Result<base::Time> Expiry(const std::string& text) {
  constexpr char kNoExp[] = "token has no exp";
  if (text.empty()) return Refused(kNoExp, Reason::kNoExp);
  auto seconds = base::ParseFloat(text);
  if (!seconds.ok()) return Refused(kNoExp, Reason::kExpOutOfRange);
  if (!(*seconds > 0)) return Refused(kNoExp, Reason::kExpNotPositive, base::Error(), "exp", *seconds);
  return base::Time::FromUnixSeconds(*seconds);
}

}  // namespace

base::Result<TokenTimes> ParseTokenTimes(std::string_view token, base::Time fallback) {
  std::string_view text = base::TrimSpace(token);
  size_t first_dot = text.find('.');
  if (first_dot == std::string_view::npos) return Refused("token is not a JWT", Reason::kNotJwt);
  std::string_view payload = text.substr(first_dot + 1);
  // Without a second dot, find gives npos and the whole rest is the payload: "aaa.bbb.ccc" and
  // "aaa.bbb" both give "bbb".
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);

  // The unpadded decoder rejects "=", hence the stripping above.
  auto decoded = base::Base64UrlDecodeRaw(payload);
  if (!decoded.ok()) {
    return Refused("token payload: " + decoded.error().message(), Reason::kPayloadEncoding, decoded.error());
  }
  auto claims = base::ReadNumberTexts(*decoded, {"exp", "iat"});
  // The error must be built before the wipe, because ClaimsUnreadable reads the decoded text
  // again.
  base::Error unreadable = claims.ok() ? base::Error() : ClaimsUnreadable(*decoded, claims.error());
  base::Wipe(*decoded);
  if (!claims.ok()) return unreadable;

  TAVRIK_ASSIGN_OR_RETURN(const base::Time expiry, Expiry((*claims)["exp"]));
  std::optional<base::Time> claimed_issue = ClaimInstant((*claims)["iat"]);
  base::Time issue = claimed_issue.value_or(fallback);
  if (issue.Before(expiry)) {
    return TokenTimes{.issue = issue, .expiry = expiry, .arrived = fallback, .issue_claimed = claimed_issue.has_value()};
  }
  // With "exp" and "iat" both 1000 the issue becomes 999, which keeps the lifetime positive.
  // issue_claimed stays false, so ToLocal leaves these instants alone.
  return TokenTimes{.issue = expiry.Add(-base::kSecond), .expiry = expiry, .arrived = fallback};
}

LocalTokenTimes ToLocal(const TokenTimes& times) {
  const LocalTokenTimes own{.issue = times.issue, .expiry = times.expiry};
  if (!times.issue_claimed || times.arrived.IsZero()) return own;
  const base::Duration skew = times.arrived.Sub(times.issue);
  if (skew <= kMaxClockSkew && skew >= -kMaxClockSkew) return own;
  // With "iat" 1000, "exp" 1600 and arrival at 1100, the skew is 100 s and the token runs locally
  // from 1100 to 1700.
  return LocalTokenTimes{
      .issue = times.arrived, .expiry = times.arrived.Add(times.expiry.Sub(times.issue)), .skew = skew};
}

base::Time RenewTime(base::Time issue, base::Time expiry, double f) {
  base::Duration lifetime = expiry.Sub(issue);
  return issue.Add(base::DurationFromNanos(static_cast<double>(lifetime.count()) * f));
}

base::Time JitteredRenewTime(base::Time issue, base::Time expiry, double f, double jitter, double draw) {
  const base::Time latest = RenewTime(issue, expiry, f);
  // Not a clamp: a NaN draw counts as 0.
  const double within = draw > 0 ? std::min(draw, 1.0) : 0.0;
  // For a lifetime from 1000 to 1600, f 0.8, jitter 0.1 and draw 0.5, this gives 1450 against a
  // latest of 1480.
  return std::min(latest, RenewTime(issue, expiry, f - jitter * within));
}

bool SleepCtx(const base::Context& ctx, base::Duration d) {
  base::ScrubStack();
  return ctx.clock().SleepFor(ctx, d);
}

}  // namespace tavrik::agent
