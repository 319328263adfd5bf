// SPDX-License-Identifier: Apache-2.0
// A stand-in for the kernel's configfs-tsm report interface, for tests: the
// simulator's report tree (tsmsim/report_tree.h) served in-process through
// an Env, so that the kernel's behaviour is written once, in the tree.
//
// FakeTsm owns a temporary directory with an empty report root in it. It
// is the reporter's Env (NewReporter): a directory made directly under the
// root (MakeDir) is an entry of the tree, and also an empty directory on
// disk, so that the root lists it; RemoveDir removes both. The reporter's
// reads and writes of the entry's attributes (ReadFile, WriteFile) reach the
// tree, which answers as the kernel does: the provider's attribute set,
// "inblob" committed when its file is closed, the generation counter, one
// report per generation. Every other operation is the real system's; a test
// derives from FakeTsm to change one more.
//
// Faults, beside those settings: a file that a test puts in an entry's
// directory (entry.customize, or later) shadows the tree's attribute of the
// same name, so the reporter meets the real thing there (a directory, a
// link to /dev/full, a generation text); an absent attribute (entry.missing,
// Hide) is not in the tree's way either, so reading it fails with ENOENT and
// writing it makes a plain file, as in an ordinary directory; the tree's own
// faults (Queue) make one of its operations fail.
//
// Thread-safety: MakeDir, RemoveDir, ReadFile and WriteFile may be called
// from several threads at once (several reports in flight). Change `entry`
// only while no report runs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "attest/tsm.h"
#include "env/env.h"
#include "errors/error.h"
#include "tsmsim/report_tree.h"

namespace tavrik::testsupport {

// "REPORT:" followed by the lower-case hex digits of `inblob`: the fake
// kernel's default report, so a test can tell which report data it covers.
std::string DerivedReport(std::string_view inblob);

// What a new entry shows.
struct FakeTsmEntry {
  // The "provider" text. Trimmed, "sev_guest" and "tdx_guest" also choose
  // the tree's provider and so the entry's attribute set; any other text
  // is shown by an SEV-SNP entry. Unset: no provider attribute.
  std::optional<std::string> provider = "sev_guest\n";
  // Text shown as "generation" in place of the tree's counter; unset: the
  // counter.
  std::optional<std::string> generation;
  // The report made (once per generation) over the committed inblob.
  std::function<std::string(std::string_view inblob)> report = DerivedReport;
  // The "auxblob" of an SEV-SNP entry; unset: no auxblob attribute.
  std::optional<std::string> auxblob;
  // Attributes the entry lacks although the provider has them.
  std::set<std::string> missing;
  // Runs with the entry's directory after the entry exists; what it puts
  // there shadows the tree's attributes.
  std::function<void(const std::string& entry)> customize;
};

// One attribute of a removed entry: what the reporter wrote to the tree's
// attribute, or a regular file in the entry's directory.
struct FakeTsmAttribute {
  std::string content;
  mode_t mode = 0;  // permission bits
};

class FakeTsm : public base::Env {
 public:
  FakeTsm();
  ~FakeTsm() override;  // deletes the directory
  FakeTsm(const FakeTsm&) = delete;
  FakeTsm& operator=(const FakeTsm&) = delete;

  // The temporary directory holding the root; free for a test's own files.
  const std::string& base() const { return base_; }
  // The report root: base()/report.
  const std::string& root() const { return root_; }

  // A reporter for root() that reaches the system through this fake.
  attest::TsmReporter NewReporter();

  // Entries under root(), their attributes served from the tree (see above).
  base::Error MakeDir(const std::string& path, mode_t mode) override;
  base::Error RemoveDir(const std::string& path) override;
  [[nodiscard]] base::Result<std::string> ReadFile(const std::string& path, const base::ReadOptions& options) override;
  base::Error WriteFile(const std::string& path, std::string_view data, mode_t mode) override;

  // Takes `attribute` away from the entry at `entry` from now on.
  void Hide(const std::string& entry, std::string_view attribute);
  // Queues a fault of the report tree (tsmsim::Fault): the next operation
  // on its target fails as the fault says. The reporter's reads and writes
  // retry EINTR, as the system's do.
  void Queue(tsmsim::Fault fault);

  // The entries created so far, in order.
  std::vector<std::string> created() const;
  // The attributes of each removed entry, by entry path and name.
  std::map<std::string, std::map<std::string, FakeTsmAttribute>> removed() const;
  // The names of the directories now in root().
  std::vector<std::string> RootListing() const;

  FakeTsmEntry entry;

 private:
  struct EntryState {
    tsmsim::ReportTree* tree = nullptr;
    std::set<std::string, std::less<>> missing;
    std::map<std::string, std::string> written;  // by attribute: the last write the tree took
  };
  // Where the reporter's `path` leads in the tree; none for a path outside
  // an entry, an absent attribute or one that a file shadows.
  struct Target {
    tsmsim::ReportTree* tree;
    std::string entry;      // the tree's entry name
    std::string attribute;  // its attribute
    EntryState* state;
  };
  std::optional<Target> Find(const std::string& path);
  tsmsim::ReportTree& TreeFor(tsmsim::Provider provider);
  void SnapshotAndForget(const std::string& path);

  std::string base_;
  std::string root_;
  mutable std::mutex mutex_;
  std::unique_ptr<tsmsim::ReportTree> trees_[2];  // by provider, made when first used
  std::map<std::string, EntryState> entries_;     // by entry path
  std::vector<tsmsim::Fault> faults_;             // queued, not yet taken by a tree
  std::vector<std::string> created_;
  std::map<std::string, std::map<std::string, FakeTsmAttribute>> removed_;
};

}  // namespace tavrik::testsupport
