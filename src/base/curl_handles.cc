#include "base/curl_handles.h"

#include <mutex>

namespace tavrik::base {

void EnsureCurlInitialized() {
  static std::once_flag once;
  // A failure here surfaces later as a failing handle; nothing else to do.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace tavrik::base
