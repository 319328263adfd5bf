// SPDX-License-Identifier: Apache-2.0
#include "context/context.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "context/signals.h"
#include "time/clock.h"

namespace tavrik::base {
namespace {

using SteadyClock = std::chrono::steady_clock;
// The largest time the clock can hold stands for no deadline. A wait given this value ends through
// cancellation, so a broken cancel shows up as a hanging test.
constexpr SteadyClock::time_point kNoDeadline = SteadyClock::time_point::max();

// Sends `signal` to `thread` after a short pause, from a thread of its own.
std::thread SignalLater(pthread_t thread, int signal) {
  // Both values are captured by copy, since the new thread outlives this call. The caller must
  // join the returned thread, because destroying a joinable std::thread terminates the process.
  return std::thread([thread, signal] {
    // The pause makes it likely, though not certain, that the target is already waiting when the
    // signal comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The signal is directed at one thread, so it stays pending for that thread if blocked there
    // and is not handed to another.
    pthread_kill(thread, signal);
  });
}

bool Blocked(int signal) {
  sigset_t mask;
  // With a null new set the call changes nothing and only reads the calling thread's mask. The
  // first argument is then ignored.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

TEST(ContextTest, CancelFromAnotherThreadEndsAWaitWithoutDeadline) {
  Context ctx{Env::Default()};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  // WaitUntil returns true when the context was cancelled and false when the deadline came first.
  EXPECT_TRUE(ctx.WaitUntil(kNoDeadline));
  canceller.join();
  EXPECT_TRUE(ctx.err().Is(ErrCanceled()));
  // Every later wait returns at once.
  EXPECT_TRUE(ctx.WaitUntil(kNoDeadline));
  // SleepFor reports the opposite way round: true for a full sleep, false when cut short. The hour
  // would stall the test if the earlier cancel were not noticed.
  EXPECT_FALSE(SystemClock().SleepFor(ctx, kHour));
}

TEST(ContextTest, WaitEndsAtItsDeadline) {
  Context ctx{Env::Default()};
  const auto start = SteadyClock::now();
  EXPECT_FALSE(ctx.WaitUntil(start + std::chrono::milliseconds(20)));
  // Only the lower bound is checked, so a slow or busy machine that wakes the thread late cannot
  // fail the test.
  EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(20));
  EXPECT_TRUE(SystemClock().SleepFor(ctx, std::chrono::milliseconds(1)));
  EXPECT_FALSE(ctx.cancelled());
}

// The parameter is the signal number, so each TEST_P below runs once for SIGINT and once for
// SIGTERM.
class SignalWatcherTest : public testing::TestWithParam<int> {};

TEST_P(SignalWatcherTest, SignalDuringAWaitCancelsTheContext) {
  Context ctx{Env::Default()};
  bool called = false;
  Context::Subscription subscription = ctx.OnCancel([&] { called = true; });
  {
    // The watcher must exist before the sender starts. It blocks the signal in this thread, and an
    // unblocked SIGINT or SIGTERM would by default end the process.
    SignalWatcher watcher(ctx);
    // pthread_self() is evaluated here, in the test's thread, so the signal goes to the waiting
    // thread and not to the sender.
    std::thread sender = SignalLater(pthread_self(), GetParam());
    EXPECT_TRUE(ctx.WaitUntil(kNoDeadline));
    sender.join();
    EXPECT_TRUE(called);
    EXPECT_TRUE(ctx.err().Is(ErrCanceled()));
  }
  EXPECT_FALSE(Blocked(GetParam()));
}

TEST_P(SignalWatcherTest, SignalWhileBusyIsTakenByTheNextCheck) {
  Context ctx{Env::Default()};
  SignalWatcher watcher(ctx);
  EXPECT_FALSE(ctx.cancelled());
  // No wait is running, so the blocked signal just stays pending until cancelled() on the next
  // line picks it up. The check before it shows that the context was not cancelled already.
  pthread_kill(pthread_self(), GetParam());
  EXPECT_TRUE(ctx.cancelled());
  EXPECT_FALSE(SystemClock().SleepFor(ctx, kHour));
}

// Signals still pending when the watcher goes are dropped, not delivered
// (which would end this test process); the mask is restored.
TEST_P(SignalWatcherTest, PendingSignalsAreDroppedWhenTheWatcherGoes) {
  // The test compares the mask before and after, so it stops here if the signal was blocked from
  // the start: the final checks assume an open mask.
  ASSERT_FALSE(Blocked(GetParam()));
  Context ctx{Env::Default()};
  {
    SignalWatcher watcher(ctx);
    EXPECT_TRUE(Blocked(GetParam()));
    ctx.Cancel();
    pthread_kill(pthread_self(), GetParam());
    // The sum minus the parameter gives the other signal of the pair: SIGTERM when the parameter
    // is SIGINT, and the reverse. Both are thus pending when the scope ends.
    pthread_kill(pthread_self(), SIGINT + SIGTERM - GetParam());
  }
  EXPECT_FALSE(Blocked(SIGINT));
  EXPECT_FALSE(Blocked(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(StopSignals, SignalWatcherTest, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& param) {
                           // The returned text becomes the suffix of the test name, so a failure
                           // names the signal and not just an index.
                           return std::string(param.param == SIGINT ? "Sigint" : "Sigterm");
                         });

}  // namespace
}  // namespace tavrik::base
