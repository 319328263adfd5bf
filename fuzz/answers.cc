// SPDX-License-Identifier: Apache-2.0
// The decoders of the attest service's and the identity broker's answers:
// release, challenge, renewal, the service's error body, the broker's
// session description and error body, and the Retry-After value. Input: one
// answer body, handed to every decoder.

#include "protocol/api.h"
#include "json/json.h"
#include "fuzz_input.h"
#include "identity/bootstrap.h"
#include "tavrik-attest-agent/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto json = tavrik::base::ParseJson(body); json.ok()) {
    (void)tavrik::attest::AttestResponseFromJson(*json);
    (void)tavrik::attest::ChallengeResponseFromJson(*json);
    (void)tavrik::attest::RenewResponseFromJson(*json);
  }
  (void)tavrik::attest::ErrorResponseFromBody(body);

  (void)tavrik::identity::DecodeBootstrapResponse(body);
  tavrik::base::Error error = tavrik::identity::DecodeBootstrapError(400, body);
  const auto* failure = error.As<tavrik::identity::BootstrapError>();
  FUZZ_CHECK(failure != nullptr && failure->status == 400);

  (void)tavrik::agent::ParseRetryAfter(std::string(body));
  return 0;
}
