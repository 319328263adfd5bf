// SPDX-License-Identifier: Apache-2.0
// Bootstrap mode (--mode=bootstrap): wait for adoption by the identity
// broker, take over the release parameters, then release and renew.
//
// The lower camel case names here (`runBootstrap`, `applyBootstrap`) are
// named by the agent's external contract and stay as they are; the team's own
// names follow the house style.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "identity/bootstrap.h"
#include "tavrik-attest-agent/config.h"

namespace tavrik::agent {

// REQUIRES: `client` may be null (no TAVRIK_BOOTSTRAP_URL), reported as
// this flow's error.
base::Error runBootstrap(const base::Context& ctx, const identity::BootstrapClient* client, config cfg);

// Requires an attested session, then takes ReleaseID and Nonce from the
// broker's env, AttestURL only when it is empty, and sets KeepKey.
base::Error applyBootstrap(config& cfg, const identity::BootstrapResponse& response);

}  // namespace tavrik::agent
