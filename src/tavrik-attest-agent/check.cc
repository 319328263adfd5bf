/*
 * Answers whether the token file holds an unexpired token, and turns that into a message and an
 * exit status. runCheck parses the flags and supplies the current time, while checkToken reads and
 * judges the file.
 */
#include "tavrik-attest-agent/check.h"

#include <unistd.h>

#include "attest/seal.h"
#include "base/clock.h"
#include "base/flags.h"
#include "base/fs.h"
#include "tavrik-attest-agent/token.h"

namespace tavrik::agent {

base::Result<base::Time> checkToken(const std::string& path, base::Time now) {
  auto token = base::ReadSecretFile(path);
  if (!token.ok()) return token.error();
  auto times = tokenTimes(token->view(), now);
  // Wiped before the result is examined, so the error return below leaves no token bytes in this
  // buffer either.
  attest::Zero(*token);
  if (!times.ok()) return times.error();
  // The expiry instant itself counts as expired: a token ending at 12:00:00 fails at 12:00:00.
  if (!now.Before(times->expiry)) {
    return base::Error::New("token expired at " + base::FormatRFC3339UTC(times->expiry));
  }
  return times->expiry;
}

int runCheck(const std::string& program, const std::vector<std::string>& args) {
  base::FlagSet flags(program + " check");
  std::string out;
  flags.String(&out, "out", "/var/run/tavrik/token", "token file to check");
  std::string flag_output;
  base::FlagSet::Outcome outcome = flags.Parse(args, &flag_output);
  base::WriteAll(STDERR_FILENO, flag_output);
  if (outcome == base::FlagSet::Outcome::kHelp) return 0;
  if (outcome == base::FlagSet::Outcome::kError) return 2;

  auto expiry = checkToken(out, base::SystemClock().Now());
  if (!expiry.ok()) {
    base::WriteAll(STDERR_FILENO, "not ready: " + expiry.error().message() + "\n");
    return 1;
  }
  base::WriteAll(STDOUT_FILENO, "ready: token expires at " + base::FormatRFC3339UTC(*expiry) + "\n");
  return 0;
}

}  // namespace tavrik::agent
