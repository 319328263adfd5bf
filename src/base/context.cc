/*
 * Delivers a single cancellation to blocked waiters and registered callbacks, with one mutex and
 * one condition variable guarding the state. OnCancel files a callback under an id; Cancel runs
 * the callbacks in id order with the mutex released. A Subscription holds a plain pointer to its
 * context, so the context must outlive it.
 */
#include "base/context.h"

namespace tavrik::base {

const Error& ErrCanceled() {
  static const Error canceled = Error::New("context canceled");
  return canceled;
}

void Context::Cancel() {
  std::unique_lock lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  changed_.notify_all();
  while (!callbacks_.empty()) {
    auto first = callbacks_.begin();
    // Moved out of the map before unlocking, so a concurrent Unsubscribe cannot destroy the
    // function while it runs; running_id_ tells that thread to wait instead.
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

bool Context::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

Error Context::err() const { return cancelled() ? ErrCanceled() : Error(); }

Context::Subscription Context::OnCancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(callback));
      return Subscription(this, id);
    }
  }
  // Called without the lock, so the callback may use cancelled(), which takes the same
  // non-recursive mutex.
  callback();
  return Subscription();
}

void Context::Unsubscribe(uint64_t id) const {
  std::unique_lock lock(mutex_);
  callbacks_.erase(id);
  // Waits out a callback already in progress. A callback must therefore not destroy its own
  // Subscription, or it would wait for itself.
  changed_.wait(lock, [&] { return running_id_ != id; });
}

bool Context::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return cancelled_; });
}

Context::Subscription::Subscription(Subscription&& other) noexcept
    : context_(other.context_), id_(other.id_) {
  other.context_ = nullptr;
}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    if (context_ != nullptr) context_->Unsubscribe(id_);
    context_ = other.context_;
    id_ = other.id_;
    other.context_ = nullptr;
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (context_ != nullptr) context_->Unsubscribe(id_);
}

}  // namespace tavrik::base
