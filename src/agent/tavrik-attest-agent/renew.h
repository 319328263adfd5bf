// SPDX-License-Identifier: Apache-2.0
// One renewal exchange: a fresh challenge, evidence bound to it and to the
// kept key, the renewal request, the signature check and the new token.
#pragma once

#include <string>

#include "attest/envelope.h"
#include "context/context.h"
#include "crypto/secret.h"
#include "errors/result.h"
#include "protocol/api.h"
#include "tavrik-attest-agent/config.h"

namespace tavrik::agent {

// Returns the new token (the caller writes, then wipes it) or the first
// failure, with the class DoJson gave it. Writes and logs nothing.
// Sends through `client`. With `renew_until` given, a successful renewal
// stores there the answer's end of the renewal period.
base::Result<base::SecretBytes> RenewOnce(const base::Context& ctx, base::HttpClient& client, const Config& cfg,
                                          Runtime& runtime, const std::string& renewal_id,
                                          const attest::X25519PrivateKey& key, base::Time* renew_until = nullptr);

}  // namespace tavrik::agent
