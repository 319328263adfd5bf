// SPDX-License-Identifier: Apache-2.0
#include "context/signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tavrik::base {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalWatcher::SignalWatcher(Context& ctx) : ctx_(ctx) {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd_ < 0) {
    // Blocked signals that nothing reads would never stop the process.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  ctx_.WatchSignalDescriptor(signal_fd_);
}

SignalWatcher::~SignalWatcher() {
  if (signal_fd_ < 0) return;
  ctx_.WatchSignalDescriptor(-1);
  ::close(signal_fd_);
  // A signal that arrived after the flow's last check is dropped rather
  // than delivered on unblocking: the flow has already returned.
  sigset_t set = StopSignals();
  timespec zero{};
  while (::sigtimedwait(&set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace tavrik::base
