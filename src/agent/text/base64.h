// SPDX-License-Identifier: Apache-2.0
// Base64 in the standard alphabet with padding (RFC 4648 section 4) and the
// URL-safe alphabet without padding (section 5).
#pragma once

#include <string>
#include <string_view>

#include "errors/result.h"

namespace tavrik::base {

std::string Base64Encode(std::string_view bytes);
// Strict: standard alphabet, padding required, no white space or line
// ends, nothing after the padding, no bits set in the padding positions.
// Error: "illegal base64 data at input byte N", N being the offending
// character, the first "=" of a wrong padding or of a group whose unused
// bits are set, or the input length when the padding stops short.
Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet, no padding: "=" and the standard-only characters "+"
// and "/" are refused, and so are unused bits that are set. Same error
// form.
Result<std::string> Base64UrlDecodeRaw(std::string_view text);
std::string Base64UrlEncodeRaw(std::string_view bytes);

}  // namespace tavrik::base
