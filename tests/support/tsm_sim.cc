// SPDX-License-Identifier: Apache-2.0
#include "support/tsm_sim.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "env/fs.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"
#include "tavrik-tsm-sim/sim.h"

namespace tavrik::testsupport {
namespace {

// Runs the simulator as a child process that mounts a FUSE file system in a temporary directory,
// and lets a test read its entries, log and root certificates and hand it faults. The constructor
// first checks that FUSE can be used, then builds the command line once; Start launches the
// process with it, the first time and again after a kill. The outcome of a start is read from the
// child's error output. The state directory is shared with the simulator and outlives a restart.
constexpr const char* kFusermount = "/usr/bin/fusermount3";

// Why FUSE cannot be used here; empty when it can.
std::string MissingFuse() {
#ifndef TAVRIK_TSM_SIM_PATH
  return "tavrik-tsm-sim is not built (libfuse3 was not found)";
#else
  if (::geteuid() != 0) return "mounting the simulator needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not usable here";
  if (::access(kFusermount, X_OK) != 0) return "fusermount3 is not installed";
  return "";
#endif
}

// Takes the first two fields of each line and discards the rest. The comparison is textual, so the
// path must be spelled as the kernel lists it.
bool IsMountpoint(const std::string& path) {
  std::ifstream mounts("/proc/self/mounts");
  std::string device, target;
  std::string rest;
  while (mounts >> device >> target && std::getline(mounts, rest)) {
    if (target == path) return true;
  }
  return false;
}

// The simulator's keys, kept from the first start of this test process
// and copied into each later simulator's state directory: generating them
// (RSA-4096 for the SEV-SNP roots) is slow, and each start would do it.
const std::filesystem::path& KeysTemplate() {
  struct Template {
    // Only names the path without creating it: its absence is how the constructor and Start tell
    // that no keys have been kept yet.
    Template() : path(dir / "keys") {}
    TempDir dir;
    std::filesystem::path path;
  };
  static const Template keys;
  return keys.path;
}

}  // namespace

TsmSim::TsmSim(std::string provider, std::vector<std::string> flags)
    : root_(dir_ / "tsm"),
      state_dir_(dir_ / "sim-state"),
      snp_root_(dir_ / "snp-root.pem"),
      tdx_root_(dir_ / "tdx-root.pem") {
  // With a reason set, process_ stays null, which the other methods check before they use it.
  skip_reason_ = MissingFuse();
  if (!skip_reason_.empty()) return;
#ifdef TAVRIK_TSM_SIM_PATH
  std::filesystem::create_directories(root_);
  // Has to happen before Start, so that the simulator finds the keys in its state directory when
  // it comes up.
  if (std::filesystem::exists(KeysTemplate())) {
    std::filesystem::copy(KeysTemplate(), state_dir_, std::filesystem::copy_options::recursive);
  }
  args_ = {TAVRIK_TSM_SIM_PATH,          "--mountpoint=" + root_,        "--state-dir=" + state_dir_,
           "--provider=" + provider,     "--snp-root-out=" + snp_root_, "--tdx-root-out=" + tdx_root_};
  args_.insert(args_.end(), flags.begin(), flags.end());
  Start();
#endif
}

void TsmSim::Start() {
  // Cleared first, so that a restart that fails does not still report the earlier mount.
  mounted_ = false;
  process_ = std::make_unique<ChildProcess>(args_, std::map<std::string, std::string>{});
  // The first start generates the keys, which takes a while on a busy machine.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    // The short wait lets the loop look for failure messages between polls instead of sitting out
    // the whole deadline.
    if (process_->WaitForErr("\"msg\":\"mounted\"", std::chrono::milliseconds(50))) {
      mounted_ = true;
      if (!std::filesystem::exists(KeysTemplate())) {
        // Copied before the constructor returns on a first start, so no faults queued by the test
        // end up in the template.
        std::error_code ignored;
        std::filesystem::copy(state_dir_, KeysTemplate(), std::filesystem::copy_options::recursive, ignored);
      }
      return;
    }
    std::string log = process_->ErrSoFar();
    if (log.find("cannot mount at") != std::string::npos) {
      // A refused mount is put down to the environment, so the test can skip; the other ways out
      // of the loop end in a test failure.
      skip_reason_ = "FUSE mount refused here: " + log;
      return;
    }
    if (log.find("tavrik-tsm-sim failed") != std::string::npos) break;
  }
  ADD_FAILURE() << "tavrik-tsm-sim did not mount: " << process_->ErrSoFar();
}

void TsmSim::KillAndRestart() {
  if (!process_) return;
  process_->Signal(SIGKILL);
  // The old process should be gone before a new one uses the same mountpoint and state directory.
  process_->Wait(std::chrono::seconds(10));
  Start();
}

TsmSim::~TsmSim() {
  if (process_) {
    process_->Signal(SIGTERM);
    process_->Wait(std::chrono::seconds(10));
  }
  // Checked only after the process was told to stop, since a clean stop removes the mount itself.
  // The -z option detaches the mount even while something still holds it open.
  if (IsMountpoint(root_)) {
    ChildProcess unmount({kFusermount, "-u", "-z", root_}, {});
    unmount.Wait(std::chrono::seconds(10));
  }
}

std::vector<std::string> TsmSim::Entries() const {
  std::vector<std::string> names;
  std::error_code error;
  // With the error code overload, a root that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(root_, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void TsmSim::QueueFaults(std::string_view lines) const {
  std::string path = state_dir_ + "/faults";
  std::string temporary = path + ".new";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename. The rename is atomic, so the simulator sees either no new file or a
  // complete one; a file already there is replaced.
  std::ofstream(temporary, std::ios::binary) << lines;
  std::filesystem::rename(temporary, path);
}

devservice::hardware::HardwareRoots TsmSim::Roots() const {
  devservice::hardware::HardwareRoots roots;
  auto snp = base::ReadFile(snp_root_);
  auto tdx = base::ReadFile(tdx_root_);
  // These expectations do not stop the test: a root that cannot be read is reported as a failure
  // and left empty in the result.
  EXPECT_THAT(snp, Succeeds());
  EXPECT_THAT(tdx, Succeeds());
  if (snp.ok()) roots.snp_ark = std::move(*snp);
  if (tdx.ok()) roots.tdx_root = std::move(*tdx);
  return roots;
}

std::string TsmSim::Log() const { return process_ ? process_->ErrSoFar() : ""; }

bool TsmSim::LogShows(const std::string& text, std::chrono::milliseconds timeout) const {
  return process_ && process_->WaitForErr(text, timeout);
}

devservice::HardwareSettings TsmSim::Hardware(bool allow_debug) const {
  devservice::HardwareSettings settings;
  settings.roots = Roots();
  settings.allowed_measurements = {std::string(tsmsim::kDefaultMeasurement)};
  settings.allow_debug = allow_debug;
  return settings;
}

}  // namespace tavrik::testsupport
