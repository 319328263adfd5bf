// A stand-in for the kernel's configfs-tsm report interface, for tests.
//
// FakeTSM owns a temporary directory with an empty report root in it. It
// is the reporter's Env (NewReporter): its MakeDir and RemoveDir play the
// kernel's part for each entry (through MakeEntry and RemoveEntry), every
// other operation is the real system's; a test derives from it to change
// one more:
//
// - MakeEntry creates the entry directory with the attributes that the
//   current `entry` settings describe: "provider", "generation", empty
//   "privlevel" and "inblob" files, an optional "auxblob", and "outblob" as
//   a named pipe. A kernel thread per entry waits until a reader opens the
//   outblob, then reads the inblob as it is at that moment and answers
//   with `entry.report(inblob)`, as the kernel computes the report when
//   outblob is read. `entry.customize` runs last and may replace any
//   attribute (a directory, a link to /dev/full, a missing file) to inject
//   faults; if the outblob is no longer a pipe afterwards, no thread runs.
// - RemoveEntry stops the entry's thread, keeps a snapshot of the entry's
//   regular files (see `removed`), and deletes the entry with everything in
//   it, as removing a configfs entry releases it.
//
// Thread-safety: MakeDir and RemoveDir may be called from several
// threads at once (several reports in flight). Change `entry` only while no
// report runs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "attest/tsm.h"
#include "base/env.h"
#include "base/error.h"

namespace tavrik::testsupport {

// "REPORT:" followed by the lower-case hex digits of `inblob`: the fake
// kernel's default report, so a test can tell which report data it covers.
std::string DerivedReport(std::string_view inblob);

// What the fake kernel puts in a new entry.
struct FakeTSMEntry {
  // The "provider" attribute; no file when unset.
  std::optional<std::string> provider = "sev_guest\n";
  // The "generation" attribute; no file when unset.
  std::optional<std::string> generation = "1\n";
  // The report handed out when outblob is read, from the inblob bytes at
  // that moment. Unset: no outblob file at all.
  std::function<std::string(std::string_view inblob)> report = DerivedReport;
  // The "auxblob" attribute; no file when unset.
  std::optional<std::string> auxblob;
  // Runs with the entry path after the attributes exist.
  std::function<void(const std::string& entry)> customize;
};

// One regular file of a removed entry.
struct FakeTSMAttribute {
  std::string content;
  mode_t mode = 0;  // permission bits
};

class FakeTSM : public base::Env {
 public:
  FakeTSM();
  ~FakeTSM() override;  // stops every kernel thread and deletes the directory
  FakeTSM(const FakeTSM&) = delete;
  FakeTSM& operator=(const FakeTSM&) = delete;

  // The temporary directory holding the root; free for a test's own files.
  const std::string& base() const { return base_; }
  // The report root: base()/report.
  const std::string& root() const { return root_; }

  // A reporter for root() that reaches the system through this fake.
  attest::TSMReporter NewReporter();

  // MakeEntry and RemoveEntry, failing with the errno of their error (EIO
  // when it has none).
  int MakeDir(const std::string& path, mode_t mode) override;
  int RemoveDir(const std::string& path) override;

  base::Error MakeEntry(const std::string& path);
  base::Error RemoveEntry(const std::string& path);

  // The entries created so far, in order.
  std::vector<std::string> created() const;
  // The regular files of each removed entry, by entry path and file name.
  std::map<std::string, std::map<std::string, FakeTSMAttribute>> removed() const;
  // The names of the directories now in root().
  std::vector<std::string> RootListing() const;

  FakeTSMEntry entry;

 private:
  struct Kernel;
  void Stop(const std::string& path);

  std::string base_;
  std::string root_;
  mutable std::mutex mutex_;
  std::vector<std::string> created_;
  std::map<std::string, std::map<std::string, FakeTSMAttribute>> removed_;
  std::map<std::string, std::unique_ptr<Kernel>> kernels_;
};

}  // namespace tavrik::testsupport
