// SPDX-License-Identifier: Apache-2.0
#include "crypto/secret.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include <utility>

namespace tavrik::base {

void Wipe(void* data, size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

namespace {
// Deeper than any call chain of the agent's flows (the HTTP client, TLS and
// the key exchange reach some 20 KiB below the loop's frame).
constexpr size_t kScrubbedStack = 64 * 1024;
}  // namespace

[[gnu::noinline]] void ScrubStack() {
  unsigned char area[kScrubbedStack];
  OPENSSL_cleanse(area, sizeof area);
  // The area must be written even though it is never read.
  asm volatile("" : : "r"(area) : "memory");
  // The whole pages of the area go back to the kernel (they read as zeros
  // when touched again), so a sleeping process does not keep them.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(area) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(area) + sizeof area) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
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
