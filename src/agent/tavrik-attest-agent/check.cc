// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/check.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "attest/envelope.h"
#include "crypto/secret.h"
#include "env/fs.h"
#include "flags/flags.h"
#include "json/json.h"
#include "tavrik-attest-agent/config.h"
#include "tavrik-attest-agent/token.h"
#include "text/base64.h"
#include "text/text.h"
#include "time/clock.h"

namespace tavrik::agent {
namespace {

// Seconds since the epoch as an instant, clamped to the instants that a
// signed 64-bit count of nanoseconds can hold. The conversion truncates
// toward zero, and every double of magnitude 2^52 or more is whole, so the
// bounds compare as they would after std::trunc (which would make the agent
// need libm for this one call).
base::Time SecondsToTime(double seconds) {
  const double nanos = seconds * 1e9;
  if (nanos >= 9223372036854775808.0) return base::Time::FromUnixNanos(std::numeric_limits<int64_t>::max());
  if (nanos <= -9223372036854775808.0) return base::Time::FromUnixNanos(std::numeric_limits<int64_t>::min());
  return base::Time::FromUnixNanos(static_cast<int64_t>(nanos));
}

// The token's "exp" claim, read strictly: the payload a JSON object, "exp"
// a JSON number. The error texts are fixed, so that nothing of the token
// reaches the probe's output (pod events, logs).
base::Result<base::Time> StrictExpiry(std::string_view token) {
  std::string_view text = base::TrimSpace(token);
  const size_t first_dot = text.find('.');
  if (first_dot == std::string_view::npos) return base::Error::New("token is not a JWT");
  std::string_view payload = text.substr(first_dot + 1);
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);

  auto decoded = base::Base64URLDecodeRaw(payload);
  if (!decoded.ok()) return base::Error::New("token payload: not base64url");
  auto claims = base::ParseJson(*decoded);
  base::Wipe(*decoded);
  if (!claims.ok() || !claims->is_object()) return base::Error::New("token payload: not a JSON object");
  auto reader = base::JsonReader::Read(*claims, "claims");
  const base::Json* exp = reader.ok() ? reader->Find("exp") : nullptr;
  if (exp == nullptr) return base::Error::New("token has no exp");
  if (!exp->is_number()) return base::Error::New("token exp is not a JSON number");
  const double seconds = exp->get<double>();
  if (!std::isfinite(seconds)) return base::Error::New("token exp is out of range");
  return SecondsToTime(seconds);
}

}  // namespace

base::Result<base::Time> CheckToken(base::Env& env, const std::string& path, base::Time now) {
  // Only a regular file is read, opened without blocking and examined
  // before the first byte: a FIFO, a device or a link to one answers at
  // once, and no more than a token's worth of bytes is ever read.
  auto token = env.ReadSecretFile(
      path, base::ReadOptions{.limit = kMaxTokenBytes, .links = base::Links::kFollow, .regular_only = true});
  if (!token.ok()) return token.error();
  auto expiry = StrictExpiry(token->view());
  attest::Zero(*token);
  if (!expiry.ok()) return expiry.error();
  if (!now.Before(*expiry)) return base::Error::New("token expired at " + base::FormatRFC3339UTC(*expiry));
  return *expiry;
}

int RunCheck(base::Env& env, const std::string& program, const std::vector<std::string>& args) {
  base::FlagSet flags(program + " check");
  std::string out;
  flags.String(&out, "out", kDefaultTokenPath, "token file to check");
  std::string flag_output;
  base::FlagSet::Outcome outcome = flags.Parse(args, &flag_output);
  base::WriteAll(STDERR_FILENO, flag_output);
  if (outcome == base::FlagSet::Outcome::kHelp) return 0;
  if (outcome == base::FlagSet::Outcome::kError) return 2;

  auto expiry = CheckToken(env, out, env.clock().Now());
  if (!expiry.ok()) {
    base::WriteAll(STDERR_FILENO, "not ready: " + expiry.error().message() + "\n");
    return 1;
  }
  base::WriteAll(STDOUT_FILENO, "ready: token expires at " + base::FormatRFC3339UTC(*expiry) + "\n");
  return 0;
}

}  // namespace tavrik::agent
