// SPDX-License-Identifier: Apache-2.0
#include "context/context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace tavrik::base {
namespace {

// How often a wait looks at the context when no cancel descriptor could be
// made (the process ran out of descriptors) or polling itself failed.
constexpr std::chrono::milliseconds kFallbackSlice{10};

// Splits off whole seconds because tv_nsec must stay below one billion: 1500 ms becomes 1 s and
// 500000000 ns. WaitUntil passes only positive durations.
timespec ToTimespec(std::chrono::steady_clock::duration left) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

}  // namespace

const Error& ErrCanceled() {
  static const Error canceled = Error::New("context canceled");
  return canceled;
}

// If eventfd fails the descriptor is -1 and the context still works, with waits looking at the
// flag at short intervals.
Context::Context(Env& env)
    : env_(&env), clock_(&env.clock()), cancel_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Context::~Context() {
  if (cancel_fd_ >= 0) ::close(cancel_fd_);
}

void Context::Cancel() { CancelNow(); }

// Only the first call does the work; a later one returns at once, perhaps while callbacks still
// run on the first caller's thread. The flag is set before the descriptor is written, so a woken
// wait finds it set.
void Context::CancelNow() const {
  std::unique_lock lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  if (cancel_fd_ >= 0) {
    // Never read back: the descriptor stays readable for every later wait.
    const uint64_t one = 1;
    ssize_t written;
    do {
      written = ::write(cancel_fd_, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
  }
  changed_.notify_all();
  // Callbacks run one at a time without the lock, so they may use the context themselves. Each
  // leaves the map and has its id put in running_id_ before the unlock, which lets Unsubscribe see
  // that it is in progress.
  while (!callbacks_.empty()) {
    auto first = callbacks_.begin();
    std::function<void()> callback = std::move(first->second);
    running_id_ = first->first;
    callbacks_.erase(first);
    lock.unlock();
    callback();
    lock.lock();
    running_id_ = 0;
    changed_.notify_all();
  }
}

// Reading consumes the signal, so a true result must lead to CancelNow or the signal is lost. The
// descriptor has to be non-blocking, or this read would hang while no signal is pending.
bool Context::TakePendingSignal() const {
  const int fd = signal_fd_.load(std::memory_order_acquire);
  if (fd < 0) return false;
  signalfd_siginfo info{};
  ssize_t got;
  do {
    got = ::read(fd, &info, sizeof info);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof info);
}

bool Context::cancelled() const {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return true;
  }
  if (!TakePendingSignal()) return false;
  // The lock is already released here, since CancelNow takes it again. A plain query can thus run
  // the cancel callbacks on the calling thread.
  CancelNow();
  return true;
}

Error Context::err() const { return cancelled() ? ErrCanceled() : Error(); }

void Context::WatchSignalDescriptor(int signal_fd) { signal_fd_.store(signal_fd, std::memory_order_release); }

void Context::ServeWhileWaiting(int fd, Serve serve) {
  served_fd_ = serve ? fd : -1;
  serve_ = std::move(serve);
  // Clears a pause asked for by the previous socket. These fields are not under the mutex, so this
  // call must not overlap a wait.
  serve_again_ = {};
}

Context::WakeDescriptors Context::wake_descriptors() const {
  return WakeDescriptors{cancel_fd_, signal_fd_.load(std::memory_order_acquire)};
}

Context::Subscription Context::OnCancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(mutex_);
    // Test and registration share one lock with CancelNow, so a callback is either in the map for
    // it to run or is run below, on the caller's thread.
    if (!cancelled_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(callback));
      return Subscription(this, id);
    }
  }
  callback();
  return Subscription();
}

void Context::Unsubscribe(uint64_t id) const {
  std::unique_lock lock(mutex_);
  callbacks_.erase(id);
  // Once this returns the callback is neither running nor going to run, so what it uses may be
  // freed. A callback must not drop its own subscription: its id stays in running_id_ until it
  // returns.
  changed_.wait(lock, [&] { return running_id_ != id; });
}

// Returns true on cancellation and false once the deadline has passed. Each round picks the
// shortest time-out that applies, polls, and goes back to the top, where cancellation is tested
// again.
bool Context::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  using SteadyClock = std::chrono::steady_clock;
  const bool forever = deadline == SteadyClock::time_point::max();
  while (!cancelled()) {
    std::optional<SteadyClock::duration> left;  // none: no time-out
    if (!forever) {
      const auto now = SteadyClock::now();
      // Asking once more lets a cancellation that arrives together with the deadline win.
      if (now >= deadline) return cancelled();
      left = deadline - now;
    }
    if (cancel_fd_ < 0) left = std::min<SteadyClock::duration>(left.value_or(kFallbackSlice), kFallbackSlice);
    // A served socket is watched unless its last serving asked for a pause.
    int served = served_fd_;
    if (served >= 0 && serve_again_ != SteadyClock::time_point{}) {
      const auto now = SteadyClock::now();
      if (now < serve_again_) {
        // With 500 ms left and a pause ending in 20 ms, the poll lasts at most 20 ms without the
        // socket, and the next round watches it again.
        left = std::min<SteadyClock::duration>(left.value_or(serve_again_ - now), serve_again_ - now);
        served = -1;
      }
    }
    const WakeDescriptors wake = wake_descriptors();
    // poll(2) skips negative descriptors.
    pollfd descriptors[3] = {{wake.cancel, POLLIN, 0}, {wake.signal, POLLIN, 0}, {served, POLLIN, 0}};
    timespec timeout{};
    if (left) timeout = ToTimespec(*left);
    if (::ppoll(descriptors, 3, left ? &timeout : nullptr, nullptr) < 0) {
      if (errno != EINTR) {
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(left.value_or(kFallbackSlice), kFallbackSlice));
      }
      continue;
    }
    // Cancellation and signals go before serving. Any event bit counts, so a hang-up or error on
    // the socket also reaches serve_.
    if (served >= 0 && descriptors[2].revents != 0 && descriptors[0].revents == 0 && descriptors[1].revents == 0) {
      const int ends[2] = {wake.cancel, wake.signal};
      const std::chrono::milliseconds pause = serve_(ends, deadline);
      serve_again_ = pause.count() > 0 ? SteadyClock::now() + pause : SteadyClock::time_point{};
    }
  }
  return true;
}

Context::Subscription::Subscription(Subscription&& other) noexcept
    : context_(other.context_), id_(other.id_) {
  other.context_ = nullptr;
}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The old registration is ended first, which may block until its callback has finished.
    if (context_ != nullptr) context_->Unsubscribe(id_);
    context_ = other.context_;
    id_ = other.id_;
    other.context_ = nullptr;
  }
  return *this;
}

Context::Subscription::~Subscription() {
  // The context is reached through a plain pointer, so a live subscription must not outlast it.
  if (context_ != nullptr) context_->Unsubscribe(id_);
}

}  // namespace tavrik::base
