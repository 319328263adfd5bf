// SPDX-License-Identifier: Apache-2.0
// The renewal sidecar loop (--mode=sidecar): keeps the token file fresh for
// the life of the workload.
#pragma once

#include "context/context.h"
#include "errors/error.h"
#include "errors/result.h"
#include "tavrik-attest-agent/config.h"
#include "tavrik-attest-agent/settings.h"
#include "tavrik-attest-agent/state.h"
#include "tavrik-attest-agent/token.h"

namespace tavrik::agent {

// Reads the renewal id and the kept key once, then repeats: take the
// token's times (in the first cycle read from the token file, afterwards
// those of the token it has just written), schedule its renewal at renew_at
// of its lifetime (by the local clock: ToLocal), sleep, renew (retrying with
// back-off from 1 s doubled up to 120 s, honouring a service delay up to the
// token's expiry), replace the token file atomically (with --out-mode and
// --out-owner) once the new token's times can be read. Ends without error on cancellation or
// at the end of the renewal period (with stay_alive, only once the context is
// cancelled after that end); with an error on missing state, an unusable
// token file or a final answer. REQUIRES: `settings` checked for
// Purpose::kSidecar (or kAdopted).
base::Error RunSidecar(const base::Context& ctx, const Settings& settings, Runtime& runtime);
// The same, for a token that the caller has just written to Out through
// `token_dir`, which the renewals write through too: its times (or why
// they could not be read) schedule the first renewal, and the token file is
// not read back (it may belong to the workload by then).
base::Error RunSidecar(const base::Context& ctx, const Settings& settings, Runtime& runtime,
                       TokenDirectory& token_dir, base::Result<TokenTimes> written);

// Waits until the context is cancelled (--stay-alive).
void StayUntilStopped(const base::Context& ctx);

}  // namespace tavrik::agent
