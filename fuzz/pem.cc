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

  for (const auto& block : tavrik::attest::FindPEMBlocks(text)) {
    const std::string encoded = tavrik::attest::EncodePEM(block);
    std::string_view rest;
    auto again = tavrik::attest::DecodePEM(encoded, &rest);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->Type == block.Type && again->Headers == block.Headers);
    FUZZ_CHECK(again->Bytes.view() == block.Bytes.view());
    FUZZ_CHECK(rest.empty());
  }

  (void)tavrik::attest::ParseEd25519PublicPEM(text);
  (void)tavrik::agent::ParseResponsePubs(text);
  (void)tavrik::attest::ParseEd25519PrivatePEM(text);
  if (auto kept = tavrik::base::FilterPEMCertificates(text); kept.ok()) {
    auto again = tavrik::base::FilterPEMCertificates(*kept);
    FUZZ_CHECK(again.ok() && *again == *kept);
  }
  return 0;
}
