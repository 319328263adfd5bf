// SPDX-License-Identifier: Apache-2.0
// A raw client for the agent's own small HTTP server: sends exactly the
// given bytes, then reads everything until the server closes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrik::testsupport {

// Connects to `host` (an IPv4 or IPv6 literal) on `port`, sends `request`
// and returns every byte the server sent until it closed the connection
// (at most 10 s). Empty when the connection failed.
std::string RawHttpExchange(uint16_t port, std::string_view request, const std::string& host = "127.0.0.1");

// "GET <path> HTTP/1.1" with a Host header, as a scraper sends it.
std::string RawGet(uint16_t port, std::string_view path, const std::string& host = "127.0.0.1");

// The body of a whole answer (after the blank line); empty when none.
std::string BodyOf(std::string_view answer);

}  // namespace tavrik::testsupport
