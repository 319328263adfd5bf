// SPDX-License-Identifier: Apache-2.0
#include "base/secret.h"

#include <openssl/crypto.h>

#include <utility>

namespace tavrik::base {

void Wipe(void* data, size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

SecretBytes SecretBytes::Adopt(std::string&& bytes) {
  SecretBytes secret;
  // A short string lives inside the object itself, so moving would leave a
  // copy behind: copy, then wipe the caller's bytes.
  secret.bytes_.assign(bytes.data(), bytes.size());
  base::Wipe(bytes);
  bytes.clear();
  return secret;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.Clear(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Clear();
    bytes_ = other.bytes_;
    other.Clear();
  }
  return *this;
}

void SecretBytes::Wipe() { base::Wipe(bytes_); }

void SecretBytes::Clear() {
  Wipe();
  bytes_.clear();
}

void SecretBytes::Resize(size_t size) {
  if (size <= bytes_.size()) {
    base::Wipe(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);
    return;
  }
  std::string grown(size, '\0');
  grown.replace(0, bytes_.size(), bytes_);
  Clear();
  bytes_ = std::move(grown);
}

}  // namespace tavrik::base
