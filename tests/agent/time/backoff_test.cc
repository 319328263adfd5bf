// SPDX-License-Identifier: Apache-2.0
#include "time/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrik::base {
namespace {

// Takes the Backoff by reference, so its state moves on and a later call continues the sequence.
std::vector<Duration> Take(Backoff& backoff, int count) {
  std::vector<Duration> delays;
  for (int i = 0; i < count; ++i) delays.push_back(backoff.Next());
  return delays;
}

TEST(Backoff, DoublesUpToTheCapAndStartsAgainOnReset) {
  Backoff backoff(500 * kMillisecond, 4 * kSecond);
  const std::vector<Duration> want = {500 * kMillisecond, kSecond, 2 * kSecond, 4 * kSecond, 4 * kSecond};
  EXPECT_EQ(Take(backoff, 5), want);
  backoff.Reset();
  EXPECT_EQ(backoff.Next(), 500 * kMillisecond);
}

TEST(Backoff, InitialAboveTheCapIsUsedOnceAndHugeValuesDoNotOverflow) {
  Backoff above(10 * kSecond, 2 * kSecond);
  // The first delay is used as given, even above the cap, and the cap applies from the second.
  EXPECT_EQ(Take(above, 3), (std::vector<Duration>{10 * kSecond, 2 * kSecond, 2 * kSecond}));
  // Doubling this start value would pass kMaxDuration by two seconds or so, so the step to the cap
  // must not compute the doubled value in 64 bits.
  Backoff huge(kMaxDuration / 2 + kSecond, kMaxDuration);
  EXPECT_EQ(Take(huge, 3), (std::vector<Duration>{kMaxDuration / 2 + kSecond, kMaxDuration, kMaxDuration}));
}

}  // namespace
}  // namespace tavrik::base
