// Turns SIGINT and SIGTERM into the cancellation of a Context.
//
// While a SignalWatcher lives, the two signals no longer end the process:
// the first one cancels the context, later ones have no further effect.
// Destroying the watcher restores their default effect.
//
// REQUIRES: construct it on the main thread before any other thread is
// started, so that every thread inherits the blocked signal mask.
#pragma once

#include <thread>

#include "base/context.h"

namespace tavrik::base {

class SignalWatcher {
 public:
  explicit SignalWatcher(Context& ctx);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  Context& ctx_;
  int signal_fd_ = -1;
  int stop_fd_ = -1;
  std::thread watcher_;
};

}  // namespace tavrik::base
