/*
 * Checks response signatures against the configured keys, picks the logger, and reads environment
 * defaults.
 */
#include "tavrik-attest-agent/config.h"

#include <cstdlib>
#include <string_view>
#include <vector>

namespace tavrik::agent {

base::Error config::verifyResponse(const attest::ResponseSigningInput& input, std::string_view signature) const {
  std::vector<std::string_view> keys;
  keys.reserve(1 + ResponsePubAlt.size());
  // The main key goes first, then the alternates in order. The views borrow this config's strings,
  // which outlive the call.
  keys.emplace_back(ResponsePub);
  keys.insert(keys.end(), ResponsePubAlt.begin(), ResponsePubAlt.end());
  return attest::VerifyResponseWithAny(keys, last_verified_key_, input, signature);
}

base::Logger& config::logger() const { return Log ? *Log : *base::DefaultLogger(); }

std::string envOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // A variable set to the empty string counts as unset.
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

}  // namespace tavrik::agent
