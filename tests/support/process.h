// SPDX-License-Identifier: Apache-2.0
// Runs the built agent as a child process, as a user's tooling would: with
// its own arguments and environment, reading its exit status, standard
// output and the JSON lines it logs on standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace tavrik::testsupport {

struct ProcessResult {
  int exit_code = -1;    // the exit status, or -1 when killed by a signal
  int term_signal = 0;   // the signal that killed it, if any
  std::string out;       // standard output
  std::string err;       // standard error
  // The lines of standard error that parse as JSON objects, in order.
  std::vector<base::Json> LogRecords() const;
  // The first record whose "msg" is `message` (null when there is none).
  std::optional<base::Json> Record(const std::string& message) const;
  std::vector<std::string> Messages() const;
};

// A child process started with `args` (args[0] is the program path) and
// exactly the environment `env` (nothing is inherited but PATH).
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> args, std::map<std::string, std::string> env);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signal) const;
  // Standard error so far (collected by a reader thread).
  std::string ErrSoFar() const;
  // Waits until standard error contains `text` or the time runs out.
  bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout) const;
  // Stops reading standard error, whose pipe then holds at most `capacity`
  // bytes (at least a page), as a reader that never drains it; Wait reads
  // on. Returns false when the pipe cannot be made that small.
  bool StopReadingErr(int capacity);
  // Waits for the child to end (killing it after `timeout`) and collects it.
  ProcessResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  struct State;
  pid_t pid_ = -1;
  std::unique_ptr<State> state_;
};

// Starts the agent and waits for it to end.
ProcessResult RunAgent(const std::vector<std::string>& flags, const std::map<std::string, std::string>& env = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The path of the built agent.
std::string AgentPath();

}  // namespace tavrik::testsupport
