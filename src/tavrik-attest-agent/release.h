// The one-shot release flow (--mode=init).
//
// The lower camel case names here (`run`) are named by the agent's external
// contract and stay as they are; the team's own names follow the house style.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "tavrik-attest-agent/config.h"

namespace tavrik::agent {

// Performs one release from end to end: fresh X25519 key, evidence, the
// release request, the signature check (with trusted keys), the envelope,
// the state files of a renewable release, the token file. Works on its own
// copy of the configuration. Returns the first step's error.
base::Error run(const base::Context& ctx, config cfg);

}  // namespace tavrik::agent
