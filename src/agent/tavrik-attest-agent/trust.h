// SPDX-License-Identifier: Apache-2.0
// Which Ed25519 keys the agent trusts for the attest service's response
// signatures, and the warning for set-ups whose answers go unauthenticated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "env/env.h"
#include "errors/result.h"
#include "tavrik-attest-agent/config.h"

namespace tavrik::agent {

// Fills response_pub and response_pub_alt from the key file at `path`, or,
// when the path is empty, from the inline PEM text. Neither set: nothing is
// trusted. On error both fields keep their previous contents. Errors:
// "--attest-response-pubkey: <cause>" / "TAVRIK_ATTEST_RESPONSE_PUBKEY: <cause>".
base::Error LoadTrust(base::Env& env, Config& cfg, const std::string& path, std::string_view inline_pem);

// The Ed25519 public keys of every PEM block of `source`, in block order.
// Error: the first block's parse error, or "attest: no PEM block".
base::Result<std::vector<std::string>> ParseResponsePubs(std::string_view source);

// Logs a WARN to `log` when no key is trusted (`trusted` false) and
// `attest_url` is not https.
void WarnUnauthenticated(std::string_view attest_url, bool trusted, base::Logger& log);

}  // namespace tavrik::agent
