// SPDX-License-Identifier: Apache-2.0
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

// Runs a program with its standard output and error captured through two pipes. The constructor
// spawns the child and starts a reader thread, which appends what arrives to buffers in State
// under its mutex and signals each change. WaitForErr and ErrSoFar look at those buffers while the
// child runs; Wait reaps the child, joins the reader and only then copies the output. The
// ProcessResult methods afterwards parse the captured standard error as JSON lines.
extern char** environ;

namespace tavrik::testsupport {

// Shared with the reader thread, which holds a raw pointer to it and so must be joined before it
// is freed. The mutex guards out, err and done; err_held is atomic because the reader checks it
// without locking.
struct ChildProcess::State {
  int out_fd = -1;
  int err_fd = -1;
  std::thread reader;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string out;
  std::string err;
  bool done = false;
  std::atomic<bool> err_held{false};
};

std::string AgentPath() { return TAVRIK_AGENT_PATH; }

ChildProcess::ChildProcess(std::vector<std::string> args, std::map<std::string, std::string> env)
    : state_(std::make_unique<State>()) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies at 1 and 2 lose the close-on-exec flag and survive into the program, while the
  // original pipe descriptors close at exec.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The child starts with default signal handling and an empty mask.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // A signal ignored in the parent would otherwise stay ignored across exec.
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without these flags the mask and the default set above have no effect.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The child gets only the variables passed in, plus PATH; nothing else is inherited.
  if (env.find("PATH") == env.end()) {
    const char* path = std::getenv("PATH");
    env["PATH"] = path ? path : "/usr/bin:/bin";
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Pointers are taken only once env_strings is complete, since growing the vector could move the
  // strings.
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // posix_spawn does not search PATH, so args[0] must be a path to the program. It returns the
  // error number instead of setting errno.
  int rc = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends are closed by now; if one stayed open, the reader would never see end
  // of file.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("posix_spawn " + args[0] + " failed");
  }
  state_->out_fd = out_pipe[0];
  state_->err_fd = err_pipe[0];
  State* state = state_.get();
  state_->reader = std::thread([state] {
    pollfd fds[2] = {{state->out_fd, POLLIN, 0}, {state->err_fd, POLLIN, 0}};
    int open_fds = 2;
    char buffer[65536];
    while (open_fds > 0) {
      // A held standard error is left out of the poll (a negative descriptor
      // is skipped), looking again every 50 ms for its release.
      const bool held = state->err_held.load();
      pollfd polled[2] = {fds[0], fds[1]};
      if (held) polled[1].fd = -1;
      // A timeout or an interrupted poll goes round again, which also rereads err_held.
      if (::poll(polled, 2, held ? 50 : -1) <= 0) continue;
      // Only the events are copied back, so fds keeps the real descriptor while standard error is
      // held. The skipped slot reports 0 events and is passed over below.
      for (int i = 0; i < 2; ++i) fds[i].revents = polled[i].revents;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        // End of file and a read error both retire the descriptor; the loop ends when both are
        // gone.
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
          continue;
        }
        std::lock_guard lock(state->mutex);
        (i == 0 ? state->out : state->err).append(buffer, static_cast<size_t>(n));
        state->changed.notify_all();
      }
    }
    std::lock_guard lock(state->mutex);
    // Set once both streams have ended, so that WaitForErr can give up before its timeout.
    state->done = true;
    state->changed.notify_all();
  });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (state_->reader.joinable()) state_->reader.join();
}

bool ChildProcess::StopReadingErr(int capacity) {
  state_->err_held = true;
  return ::fcntl(state_->err_fd, F_SETPIPE_SZ, capacity) >= 0;
}

void ChildProcess::Signal(int signal) const {
  // After Wait pid_ is -1, and kill with -1 would signal every process the caller may reach.
  if (pid_ > 0) ::kill(pid_, signal);
}

std::string ChildProcess::ErrSoFar() const {
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

bool ChildProcess::WaitForErr(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The wait also ends when the output does, so the text is searched for again: a child that exits
  // without printing it gives false at once.
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return state_->err.find(text) != std::string::npos || state_->done; }) &&
         state_->err.find(text) != std::string::npos;
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  // Lifts any hold, so a child blocked on a full standard error can finish and the reader can
  // reach its end.
  state_->err_held = false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    // A child still running past the deadline is killed, which normally shows up as term_signal
    // SIGKILL.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The pid may be reused once reaped, so Signal and the destructor must no longer act on it.
  pid_ = -1;
  // Joining first lets the reader drain both pipes, so the copies below are complete.
  if (state_->reader.joinable()) state_->reader.join();
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  std::lock_guard lock(state_->mutex);
  result.out = state_->out;
  result.err = state_->err;
  return result;
}

ProcessResult RunAgent(const std::vector<std::string>& flags, const std::map<std::string, std::string>& env,
                       std::chrono::milliseconds timeout) {
  std::vector<std::string> args = {AgentPath()};
  args.insert(args.end(), flags.begin(), flags.end());
  ChildProcess child(std::move(args), env);
  return child.Wait(timeout);
}

std::vector<base::Json> ProcessResult::LogRecords() const {
  std::vector<base::Json> records;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    // A last line without a line feed still counts; start then moves past the end and the loop
    // stops. Lines that are not JSON objects are skipped.
    if (end == std::string::npos) end = err.size();
    auto parsed = base::ParseJson(std::string_view(err).substr(start, end - start));
    if (parsed.ok() && parsed->is_object()) records.push_back(std::move(*parsed));
    start = end + 1;
  }
  return records;
}

std::optional<base::Json> ProcessResult::Record(const std::string& message) const {
  for (auto& record : LogRecords()) {
    // The first match wins, even if the message was logged several times.
    if (record.contains("msg") && record["msg"] == message) return record;
  }
  return std::nullopt;
}

std::vector<std::string> ProcessResult::Messages() const {
  std::vector<std::string> messages;
  for (auto& record : LogRecords()) {
    // Records without a text "msg" are left out, so positions here need not match those in
    // LogRecords.
    if (record.contains("msg") && record["msg"].is_string()) messages.push_back(record["msg"]);
  }
  return messages;
}

}  // namespace tavrik::testsupport
