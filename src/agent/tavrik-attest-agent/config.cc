// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/config.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

namespace tavrik::agent {

// The views hold only while this record lives and its key strings are unchanged. The first entry
// is present even when response_pub is empty, so the list is never empty.
std::vector<std::string_view> Config::TrustedKeys() const {
  std::vector<std::string_view> keys;
  keys.reserve(1 + response_pub_alt.size());
  keys.emplace_back(response_pub);
  keys.insert(keys.end(), response_pub_alt.begin(), response_pub_alt.end());
  return keys;
}

// The remembered position is an index, so it means the same key only if successive calls pass the
// same keys in the same order.
base::Error Runtime::VerifyResponse(std::span<const std::string_view> keys, const attest::ResponseSigningInput& input,
                                    std::string_view signature) {
  return attest::VerifyResponseWithAny(keys, last_verified_key_, input, signature);
}

base::Logger& Runtime::logger() const { return log ? *log : *base::DefaultLogger(); }

namespace {

// A decimal id of digits only, below the all-ones value that chown(2)
// reads as "leave unchanged".
std::optional<uint32_t> ParseId(std::string_view text) {
  uint32_t value = 0;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Overflow shows up as an error here: "4294967296" does not fit, while "4294967295" parses and
  // is refused as the all-ones value.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value == std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return value;
}

}  // namespace

base::Result<mode_t> ParseOutMode(std::string_view text) {
  if (text == "0400") return mode_t{0400};
  if (text == "0440") return mode_t{0440};
  if (text == "0444") return mode_t{0444};
  return base::Error::New("want 0400, 0440 or 0444");
}

base::Result<OutOwner> ParseOutOwner(std::string_view text) {
  // ParseId yields uint32_t; the assignments below would narrow or change ids on a platform with
  // other widths.
  static_assert(sizeof(uid_t) == sizeof(uint32_t) && sizeof(gid_t) == sizeof(uint32_t));
  size_t colon = text.find(':');
  // Without a colon, substr takes the whole text. "1000:2000" splits into both ids; "1000:" leaves
  // an empty group, which is refused rather than read as absent, and "1:2:3" fails on the second
  // colon.
  std::optional<uint32_t> uid = ParseId(text.substr(0, colon));
  std::optional<uint32_t> gid;
  if (colon != std::string_view::npos) gid = ParseId(text.substr(colon + 1));
  if (!uid || (colon != std::string_view::npos && !gid)) {
    return base::Error::New("want UID or UID:GID, numeric ids");
  }
  OutOwner owner;
  owner.uid = *uid;
  if (gid) owner.gid = *gid;
  return owner;
}

base::Result<std::optional<OutOwner>> ParseOptionalOutOwner(std::string_view text) {
  if (text.empty()) return std::optional<OutOwner>();
  TAVRIK_ASSIGN_OR_RETURN(OutOwner owner, ParseOutOwner(text));
  return std::optional<OutOwner>(owner);
}

std::string EnvOr(const char* name, std::string_view fallback) {
  // An empty variable counts as unset. The result is a copy, so later changes to the environment
  // do not reach it.
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

}  // namespace tavrik::agent
