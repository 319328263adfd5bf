// SPDX-License-Identifier: Apache-2.0
// Proxy selection from the environment for the HTTP client.
#pragma once

#include <functional>
#include <string>

#include "http/url.h"

namespace tavrik::base {

// The proxy that an unpinned client uses for `url`, read from the
// environment through `lookup` (which returns nullptr for an unset
// variable); empty for a direct connection. http URLs use http_proxy, then
// HTTP_PROXY; https URLs https_proxy, then HTTPS_PROXY; an empty variable
// counts as unset. no_proxy (then NO_PROXY) lists exceptions: "*" for all,
// or comma-separated host names (matching the name and its subdomains; a
// leading "." or "*." is allowed), IP addresses and CIDR ranges, each with
// an optional ":port". Loopback hosts (localhost, 127.0.0.0/8, ::1) are
// never proxied. A proxy given without a scheme is an http:// proxy.
std::string ProxyFromEnvironment(const Url& url, const std::function<const char*(const char*)>& lookup);

}  // namespace tavrik::base
