// SPDX-License-Identifier: Apache-2.0
// The clock seam.
//
// Waits and deadlines run on the monotonic clock, so that a stepped wall
// clock (common at first boot in a VM) never shortens or stretches them;
// token instants and log times use the wall clock. The Env exposes the
// clock (Env::clock()); a test substitutes a fake clock by building its
// Context with an Env that returns one; the executable always runs on
// SystemClock().
//
// A sleep knows of what may end it early only as a Cancellation, so that
// the clock needs nothing of the context that implements one.
#pragma once

#include <chrono>

#include "time/time.h"

namespace tavrik::base {

// What ends a sleep early (the flow's Context is one).
class Cancellation {
 public:
  // Whether the sleep must end now.
  virtual bool cancelled() const = 0;
  // Blocks until cancelled or the steady clock reaches `deadline`; true
  // when cancelled. A deadline of time_point::max() has no time-out.
  virtual bool WaitUntil(std::chrono::steady_clock::time_point deadline) const = 0;

 protected:
  ~Cancellation() = default;
};

// An instant of the monotonic clock, as a duration since an arbitrary origin.
using MonoTime = Duration;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock now.
  virtual Time Now() = 0;
  // Monotonic now.
  virtual MonoTime Monotonic() = 0;
  // Waits for `d` unless `cancellation` comes first. Returns true when the
  // duration passed, false on cancellation. A duration of zero or less does
  // not wait: it returns !cancellation.cancelled(). Leaves nothing running
  // behind.
  virtual bool SleepFor(const Cancellation& cancellation, Duration d) = 0;
};

// The real clocks (CLOCK_REALTIME, CLOCK_MONOTONIC). Thread-safe.
Clock& SystemClock();

}  // namespace tavrik::base
