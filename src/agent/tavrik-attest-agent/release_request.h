// SPDX-License-Identifier: Apache-2.0
// The release request: one attempt (PostOnce) and the retry loop around it
// (PostWithRetry), with exponential back-off from 500 ms to 8 s within
// max_wait.
#pragma once

#include <string>
#include <string_view>

#include "context/context.h"
#include "errors/result.h"
#include "http/http.h"
#include "protocol/api.h"
#include "tavrik-attest-agent/config.h"

namespace tavrik::agent {

// Removes every trailing "/".
std::string TrimSlash(std::string_view url);

// One attempt. Errors carry the class TerminalError when the same request
// would fail again (request cannot be built, undecodable 200, every status
// but 200, 429 and 5xx); transport failures are unclassified.
base::Result<attest::AttestResponse> PostOnce(const base::Context& ctx, base::HttpClient& client, const std::string& url,
                                      const std::string& body);

// POSTs the request to <attest_url>/v1/releases/<escaped release_id>/attest
// until an attempt succeeds, fails terminally, the flow is cancelled (the
// context's error) or the next wait would end after now + max_wait
// ("giving up after <n> attempts: <cause>"); a max_wait of zero or less
// means 60 s. Sends through `client`; logs and reports retries through
// `runtime`.
base::Result<attest::AttestResponse> PostWithRetry(const base::Context& ctx, base::HttpClient& client, const Config& cfg,
                                           Runtime& runtime, const attest::AttestRequest& request);

}  // namespace tavrik::agent
