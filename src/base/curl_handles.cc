#include "base/curl_handles.h"

#include <mutex>

#include "base/crypto_init.h"

namespace tavrik::base {

void EnsureCurlInitialized() {
  static std::once_flag once;
  // A failure here surfaces later as a failing handle; nothing else to do.
  std::call_once(once, [] {
    EnsureOpenSSLInitialized();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace tavrik::base
