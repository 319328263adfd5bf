// SPDX-License-Identifier: Apache-2.0
#include "time/clock.h"

#include <time.h>

namespace tavrik::base {
namespace {

// Reads the wall and steady clocks and sleeps through the caller's Cancellation, all from one
// stateless object shared by the callers of SystemClock.
class RealClock final : public Clock {
 public:
  Time Now() override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return Time::FromUnix(now.tv_sec, now.tv_nsec);
  }

  MonoTime Monotonic() override {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
  }

  bool SleepFor(const Cancellation& cancellation, Duration d) override {
    if (d <= Duration::zero()) return !cancellation.cancelled();
    auto now = std::chrono::steady_clock::now();
    auto room = std::chrono::steady_clock::time_point::max() - now;
    // Compares d with the room left before adding, since now + d would overflow for a very long
    // sleep.
    auto deadline = d >= room ? std::chrono::steady_clock::time_point::max() : now + d;
    return !cancellation.WaitUntil(deadline);
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace tavrik::base
