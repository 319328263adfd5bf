// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/check.h"

#include <unistd.h>

#include <string>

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

// The probe's own text for why the token's claims were refused: fixed
// texts, so that nothing of the token reaches the probe's output (pod
// events, logs).
std::string RefusalText(const base::Error& error) {
  const TokenClaimsError* refusal = error.As<TokenClaimsError>();
  if (refusal == nullptr) return "token payload: not a JSON object";
  switch (refusal->reason()) {
    case TokenClaimsError::Reason::kNotJwt:
      return "token is not a JWT";
    case TokenClaimsError::Reason::kPayloadEncoding:
      return "token payload: not base64url";
    case TokenClaimsError::Reason::kPayloadNotObject:
      return "token payload: not a JSON object";
    case TokenClaimsError::Reason::kClaimType:
      return "token " + std::string(refusal->claim()) + " is not a JSON number";
    case TokenClaimsError::Reason::kNoExp:
      return "token has no exp";
    case TokenClaimsError::Reason::kExpOutOfRange:
      return "token exp is out of range";
    case TokenClaimsError::Reason::kExpNotPositive:
      return "token expired at " + base::FormatRfc3339Utc(base::Time::FromUnixSeconds(refusal->exp_seconds()));
  }
  return "token payload: not a JSON object";
}

}  // namespace

base::Result<base::Time> CheckToken(base::Env& env, const std::string& path, base::Time now) {
  // Only a regular file is read, opened without blocking and examined
  // before the first byte: a FIFO, a device or a link to one answers at
  // once, and no more than a token's worth of bytes is ever read.
  auto token = env.ReadSecretFile(
      path, base::ReadOptions{.limit = kMaxTokenBytes, .links = base::Links::kFollow, .regular_only = true});
  if (!token.ok()) return token.error();
  // Read as the renewal loop reads it; only the expiry matters here.
  auto times = ParseTokenTimes(token->view(), base::Time());
  attest::Zero(*token);
  if (!times.ok()) return base::Error::New(RefusalText(times.error()));
  if (!now.Before(times->expiry)) return base::Error::New("token expired at " + base::FormatRfc3339Utc(times->expiry));
  return times->expiry;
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
  base::WriteAll(STDOUT_FILENO, "ready: token expires at " + base::FormatRfc3339Utc(*expiry) + "\n");
  return 0;
}

}  // namespace tavrik::agent
