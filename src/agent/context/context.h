// SPDX-License-Identifier: Apache-2.0
// Cancellation context.
//
// One flow-wide Context is cancelled at most once (by a watched signal, or
// by a test). Every wait of the agent observes it: Clock::SleepFor, HTTP
// transfers (which watch the context's wake descriptors beside their own
// in curl_multi_poll) and broker polls.
//
// A context can watch a signal descriptor (see SignalWatcher): no thread
// reads it; the context's own checks and waits do. cancelled(), err() and
// every wait turn a pending signal into the cancellation, so a signal that
// arrives while the agent is busy ends it at its next check, and one that
// arrives during a wait ends the wait at once.
//
// Thread-safety: Cancel, cancelled, err, OnCancel and the waits may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "env/env.h"
#include "errors/error.h"
#include "time/clock.h"

namespace tavrik::base {

// The error of a cancelled context: "context canceled".
const Error& ErrCanceled();

class Context final : public Cancellation {
 public:
  // A context whose flows reach the system through `env` (clock included).
  explicit Context(Env& env);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels the context: wakes every waiter and runs every registered
  // callback once, on the calling thread. Later calls do nothing.
  void Cancel();
  // Whether the context is cancelled. With a signal descriptor watched and
  // a signal pending, reads it and cancels the context first.
  bool cancelled() const override;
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
  // `deadline`. Returns true when cancelled. Wakes up only for one of the
  // two: a deadline of time_point::max() sleeps without a time-out.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const override;

  // Makes the context watch `signal_fd`, a non-blocking signalfd, or stop
  // watching (-1). The caller keeps the descriptor open while it is
  // watched. REQUIRES: no wait is in progress.
  void WatchSignalDescriptor(int signal_fd);

  // Serves `fd` (a listening socket) while WaitUntil waits: when it is
  // readable, `serve` runs on the waiting thread and the wait goes on. The
  // work must be bounded in time, end by the wait's deadline that it is
  // given (so that serving never makes the wait late), and end early once
  // one of the descriptors it is given (the context's wake descriptors) is
  // readable. It returns how long `fd` is then left unwatched (zero: at
  // once again), so that a socket that stays readable cannot make the wait
  // spin. -1 stops serving. REQUIRES: no wait is in progress.
  using Serve = std::function<std::chrono::milliseconds(std::span<const int> wake,
                                                        std::chrono::steady_clock::time_point deadline)>;
  void ServeWhileWaiting(int fd, Serve serve);

  // For a wait that blocks in poll(2) or curl_multi_poll rather than in
  // WaitUntil: the descriptors to watch for reading beside its own. `cancel`
  // becomes readable when the context is cancelled and stays so; `signal`,
  // when watched, while a signal is pending. Once such a wait returns, the
  // caller asks cancelled(). A descriptor that is absent is -1.
  struct WakeDescriptors {
    int cancel = -1;
    int signal = -1;
  };
  WakeDescriptors wake_descriptors() const;

 private:
  void Unsubscribe(uint64_t id) const;
  // Reads one pending signal from the watched descriptor; true when it did.
  bool TakePendingSignal() const;
  // Cancel's body; const so that a check that takes a signal can cancel.
  void CancelNow() const;

  Env* env_;
  Clock* clock_;
  int cancel_fd_ = -1;  // an eventfd written once by Cancel; -1 if none could be made
  std::atomic<int> signal_fd_{-1};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool cancelled_ = false;
  mutable uint64_t next_id_ = 1;
  mutable std::map<uint64_t, std::function<void()>> callbacks_;
  mutable uint64_t running_id_ = 0;  // callback being run by Cancel, if any
  int served_fd_ = -1;
  Serve serve_;
  mutable std::chrono::steady_clock::time_point serve_again_{};  // the end of a pause
};

}  // namespace tavrik::base
