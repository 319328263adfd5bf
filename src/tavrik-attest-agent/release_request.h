// SPDX-License-Identifier: Apache-2.0
// The release request: one attempt (postOnce) and the retry loop around it
// (postWithRetry), with exponential back-off from 500 ms to 8 s within
// MaxWait.
//
// The lower camel case names here (`trimSlash`, `postOnce`, `postWithRetry`)
// are named by the agent's external contract and stay as they are; the team's
// own names follow the house style.
#pragma once

#include <string>
#include <string_view>

#include "attest/api.h"
#include "base/context.h"
#include "base/http.h"
#include "base/result.h"
#include "tavrik-attest-agent/config.h"

namespace tavrik::agent {

// Removes every trailing "/".
std::string trimSlash(std::string_view url);

// One attempt. Errors carry the class errTerminal when the same request
// would fail again (request cannot be built, undecodable 200, every status
// but 200, 429 and 5xx); transport failures are unclassified.
base::Result<attest::AttestResponse> postOnce(const base::Context& ctx, base::HttpClient& client, const std::string& url,
                                      const std::string& body);

// POSTs the request to <AttestURL>/v1/releases/<escaped ReleaseID>/attest
// until an attempt succeeds, fails terminally, the flow is cancelled (the
// context's error) or the next wait would end after now + MaxWait
// ("giving up after <n> attempts: <cause>"). REQUIRES: cfg.HTTPClient is set.
base::Result<attest::AttestResponse> postWithRetry(const base::Context& ctx, const config& cfg,
                                           const attest::AttestRequest& request);

}  // namespace tavrik::agent
