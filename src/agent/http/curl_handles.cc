// SPDX-License-Identifier: Apache-2.0
#include "http/curl_handles.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "crypto/crypto_init.h"

namespace tavrik::base {
namespace {

// libcurl's memory, wiped before it is freed: the requests it builds carry
// the bearer token and its buffers hold answers, and freed memory keeps
// its bytes until it is reused.
void WipingFree(void* data) {
  if (data == nullptr) return;
  OPENSSL_cleanse(data, ::malloc_usable_size(data));
  std::free(data);
}

void* WipingMalloc(size_t size) { return std::malloc(size); }

void* WipingCalloc(size_t count, size_t size) { return std::calloc(count, size); }

// Grows by copying, so that the old block is wiped like any other.
void* WipingRealloc(void* data, size_t size) {
  if (data == nullptr) return std::malloc(size);
  void* moved = std::malloc(size == 0 ? 1 : size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, data, std::min(size, ::malloc_usable_size(data)));
  WipingFree(data);
  return moved;
}

char* WipingStrdup(const char* text) {
  const size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

}  // namespace

void EnsureCurlInitialized() {
  static std::once_flag once;
  // A failure here surfaces later as a failing handle; nothing else to do.
  std::call_once(once, [] {
    EnsureOpenSslInitialized();
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, WipingMalloc, WipingFree, WipingRealloc, WipingStrdup, WipingCalloc);
  });
}

}  // namespace tavrik::base
