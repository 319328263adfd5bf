// SPDX-License-Identifier: Apache-2.0
// The clock seam.
//
// Waits and deadlines run on the monotonic clock, so that a stepped wall
// clock (common at first boot in a VM) never shortens or stretches them;
// token instants and log times use the wall clock. The Env exposes the
// clock (Env::clock()); a test substitutes a fake clock by building its
// Context with one, or with an Env that returns one; the executable always
// runs on SystemClock().
#pragma once

#include "base/time.h"

namespace tavrik::base {

class Context;

// An instant of the monotonic clock, as a duration since an arbitrary origin.
using MonoTime = Duration;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock now.
  virtual Time Now() = 0;
  // Monotonic now.
  virtual MonoTime Monotonic() = 0;
  // Waits for `d` unless `ctx` is cancelled first. Returns true when the
  // duration passed, false on cancellation. A duration of zero or less does
  // not wait: it returns !ctx.cancelled(). Leaves nothing running behind.
  virtual bool SleepFor(const Context& ctx, Duration d) = 0;
};

// The real clocks (CLOCK_REALTIME, CLOCK_MONOTONIC). Thread-safe.
Clock& SystemClock();

}  // namespace tavrik::base
