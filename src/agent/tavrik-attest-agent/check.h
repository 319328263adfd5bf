// SPDX-License-Identifier: Apache-2.0
// The readiness query `tavrik-attest-agent check --out PATH`: a startup
// probe for the workload's containers that needs no shell in the image.
#pragma once

#include <string>
#include <vector>

#include "env/env.h"
#include "errors/result.h"
#include "time/time.h"

namespace tavrik::agent {

// The token's expiry when the file at `path` is a regular file of at most
// kMaxTokenBytes (a link to one is followed) holding a token whose claims
// the renewal loop accepts (ParseTokenTimes), and that expiry lies after
// `now`. A FIFO, a device or an oversized file is refused without waiting
// and without reading more than the limit. Errors: the read failure ("open
// PATH: ...", "read PATH: not a regular file", "read PATH: larger than
// 1048576 bytes"), "token is not a JWT", "token payload: not base64url",
// "token payload: not a JSON object", "token has no exp", "token exp is not
// a JSON number", "token iat is not a JSON number", "token exp is out of
// range", "token expired at <RFC 3339 UTC>" (an "exp" of 0 or less
// included). No error quotes the token; its bytes are wiped.
// The file is read through `env`.
base::Result<base::Time> CheckToken(base::Env& env, const std::string& path, base::Time now);

// The query's command line after "check": `--out PATH` (default
// "/var/run/tavrik/token"). Writes "ready: token expires at <instant>" to
// standard output and returns 0, or writes "not ready: <reason>" to
// standard error and returns 1; returns 2 after a flag error, 0 after a
// help request (the flag parser's output on standard error). Reads the
// file and the time through `env`.
int RunCheck(base::Env& env, const std::string& program, const std::vector<std::string>& args);

}  // namespace tavrik::agent
