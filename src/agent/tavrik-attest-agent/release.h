// SPDX-License-Identifier: Apache-2.0
// The one-shot release flow (--mode=init).
#pragma once

#include "context/context.h"
#include "errors/error.h"
#include "errors/result.h"
#include "tavrik-attest-agent/config.h"
#include "tavrik-attest-agent/settings.h"
#include "tavrik-attest-agent/state.h"
#include "tavrik-attest-agent/token.h"

namespace tavrik::agent {

// Performs one release from end to end: fresh X25519 key, evidence, the
// release request, the signature check (with trusted keys), the envelope,
// the state files of a renewable release, the token file. REQUIRES:
// `settings` checked for Purpose::kInit (or kAdopted). Returns the first
// step's error.
base::Error RunInit(const base::Context& ctx, const Settings& settings, Runtime& runtime);

// What a release leaves for the renewal loop that follows it in the same
// process (bootstrap mode).
struct Released {
  bool renewable = false;
  // The times of the token written to Out (the current time standing in for
  // a missing "iat"), or why they cannot be read.
  base::Result<TokenTimes> times;
};
// run, reporting what it released. The token is written through
// `token_dir` when given (opened by the caller before it contacted anyone),
// otherwise through one the release opens before its first request.
base::Result<Released> RunRelease(const base::Context& ctx, const Settings& settings, Runtime& runtime,
                                  TokenDirectory* token_dir = nullptr);

}  // namespace tavrik::agent
