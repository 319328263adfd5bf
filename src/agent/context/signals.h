// SPDX-License-Identifier: Apache-2.0
// Turns SIGINT and SIGTERM into the cancellation of a Context.
//
// While a SignalWatcher lives, the two signals no longer end the process:
// they wait in a signalfd that the context watches, and the context's next
// check or wait takes the first one and cancels; later ones have no further
// effect. No thread is started. Destroying the watcher drops the signals
// still pending and restores their default effect. Should the signalfd not
// be made, the signals keep their default effect.
//
// REQUIRES: construct it on the main thread before any other thread is
// started, so that every thread inherits the blocked signal mask; the
// context outlives the watcher.
#pragma once

#include "context/context.h"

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
};

}  // namespace tavrik::base
