// SPDX-License-Identifier: Apache-2.0
// Feeding OpenSSL's EVP update functions, shared by the envelope's two
// halves (opening here, sealing with the development tools).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "crypto/ossl.h"
#include "errors/error.h"

namespace tavrik::attest {

// EVP update calls take an int length: feed long inputs in pieces.
inline constexpr size_t kMaxChunk = size_t{1} << 30;

inline const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Runs an EVP update function over `input` in pieces that fit an int; `out`
// receives as many bytes as the input (null for associated data).
template <typename Update>
base::Error UpdateInChunks(std::string_view input, unsigned char* out, const char* function, Update update) {
  size_t done = 0;
  while (done < input.size()) {
    size_t piece = std::min(kMaxChunk, input.size() - done);
    int written = 0;
    if (update(out == nullptr ? nullptr : out + done, &written, Bytes(input.substr(done, piece)),
               static_cast<int>(piece)) != 1) {
      return base::Error::Prefix("attest", base::OpenSslError(function));
    }
    if (out != nullptr && static_cast<size_t>(written) != piece) {
      return base::Error::New(fmt::format("attest: {} wrote {} bytes, want {}", function, written, piece));
    }
    done += piece;
  }
  return base::Error();
}

}  // namespace tavrik::attest
