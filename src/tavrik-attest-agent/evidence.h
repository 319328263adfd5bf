// Evidence collection: binds a nonce and the agent's public key into the
// report data and obtains a hardware report (configfs-tsm) or, for
// development, a signed sample report.
//
// The lower camel case names here (`collectEvidence`) are named by the
// agent's external contract and stay as they are; the team's own names follow
// the house style.
#pragma once

#include <string_view>

#include "attest/api.h"
#include "base/env.h"
#include "base/result.h"
#include "tavrik-attest-agent/config.h"

namespace tavrik::agent {

// Collects fresh evidence for `nonce` and `public_key` (32 raw X25519
// bytes) as --tee selects. Never falls back to sample evidence on its own.
// The configfs-tsm reports reach the system through `env`, which also sees
// each secret buffer of a sample collection ("key file", "private key")
// once it is wiped (base::Env::OnWiped).
base::Result<attest::Evidence> collectEvidence(std::string_view nonce, std::string_view public_key, const config& cfg,
                                               base::Env& env = base::Env::Default());

}  // namespace tavrik::agent
