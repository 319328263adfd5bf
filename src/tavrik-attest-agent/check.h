// The readiness query `tavrik-attest-agent check --out PATH`: a startup
// probe for the workload's containers that needs no shell in the image.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace tavrik::agent {

// The token's expiry when the file at `path` can be read, holds a token
// whose "exp" claim the renewal loop would accept (tokenTimes), and that
// expiry lies after `now`. Errors: the read failure ("open PATH: ..."),
// tokenTimes' errors, "token expired at <RFC 3339 UTC>". Never returns or
// logs the token; its bytes are wiped.
base::Result<base::Time> checkToken(const std::string& path, base::Time now);

// The query's command line after "check": `--out PATH` (default
// "/var/run/tavrik/token"). Writes "ready: token expires at <instant>" to
// standard output and returns 0, or writes "not ready: <reason>" to
// standard error and returns 1; returns 2 after a flag error, 0 after a
// help request (the flag parser's output on standard error).
int runCheck(const std::string& program, const std::vector<std::string>& args);

}  // namespace tavrik::agent
