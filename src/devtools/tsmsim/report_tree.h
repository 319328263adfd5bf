// SPDX-License-Identifier: Apache-2.0
// The simulated configfs-tsm report directory, independent of how it is
// served (tavrik-tsm-sim serves it through FUSE).
//
// It behaves as the kernel's report interface does from user space:
// creating an entry gives it exactly the provider's attributes: on an
// SEV-SNP guest "provider", "inblob", "outblob", "auxblob", "generation",
// "privlevel" and "privlevel_floor", on a TDX guest only "provider",
// "generation", "inblob" and "outblob". "inblob" is a binary attribute:
// what one open file writes is buffered (at most 64 bytes: a write past
// them fails with EFBIG) and committed once, when the file is closed, and
// only then raises "generation"; a text attribute ("privlevel", 0 to 3) is
// committed by every write. Reading "outblob" or "auxblob" makes the report
// for the current inblob once per generation (reading again returns the
// same report), and a report needs exactly 64 bytes of inblob; removing the
// entry releases it.
//
// Attributes are used through open files (Open, ReadAt, WriteAt, Flush,
// Close), as the kernel's users do; Read and Write are one whole
// open-read-close or open-write-close.
//
// Faults queued through the fault source make chosen operations fail (see
// Fault). Operations return 0 or a negated errno value, as file system
// calls do.
//
// Thread-safety: not thread-safe; the file system serves one request at a
// time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/result.h"
#include "tsmsim/keys.h"
#include "tsmsim/reports.h"

namespace tavrik::tsmsim {

enum class Provider { kSEVGuest, kTDXGuest };
// "sev_guest" or "tdx_guest".
std::string_view ProviderName(Provider provider);
std::optional<Provider> ParseProvider(std::string_view name);

struct AttributeInfo {
  std::string_view name;
  mode_t mode;  // the kernel's permission bits
  bool readable;
  bool writable;
  size_t max_write;   // bytes a writer may store
  bool binary;        // written once, when the writer's file is closed
  bool sev_guest_only;
};
// The attributes of an entry of `provider`, in the kernel's order.
std::vector<AttributeInfo> Attributes(Provider provider = Provider::kSEVGuest);
const AttributeInfo* FindAttribute(std::string_view name, Provider provider = Provider::kSEVGuest);

// An injected fault: the next operation on `target` fails as `kind` says.
// Text form, one per line of the control file: "<kind> [<target>]" with
// kinds "ebusy" (default target "inblob"), "eintr", "eio" (default
// "outblob"), "empty-outblob", "generation-race" (the generation is raised
// between the inblob write and the outblob read, as by a second writer),
// "delay" (the report takes one second), "fail-mkdir"; a target is "mkdir",
// "rmdir" or an attribute name.
struct Fault {
  enum class Kind { kErrno, kEmptyOutblob, kGenerationRace, kDelay };
  Kind kind = Kind::kErrno;
  int error = 0;  // for kErrno: the positive errno value
  std::string target;
};
base::Result<std::vector<Fault>> ParseFaults(std::string_view text);

// A report and its auxiliary blob, as one generation hands them out.
struct MadeReport {
  std::string outblob;
  std::string auxblob;
};

struct ReportTreeOptions {
  Provider provider = Provider::kSEVGuest;
  GuestIdentity guest;
  // Makes the report over a committed inblob at a privilege level; unset:
  // the simulator's signed report and certificate table from the keys
  // (reports.h). Tests that play the kernel in-process set their own.
  std::function<base::Result<MadeReport>(std::string_view inblob, uint32_t privlevel)> make_report;
  // Newly queued faults, polled before every operation; unset: none.
  std::function<std::vector<Fault>()> take_faults;
  // Waits for a delayed report; unset: no wait.
  std::function<void()> delay;
};

class ReportTree {
 public:
  ReportTree(SimKeys keys, ReportTreeOptions options);

  std::vector<std::string> Entries() const;
  bool HasEntry(const std::string& name) const;
  int MakeEntry(const std::string& name);
  int RemoveEntry(const std::string& name);

  Provider provider() const { return options_.provider; }

  // Opens an attribute of an entry for reading, writing or both; fails as
  // open(2) would (ENOENT, EACCES). `handle` names the open file.
  int Open(const std::string& entry, std::string_view attribute, bool reads, bool writes, uint64_t& handle);
  // Up to `size` bytes at `offset` of the attribute's content, which is
  // made at the open file's first read and kept for its later reads.
  int ReadAt(uint64_t handle, size_t offset, size_t size, std::string& out);
  // Writes `data` at `offset` of what the open file holds; a binary
  // attribute keeps it until Flush, a text attribute takes it at once.
  int WriteAt(uint64_t handle, size_t offset, std::string_view data);
  // Commits what a binary attribute's open file holds, if it wrote since
  // the last commit (close(2) does: its result is not reported, as with
  // configfs).
  void Flush(uint64_t handle);
  // Flushes and forgets the open file.
  void Close(uint64_t handle);

  // The whole content of a readable attribute (open, read, close).
  int Read(const std::string& entry, std::string_view attribute, std::string& content);
  // Writes `content` as the attribute's whole value (open, write, close).
  int Write(const std::string& entry, std::string_view attribute, std::string_view content);

  // Reports made so far (one per generation read).
  uint64_t reports_made() const { return reports_made_; }

 private:
  struct Entry {
    std::string inblob;
    uint64_t generation = 0;
    uint32_t privlevel = 0;
    std::optional<uint64_t> report_generation;  // the generation the cached report is for
    std::string outblob, auxblob;
  };
  struct OpenFile {
    std::string entry;  // empty once the entry is removed
    const AttributeInfo* attribute;
    std::optional<std::string> content;  // read side: made at the first read
    std::string written;                 // write side: what this file holds so far
    bool uncommitted = false;
  };
  // The first pending fault for `target`, taken off the queue.
  std::optional<Fault> TakeFault(std::string_view target);
  // The simulator's own report over `inblob`, signed with the keys.
  base::Result<MadeReport> MakeSignedReport(std::string_view inblob, uint32_t privlevel) const;
  // Makes the report for the entry's generation unless it exists.
  int MakeReport(Entry& entry);
  // Takes `content` as the attribute's value and raises the generation.
  int Commit(const std::string& entry, std::string_view attribute, std::string_view content);

  SimKeys keys_;
  ReportTreeOptions options_;
  std::map<std::string, Entry> entries_;
  std::deque<Fault> pending_;
  std::map<uint64_t, OpenFile> files_;
  uint64_t next_handle_ = 1;
  uint64_t reports_made_ = 0;
};

}  // namespace tavrik::tsmsim
