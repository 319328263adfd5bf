// SPDX-License-Identifier: Apache-2.0
// A clock for tests: time moves only when a test sets it or something sleeps.
//
// SleepFor never blocks: unless the context is already cancelled it advances
// both the wall clock and the monotonic clock by the requested duration,
// records that duration and returns true. A hook may run on each sleep (for
// example to cancel the context after the n-th wait).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "env/env.h"
#include "time/clock.h"
#include "time/time.h"

namespace tavrik::testsupport {

class FakeClock final : public base::Clock {
 public:
  explicit FakeClock(base::Time now = base::Time::FromUnix(1'700'000'000)) : now_(now) {}

  base::Time Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  base::MonoTime Monotonic() override {
    std::lock_guard lock(mutex_);
    return monotonic_;
  }

  // Zero or negative durations do not wait and are not recorded.
  bool SleepFor(const base::Cancellation& ctx, base::Duration d) override {
    if (ctx.cancelled()) return false;
    if (d <= base::Duration::zero()) return true;
    std::function<void(base::Duration)> hook;
    {
      std::lock_guard lock(mutex_);
      now_ = now_.Add(d);
      monotonic_ += d;
      slept_.push_back(d);
      hook = on_sleep_;
    }
    if (hook) hook(d);
    return !ctx.cancelled();
  }

  void SetNow(base::Time now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }
  // Moves both clocks forward without recording a sleep.
  void Advance(base::Duration d) {
    std::lock_guard lock(mutex_);
    now_ = now_.Add(d);
    monotonic_ += d;
  }
  // The durations slept so far, in order.
  std::vector<base::Duration> Slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
  }
  // Runs after each recorded sleep, outside the clock's lock.
  void OnSleep(std::function<void(base::Duration)> hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  base::Time now_;
  base::MonoTime monotonic_{0};
  std::vector<base::Duration> slept_;
  std::function<void(base::Duration)> on_sleep_;
};

// The real system with another clock: the Env of a Context whose waits a
// test drives with a FakeClock.
class ClockEnv : public base::Env {
 public:
  explicit ClockEnv(base::Clock& clock) : clock_(clock) {}
  base::Clock& clock() override { return clock_; }

 private:
  base::Clock& clock_;
};

}  // namespace tavrik::testsupport
