// SPDX-License-Identifier: Apache-2.0
// Base64 in both alphabets. Input: any bytes, read both as text to decode
// and as bytes to encode.
//
// Properties: encoding then decoding gives the bytes back; whatever the
// strict decoders accept encodes back to exactly the same text.

#include <string>

#include "fuzz_input.h"
#include "text/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto decoded = tavrik::base::Base64Decode(bytes); decoded.ok()) {
    FUZZ_CHECK(tavrik::base::Base64Encode(*decoded) == bytes);
  }
  if (auto decoded = tavrik::base::Base64UrlDecodeRaw(bytes); decoded.ok()) {
    FUZZ_CHECK(tavrik::base::Base64UrlEncodeRaw(*decoded) == bytes);
  }
  auto standard = tavrik::base::Base64Decode(tavrik::base::Base64Encode(bytes));
  FUZZ_CHECK(standard.ok() && *standard == bytes);
  auto url_safe = tavrik::base::Base64UrlDecodeRaw(tavrik::base::Base64UrlEncodeRaw(bytes));
  FUZZ_CHECK(url_safe.ok() && *url_safe == bytes);
  return 0;
}
