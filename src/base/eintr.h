// SPDX-License-Identifier: Apache-2.0
// Retrying system calls that a signal interrupted.
#pragma once

#include <cerrno>

namespace tavrik::base {

// Calls `call` until it does not fail with EINTR and returns its last
// result. A call fails when it returns -1 (system calls returning int or
// ssize_t) and leaves its reason in errno. Never use it for close(2): the
// descriptor is gone even when close reports EINTR.
template <typename Call>
auto RetryOnEintr(Call&& call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace tavrik::base
