#include "tavrik-attest-agent/config.h"

#include <cstdlib>

namespace tavrik::agent {

base::Error config::verifyResponse(const attest::ResponseSigningInput& input, std::string_view signature) const {
  base::Error result = attest::VerifyResponse(ResponsePub, input, signature);
  for (size_t i = 0; !result.ok() && i < ResponsePubAlt.size(); ++i) {
    result = attest::VerifyResponse(ResponsePubAlt[i], input, signature);
  }
  return result;
}

base::Logger& config::logger() const { return Log ? *Log : *base::DefaultLogger(); }

std::string envOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

}  // namespace tavrik::agent
