// SPDX-License-Identifier: Apache-2.0
// Bootstrap mode (--mode=bootstrap): wait for adoption by the identity
// broker, take over the release parameters, then release and renew.
#pragma once

#include "context/context.h"
#include "errors/error.h"
#include "identity/bootstrap.h"
#include "tavrik-attest-agent/config.h"
#include "tavrik-attest-agent/settings.h"

namespace tavrik::agent {

// REQUIRES: `client` may be null (no TAVRIK_BOOTSTRAP_URL), reported as
// this flow's error; `flags` checked for Purpose::kBootstrap.
// The release and the renewals run on a copy of the flags that the broker's
// answer completes (ApplyBootstrap), checked for Purpose::kAdopted.
base::Error RunBootstrap(const base::Context& ctx, const identity::BootstrapClient* client, const Settings& flags,
                         Runtime& runtime);

// Requires an attested session, then takes release_id and Nonce from the
// broker's env, attest_url only when it is empty, and sets keep_key.
base::Error ApplyBootstrap(Config& cfg, const identity::BootstrapResponse& response);

}  // namespace tavrik::agent
