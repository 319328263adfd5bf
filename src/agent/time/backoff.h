// SPDX-License-Identifier: Apache-2.0
// Exponential back-off for retry loops: the release retry, the renewal loop
// and the identity broker client each keep one.
#pragma once

#include <algorithm>

#include "time/time.h"

namespace tavrik::base {

// Delays that start at `initial` and double after each use, never beyond
// `cap` and without overflow. The first delay is `initial` even when it
// exceeds `cap`; every later one is at most `cap`.
//
// Thread-safety: one loop uses a Backoff.
class Backoff {
 public:
  Backoff(Duration initial, Duration cap) : initial_(initial), cap_(cap), next_(initial) {}

  // The delay to wait now; the one after it is twice as long, up to the cap.
  Duration Next() {
    const Duration delay = next_;
    next_ = std::min(MulSaturating(next_, 2), cap_);
    return delay;
  }

  // Starts again from the initial delay.
  void Reset() { next_ = initial_; }

 private:
  Duration initial_;
  Duration cap_;
  Duration next_;
};

// Full jitter: `wait` scaled by `draw` (in [0, 1]), so between zero and
// `wait`; a draw outside [0, 1] is taken as its nearest end.
inline Duration FullJitter(Duration wait, double draw) {
  if (!(draw > 0)) return Duration::zero();
  if (draw >= 1) return wait;
  return Duration(static_cast<Duration::rep>(static_cast<double>(wait.count()) * draw));
}

}  // namespace tavrik::base
