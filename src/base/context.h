// Cancellation context.
//
// One flow-wide Context is cancelled at most once (by the signal watcher, or
// by a test). Every wait of the agent observes it: Clock::SleepFor, HTTP
// transfers (which register a wake-up through OnCancel and interrupt a
// blocked curl_multi_poll at once) and broker polls.
//
// Thread-safety: Cancel, cancelled, err, OnCancel and the waits may be
// called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"

namespace tavrik::base {

// The error of a cancelled context: "context canceled".
const Error& ErrCanceled();

class Context {
 public:
  // A context whose flows reach the system through `env` (clock included).
  explicit Context(Env& env = Env::Default()) : env_(&env), clock_(&env.clock()) {}
  // The default Env's system with another clock (a test's fake clock).
  explicit Context(Clock& clock) : env_(&Env::Default()), clock_(&clock) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels the context: wakes every waiter and runs every registered
  // callback once, on the calling thread. Later calls do nothing.
  void Cancel();
  bool cancelled() const;
  // ErrCanceled() once cancelled, otherwise no error.
  Error err() const;

  // The system seam of the flows under this context.
  Env& env() const { return *env_; }
  Clock& clock() const { return *clock_; }

  // A registration made by OnCancel; unregisters when destroyed. After the
  // destructor returns the callback is not running and will not run.
  class [[nodiscard]] Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

   private:
    friend class Context;
    Subscription(const Context* context, uint64_t id) : context_(context), id_(id) {}
    const Context* context_ = nullptr;
    uint64_t id_ = 0;
  };

  // Arranges for `callback` to run once when the context is cancelled; when
  // it already is, runs it at once on this thread. The callback must be
  // quick and must not call back into this context's OnCancel.
  Subscription OnCancel(std::function<void()> callback) const;

  // Blocks until the context is cancelled or the steady clock reaches
  // `deadline`. Returns true when cancelled.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  void Unsubscribe(uint64_t id) const;

  Env* env_;
  Clock* clock_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
  mutable uint64_t next_id_ = 1;
  mutable std::map<uint64_t, std::function<void()>> callbacks_;
  mutable uint64_t running_id_ = 0;  // callback being run by Cancel, if any
};

}  // namespace tavrik::base
