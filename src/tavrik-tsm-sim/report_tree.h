// The simulated configfs-tsm report directory, independent of how it is
// served (tavrik-tsm-sim serves it through FUSE).
//
// It behaves as the kernel's report interface does from user space:
// creating an entry gives it exactly the attributes "provider", "inblob",
// "outblob", "auxblob", "generation", "privlevel" and "privlevel_floor";
// every write of "inblob" or "privlevel" raises "generation"; reading
// "outblob" or "auxblob" makes the report for the current inblob once per
// generation (reading again returns the same report); "inblob" holds at most
// 64 bytes and a report needs exactly 64; "privlevel" takes 0 to 3 on an
// SEV-SNP guest and nothing on a TDX guest; removing the entry releases it.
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

#include "base/result.h"
#include "tavrik-tsm-sim/keys.h"
#include "tavrik-tsm-sim/reports.h"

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
  size_t max_write;  // bytes a writer may store
};
// The attributes of every entry, in the kernel's order.
const std::vector<AttributeInfo>& Attributes();
const AttributeInfo* FindAttribute(std::string_view name);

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

struct ReportTreeOptions {
  Provider provider = Provider::kSEVGuest;
  GuestIdentity guest;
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

  // The whole content of a readable attribute.
  int Read(const std::string& entry, std::string_view attribute, std::string& content);
  // Stores `content` as the attribute's whole value (what the writer has
  // written through its open file so far).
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
  // The first pending fault for `target`, taken off the queue.
  std::optional<Fault> TakeFault(std::string_view target);
  // Makes the report for the entry's generation unless it exists.
  int MakeReport(Entry& entry);

  SimKeys keys_;
  ReportTreeOptions options_;
  std::map<std::string, Entry> entries_;
  std::deque<Fault> pending_;
  uint64_t reports_made_ = 0;
};

}  // namespace tavrik::tsmsim
