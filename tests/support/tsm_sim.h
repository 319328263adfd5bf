// SPDX-License-Identifier: Apache-2.0
// The built tavrik-tsm-sim, mounted in a temporary directory for a test:
// the configfs-tsm report directory that the agent reads through the file
// system with --tsm-root.
//
// Mounting needs FUSE: root, a usable /dev/fuse and fusermount3. Where one
// is missing, mounted() is false and skip_reason() says why, so that the
// test can skip with it; any other failure to start is a test failure.
#pragma once

#include <chrono>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devservice/attest_service.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tavrik::testsupport {

class TsmSim {
 public:
  // Mounts a simulator for `provider` ("sev_guest" or "tdx_guest") with
  // `flags` added to its command line; waits until the mount is in place.
  explicit TsmSim(std::string provider, std::vector<std::string> flags = {});
  ~TsmSim();  // stops the simulator, which unmounts; unmounts itself should that fail
  TsmSim(const TsmSim&) = delete;
  TsmSim& operator=(const TsmSim&) = delete;

  bool mounted() const { return mounted_; }

  // Kills the simulator with SIGKILL, which leaves its mount behind, and
  // starts it again on the same mountpoint (mounted() tells whether that
  // worked; Log() is the new process's).
  void KillAndRestart();
  const std::string& skip_reason() const { return skip_reason_; }

  // The mountpoint: the agent's --tsm-root.
  const std::string& root() const { return root_; }
  const std::string& state_dir() const { return state_dir_; }
  // The names in the mountpoint: the entries that exist now.
  std::vector<std::string> Entries() const;
  // Queues fault lines for the simulator (its control file).
  void QueueFaults(std::string_view lines) const;
  // The simulator's log so far.
  std::string Log() const;
  // Whether `text` shows in the log within `timeout`: a line the simulator
  // wrote may still be on its way through the pipe.
  bool LogShows(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // The roots the simulator wrote at start (--snp-root-out, --tdx-root-out).
  devservice::hardware::HardwareRoots Roots() const;
  // Settings under which the development service accepts this simulator's
  // reports with its default measurement.
  devservice::HardwareSettings Hardware(bool allow_debug = false) const;

 private:
  void Start();

  TempDir dir_;
  std::string root_;
  std::string state_dir_;
  std::string snp_root_;
  std::string tdx_root_;
  std::vector<std::string> args_;
  std::unique_ptr<ChildProcess> process_;
  bool mounted_ = false;
  std::string skip_reason_;
};

}  // namespace tavrik::testsupport
