// The renewal sidecar loop (--mode=sidecar): keeps the token file fresh for
// the life of the workload.
//
// The lower camel case names here (`runSidecar`) are named by the agent's
// external contract and stay as they are; the team's own names follow the
// house style.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "tavrik-attest-agent/config.h"

namespace tavrik::agent {

// Reads the renewal id and the kept key once, then repeats: read the token,
// schedule its renewal at RenewAt of its lifetime, sleep, renew (retrying
// with back-off from MinBackoff to MaxBackoff, honouring a service delay),
// replace the token file atomically (with --out-mode and --out-owner). Ends
// without error on cancellation or at the end of the renewal period (with
// StayAlive, only once the context is cancelled after that end); with an error on bad settings, missing
// state, an unusable token file or a final answer.
base::Error runSidecar(const base::Context& ctx, config cfg);

}  // namespace tavrik::agent
