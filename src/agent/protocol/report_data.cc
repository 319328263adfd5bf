// SPDX-License-Identifier: Apache-2.0
#include "protocol/report_data.h"

#include "crypto/ossl.h"

namespace tavrik::attest {

using base::Sha512;

// Both views are appended by size, so zero bytes in the key survive; a 43-byte nonce and a 32-byte
// key hash 75 bytes.
std::string ReportData(std::string_view nonce, std::string_view public_key) {
  std::string input;
  input.reserve(nonce.size() + public_key.size());
  input += nonce;
  input += public_key;
  return Sha512(input);
}

}  // namespace tavrik::attest
