#include "support/fake_tsm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/eintr.h"
#include "base/fs.h"
#include "base/unique_fd.h"
#include "base/hex.h"

namespace tavrik::testsupport {
namespace {

namespace fs = std::filesystem;

// -1 with errno set from `error`, or 0 when it is no error.
int AsSystemCall(const base::Error& error) {
  if (error.ok()) return 0;
  const auto* cause = error.As<base::SystemError>();
  errno = cause != nullptr ? cause->code() : EIO;
  return -1;
}

}  // namespace

std::string DerivedReport(std::string_view inblob) {
  return "REPORT:" + base::HexEncode(inblob);
}

// The kernel side of one entry: answers the first reader of its outblob.
struct FakeTSM::Kernel {
  std::string outblob;
  std::string inblob;
  std::function<std::string(std::string_view)> report;
  std::atomic<bool> stopping{false};
  std::thread thread;

  void Run() {
    // A reader that goes away early must not kill the test process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    // Opening for writing without blocking succeeds once a reader is
    // waiting, so the thread can also notice that it should stop.
    base::UniqueFd fd;
    while (!stopping.load()) {
      fd.reset(base::RetryOnEintr([&] { return ::open(outblob.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); }));
      if (fd.valid() || errno != ENXIO) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!fd.valid()) return;
    ::fcntl(fd.get(), F_SETFL, 0);
    base::Result<std::string> written = base::ReadFile(inblob);
    base::WriteAll(fd.get(), report(written.ok() ? written.value() : std::string()));
  }
};

FakeTSM::FakeTSM() {
  std::string pattern = (fs::temp_directory_path() / "tavrik-tsm-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  base_ = pattern;
  root_ = base::JoinPath(base_, "report");
  fs::create_directory(root_);
}

FakeTSM::~FakeTSM() {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [path, kernel] : kernels_) paths.push_back(path);
  }
  for (const std::string& path : paths) Stop(path);
  std::error_code ignored;
  fs::remove_all(base_, ignored);
}

attest::TSMReporter FakeTSM::NewReporter() {
  attest::TSMReporter reporter = attest::NewTSMReporter(root_);
  reporter.Env = this;
  return reporter;
}

int FakeTSM::MakeDir(const std::string& path, mode_t) { return AsSystemCall(MakeEntry(path)); }

int FakeTSM::RemoveDir(const std::string& path) { return AsSystemCall(RemoveEntry(path)); }

base::Error FakeTSM::MakeEntry(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return base::PathError("mkdir", path, errno);
  auto attribute = [&path](std::string_view name) { return base::JoinPath(path, name); };
  if (entry.provider) TAVRIK_RETURN_IF_ERROR(base::WriteFile(attribute("provider"), *entry.provider, 0444));
  if (entry.generation) TAVRIK_RETURN_IF_ERROR(base::WriteFile(attribute("generation"), *entry.generation, 0444));
  TAVRIK_RETURN_IF_ERROR(base::WriteFile(attribute("privlevel"), "", 0600));
  TAVRIK_RETURN_IF_ERROR(base::WriteFile(attribute("inblob"), "", 0600));
  if (entry.auxblob) TAVRIK_RETURN_IF_ERROR(base::WriteFile(attribute("auxblob"), *entry.auxblob, 0444));
  if (entry.report && ::mkfifo(attribute("outblob").c_str(), 0444) != 0) {
    return base::PathError("mkfifo", attribute("outblob"), errno);
  }
  if (entry.customize) entry.customize(path);

  std::lock_guard lock(mutex_);
  created_.push_back(path);
  struct stat info;
  if (entry.report && ::lstat(attribute("outblob").c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) {
    auto kernel = std::make_unique<Kernel>();
    kernel->outblob = attribute("outblob");
    kernel->inblob = attribute("inblob");
    kernel->report = entry.report;
    kernel->thread = std::thread([raw = kernel.get()] { raw->Run(); });
    kernels_[path] = std::move(kernel);
  }
  return base::Error();
}

void FakeTSM::Stop(const std::string& path) {
  std::unique_ptr<Kernel> kernel;
  {
    std::lock_guard lock(mutex_);
    auto found = kernels_.find(path);
    if (found == kernels_.end()) return;
    kernel = std::move(found->second);
    kernels_.erase(found);
  }
  kernel->stopping = true;
  kernel->thread.join();
}

base::Error FakeTSM::RemoveEntry(const std::string& path) {
  Stop(path);
  std::map<std::string, FakeTSMAttribute> files;
  std::error_code error;
  for (const fs::directory_entry& file : fs::directory_iterator(path, error)) {
    struct stat info;
    if (::lstat(file.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    base::Result<std::string> content = base::ReadFile(file.path().string());
    files[file.path().filename().string()] =
        FakeTSMAttribute{content.ok() ? content.value() : std::string(), static_cast<mode_t>(info.st_mode & 07777)};
  }
  if (error) return base::Error::New("remove " + path + ": " + error.message());
  {
    std::lock_guard lock(mutex_);
    removed_[path] = std::move(files);
  }
  fs::remove_all(path, error);
  if (error) return base::Error::New("remove " + path + ": " + error.message());
  return base::Error();
}

std::vector<std::string> FakeTSM::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::map<std::string, std::map<std::string, FakeTSMAttribute>> FakeTSM::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

std::vector<std::string> FakeTSM::RootListing() const {
  std::vector<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& file : fs::directory_iterator(root_, error)) {
    names.push_back(file.path().filename().string());
  }
  return names;
}

}  // namespace tavrik::testsupport
