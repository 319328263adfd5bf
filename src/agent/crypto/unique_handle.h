// SPDX-License-Identifier: Apache-2.0
// Owners for handles of C libraries (OpenSSL, libcurl): a std::unique_ptr
// whose deleter is the handle's own free function, so that no path leaks a
// handle. crypto/ossl.h and http/curl_handles.h name one owner per type.
#pragma once

#include <memory>

namespace tavrik::base {

// Calls `Free` on the handle; Free's result, if any, is of no use to an
// owner that is going away.
template <auto Free>
struct FreeFunction {
  template <typename T>
  void operator()(T* handle) const {
    Free(handle);
  }
};

template <typename T, auto Free>
using UniqueHandle = std::unique_ptr<T, FreeFunction<Free>>;

}  // namespace tavrik::base
