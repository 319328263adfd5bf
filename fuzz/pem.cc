// SPDX-License-Identifier: Apache-2.0
// PEM blocks and the keys and certificates read from them: trusted response
// keys, the sample signing key and a pinned CA bundle. Input: PEM text.
//
// Properties: every block found encodes to PEM that decodes to the same
// block; the certificates kept from a bundle are kept again unchanged.

#include <string>

#include "attest/pem.h"
#include "attest/sample.h"
#include "crypto/certs.h"
#include "fuzz_input.h"
#include "tavrik-attest-agent/trust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const auto& block : tavrik::attest::FindPemBlocks(text)) {
    const std::string encoded = tavrik::attest::EncodePem(block);
    std::string_view rest;
    auto again = tavrik::attest::DecodePem(encoded, &rest);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->type == block.type && again->headers == block.headers);
    FUZZ_CHECK(again->bytes.view() == block.bytes.view());
    FUZZ_CHECK(rest.empty());
  }

  (void)tavrik::attest::ParseEd25519PublicPem(text);
  (void)tavrik::agent::ParseResponsePubs(text);
  (void)tavrik::attest::ParseEd25519PrivatePem(text);
  if (auto kept = tavrik::base::FilterPemCertificates(text); kept.ok()) {
    auto again = tavrik::base::FilterPemCertificates(*kept);
    FUZZ_CHECK(again.ok() && *again == *kept);
  }
  return 0;
}
