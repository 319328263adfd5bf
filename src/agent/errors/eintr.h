// SPDX-License-Identifier: Apache-2.0
// Retrying system calls that a signal interrupted.
#pragma once

#include <cerrno>
#include <type_traits>

#include "errors/error.h"
#include "errors/result.h"

namespace tavrik::base {

// Calls `call` until it does not fail with EINTR and returns its last
// result. A system call returning int or ssize_t fails when it returns -1
// and leaves its reason in errno; an operation returning an Error or a
// Result fails with the errno its error carries (ErrnoOf). Never use it for
// close(2): the descriptor is gone even when close reports EINTR.
template <typename Call>
auto RetryOnEintr(Call&& call) {
  for (;;) {
    auto result = call();
    if constexpr (std::is_arithmetic_v<decltype(result)>) {
      if (result != -1 || errno != EINTR) return result;
    } else if constexpr (std::is_same_v<decltype(result), Error>) {
      if (ErrnoOf(result) != EINTR) return result;
    } else if (ErrnoOf(result.error()) != EINTR) {
      return result;
    }
  }
}

}  // namespace tavrik::base
