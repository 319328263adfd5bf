// SPDX-License-Identifier: Apache-2.0
// Binding of a nonce and the agent's public key into a hardware report.
#pragma once

#include <string>
#include <string_view>

namespace tavrik::attest {

inline constexpr size_t kReportDataSize = 64;

// SHA-512 of the nonce's bytes followed directly by the public key's bytes:
// 64 bytes. The nonce is hashed as the exact bytes of its text (it is never
// decoded), the public key is the raw 32-byte X25519 key; nothing separates
// or prefixes the two. Pure; never fails.
std::string ReportData(std::string_view nonce, std::string_view public_key);

}  // namespace tavrik::attest
