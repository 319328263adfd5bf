// SPDX-License-Identifier: Apache-2.0
// One renewal exchange: a fresh challenge, evidence bound to it and to the
// kept key, the renewal request, the signature check and the new token.
//
// The lower camel case names here (`renewOnce`) are named by the agent's
// external contract and stay as they are; the team's own names follow the
// house style.
#pragma once

#include <string>

#include "attest/api.h"
#include "attest/seal.h"
#include "base/context.h"
#include "base/result.h"
#include "base/secret.h"
#include "tavrik-attest-agent/config.h"

namespace tavrik::agent {

// Returns the new token (the caller writes, then wipes it) or the first
// failure, with the class doJSON gave it. Writes and logs nothing.
// REQUIRES: cfg.HTTPClient is set. With `renew_until` given, a successful
// renewal stores there the answer's end of the renewal period.
base::Result<base::SecretBytes> renewOnce(const base::Context& ctx, const config& cfg, const std::string& renewal_id,
                                          const attest::X25519PrivateKey& key, base::Time* renew_until = nullptr);

}  // namespace tavrik::agent
