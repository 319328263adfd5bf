// SPDX-License-Identifier: Apache-2.0
#include "tsmsim/report_tree.h"

#include <cerrno>
#include <charconv>
#include <utility>

#include "text/text.h"

namespace tavrik::tsmsim {
namespace {

// Serves as both the write limit of "inblob" and the exact length MakeReport demands, so a shorter
// value can be stored but yields no report.
constexpr size_t kInblobSize = 64;
constexpr uint32_t kPrivLevelMax = 3;
constexpr uint32_t kPrivLevelFloor = 0;

}  // namespace

std::string_view ProviderName(Provider provider) {
  return provider == Provider::kSEVGuest ? "sev_guest" : "tdx_guest";
}

// Matches the exact spellings ProviderName returns; other text, including different case, gives
// nullopt.
std::optional<Provider> ParseProvider(std::string_view name) {
  if (name == "sev_guest") return Provider::kSEVGuest;
  if (name == "tdx_guest") return Provider::kTDXGuest;
  return std::nullopt;
}

// Every attribute the kernel knows; a TDX guest's entries show only those
// not marked for SEV-SNP.
constexpr AttributeInfo kAttributes[] = {
    {"inblob", 0200, false, true, kInblobSize, true, false},
    {"outblob", 0444, true, false, 0, false, false},
    {"auxblob", 0444, true, false, 0, false, true},
    {"generation", 0444, true, false, 0, false, false},
    {"provider", 0444, true, false, 0, false, false},
    {"privlevel", 0200, false, true, 4096, false, true},
    {"privlevel_floor", 0444, true, false, 0, false, true},
};

// Keeps table order. For a TDX guest it drops "auxblob", "privlevel" and "privlevel_floor", which
// leaves four of the seven.
std::vector<AttributeInfo> Attributes(Provider provider) {
  std::vector<AttributeInfo> attributes;
  for (const AttributeInfo& attribute : kAttributes) {
    if (provider == Provider::kSEVGuest || !attribute.sev_guest_only) attributes.push_back(attribute);
  }
  return attributes;
}

// The pointer leads into the constant table, so an OpenFile can hold it for as long as it lives.
// An SEV-only name under TDX gives null, just as an unknown name does.
const AttributeInfo* FindAttribute(std::string_view name, Provider provider) {
  for (const AttributeInfo& attribute : kAttributes) {
    if (attribute.name == name && (provider == Provider::kSEVGuest || !attribute.sev_guest_only)) return &attribute;
  }
  return nullptr;
}

// All or nothing: one bad line returns an error and drops the faults parsed before it. Blank lines
// and lines starting with '#' are skipped.
base::Result<std::vector<Fault>> ParseFaults(std::string_view text) {
  std::vector<Fault> faults;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = base::TrimSpace(text.substr(0, end));
    // A last line without a newline has to consume the rest explicitly: npos + 1 wraps to 0, which
    // would remove nothing and loop forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    // The line is already trimmed, so a separator means a target follows: "eio  auxblob" splits
    // into "eio" and "auxblob", while a bare "eio" has an empty target.
    size_t space = line.find_first_of(" \t");
    std::string_view kind = line.substr(0, space);
    std::string_view target = space == std::string_view::npos ? "" : base::TrimSpace(line.substr(space));

    Fault fault;
    std::string_view default_target = "outblob";
    if (kind == "ebusy") {
      fault.error = EBUSY;
      default_target = "inblob";
    } else if (kind == "eintr") {
      fault.error = EINTR;
    } else if (kind == "eio") {
      fault.error = EIO;
    } else if (kind == "empty-outblob" && target.empty()) {
      // This kind and the three below accept no target. With one, as in "delay auxblob", the
      // condition fails and the line ends up in the unknown-fault error.
      fault.kind = Fault::Kind::kEmptyOutblob;
    } else if (kind == "generation-race" && target.empty()) {
      fault.kind = Fault::Kind::kGenerationRace;
    } else if (kind == "delay" && target.empty()) {
      fault.kind = Fault::Kind::kDelay;
    } else if (kind == "fail-mkdir" && target.empty()) {
      // The kind stays kErrno, so this is an ordinary errno fault that happens to be aimed at
      // "mkdir".
      fault.error = ENOMEM;
      default_target = "mkdir";
    } else {
      return base::Error::New("unknown fault " + base::Quote(line));
    }
    fault.target = target.empty() ? std::string(default_target) : std::string(target);
    // The parser is not told the provider, so it checks names against the SEV-SNP set, which
    // contains the TDX names too.
    if (fault.target != "mkdir" && fault.target != "rmdir" && !FindAttribute(fault.target, Provider::kSEVGuest)) {
      return base::Error::New("unknown fault target " + base::Quote(fault.target));
    }
    faults.push_back(std::move(fault));
  }
  return faults;
}

ReportTree::ReportTree(SimKeys keys, ReportTreeOptions options)
    : keys_(std::move(keys)), options_(std::move(options)) {}

std::vector<std::string> ReportTree::Entries() const {
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

bool ReportTree::HasEntry(const std::string& name) const { return entries_.contains(name); }

// Polls the source first, so a fault queued just before an operation can already hit it. Faults
// for other targets keep their place: with "eio" on outblob queued ahead of "ebusy" on inblob, a
// request for inblob takes the second and leaves the first.
std::optional<Fault> ReportTree::TakeFault(std::string_view target) {
  if (options_.take_faults) {
    for (Fault& fault : options_.take_faults()) pending_.push_back(std::move(fault));
  }
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->target != target) continue;
    // The fault is moved out before erase, which destroys the element and invalidates the
    // iterator.
    Fault fault = std::move(*it);
    pending_.erase(it);
    return fault;
  }
  return std::nullopt;
}

int ReportTree::MakeEntry(const std::string& name) {
  // The fault is taken before the name is checked, so a mkdir of an existing entry uses it up as
  // well.
  if (std::optional<Fault> fault = TakeFault("mkdir"); fault && fault->kind == Fault::Kind::kErrno) {
    return -fault->error;
  }
  if (entries_.contains(name)) return -EEXIST;
  entries_.emplace(name, Entry{});
  return 0;
}

int ReportTree::RemoveEntry(const std::string& name) {
  if (std::optional<Fault> fault = TakeFault("rmdir"); fault && fault->kind == Fault::Kind::kErrno) {
    return -fault->error;
  }
  if (entries_.erase(name) != 1) return -ENOENT;
  // Files still open on the entry belong to nothing now: they commit
  // nothing, not even to a new entry of the same name.
  for (auto& [handle, file] : files_) {
    // The handle itself stays valid until Close. Content that was already read through it can
    // still be served, since ReadAt looks up the entry only for the first read.
    if (file.entry == name) file.entry.clear();
  }
  return 0;
}

int ReportTree::MakeReport(Entry& entry) {
  // The kernel makes a report only over exactly 64 bytes of report data.
  if (entry.inblob.size() != kInblobSize) return -EINVAL;
  // A commit raises the generation and so makes the cached report stale. Example: the inblob
  // commit gives generation 1 and the first read makes a report; a privlevel commit gives 2, and
  // the next read makes another. A new entry has no report_generation, which equals no number.
  if (entry.report_generation == entry.generation) return 0;
  base::Result<MadeReport> report = options_.make_report ? options_.make_report(entry.inblob, entry.privlevel)
                                                         : MakeSignedReport(entry.inblob, entry.privlevel);
  // Nothing in the entry has changed yet, so the next read tries again.
  if (!report.ok()) return -EIO;
  entry.outblob = std::move(report->outblob);
  // A TDX entry keeps an empty auxblob even if a custom make_report supplies one.
  entry.auxblob = options_.provider == Provider::kSEVGuest ? std::move(report->auxblob) : "";
  entry.report_generation = entry.generation;
  ++reports_made_;
  return 0;
}

// The privilege level goes into an SNP report as its VMPL; a TDX quote has no use for it.
base::Result<MadeReport> ReportTree::MakeSignedReport(std::string_view inblob, uint32_t privlevel) const {
  if (options_.provider == Provider::kTDXGuest) {
    TAVRIK_ASSIGN_OR_RETURN(std::string quote, MakeTdxQuote(keys_, options_.guest, inblob));
    return MadeReport{std::move(quote), ""};
  }
  TAVRIK_ASSIGN_OR_RETURN(std::string report, MakeSnpReport(keys_, options_.guest, inblob, privlevel));
  return MadeReport{std::move(report), MakeSnpCertTable(keys_)};
}

int ReportTree::Read(const std::string& name, std::string_view attribute, std::string& content) {
  content.clear();
  // An errno fault is reported ahead of the lookup, so it wins over ENOENT.
  std::optional<Fault> fault = TakeFault(attribute);
  if (fault && fault->kind == Fault::Kind::kErrno) return -fault->error;
  auto found = entries_.find(name);
  if (found == entries_.end() || !FindAttribute(attribute, options_.provider)) return -ENOENT;
  Entry& entry = found->second;

  if (attribute == "provider") {
    content = std::string(ProviderName(options_.provider)) + "\n";
  } else if (attribute == "generation") {
    content = std::to_string(entry.generation) + "\n";
  } else if (attribute == "privlevel_floor") {
    content = std::to_string(kPrivLevelFloor) + "\n";
  } else if (attribute == "outblob" || attribute == "auxblob") {
    // Only the returned content is left empty. The report is still made, cached and counted, so a
    // later read gets it in full.
    bool empty_outblob = fault && fault->kind == Fault::Kind::kEmptyOutblob;
    if (fault && fault->kind == Fault::Kind::kDelay && options_.delay) options_.delay();
    if (int rc = MakeReport(entry); rc != 0) return rc;
    // Raised after the report is made, so this read returns the report of the old generation. With
    // generation 1, the caller gets that report but then reads "2" from "generation", and the next
    // outblob read makes a new one.
    if (fault && fault->kind == Fault::Kind::kGenerationRace) ++entry.generation;
    if (!empty_outblob) content = attribute == "outblob" ? entry.outblob : entry.auxblob;
  } else {
    // Reached by attributes that exist but are write-only, such as "inblob".
    return -EACCES;
  }
  return 0;
}

int ReportTree::Open(const std::string& entry, std::string_view attribute, bool reads, bool writes,
                     uint64_t& handle) {
  const AttributeInfo* info = FindAttribute(attribute, options_.provider);
  if (!entries_.contains(entry) || !info) return -ENOENT;
  if ((reads && !info->readable) || (writes && !info->writable)) return -EACCES;
  // Handles count up and are not reused, so a closed handle cannot come to name a later file. On
  // failure `handle` is left as it was.
  handle = next_handle_++;
  files_.emplace(handle, OpenFile{entry, info, std::nullopt, "", false});
  return 0;
}

int ReportTree::ReadAt(uint64_t handle, size_t offset, size_t size, std::string& out) {
  out.clear();
  auto found = files_.find(handle);
  if (found == files_.end()) return -EBADF;
  OpenFile& file = found->second;
  // Content is fetched once, so reads in several pieces see one snapshot even if the generation
  // moves on in between. A failed fetch stores nothing and the next read repeats it.
  if (!file.content) {
    std::string content;
    if (int rc = Read(file.entry, file.attribute->name, content); rc != 0) return rc;
    file.content = std::move(content);
  }
  // At or past the end, `out` stays empty and the result is 0, the usual end of file; substr would
  // throw for an offset beyond the size.
  if (offset < file.content->size()) out = file.content->substr(offset, size);
  return 0;
}

int ReportTree::WriteAt(uint64_t handle, size_t offset, std::string_view data) {
  auto found = files_.find(handle);
  if (found == files_.end()) return -EBADF;
  OpenFile& file = found->second;
  if (std::optional<Fault> fault = TakeFault(file.attribute->name); fault && fault->kind == Fault::Kind::kErrno) {
    return -fault->error;
  }
  if (!entries_.contains(file.entry)) return -ENOENT;
  if (offset + data.size() > file.attribute->max_write) return -EFBIG;
  // Works on a copy so that a rejected commit leaves the bytes from earlier writes untouched.
  std::string written = file.written;
  // A gap is filled with zero bytes: 4 bytes at offset 8 of an empty buffer give 12 bytes, the
  // first 8 zero.
  if (written.size() < offset + data.size()) written.resize(offset + data.size(), '\0');
  written.replace(offset, data.size(), data);
  // The whole buffer is committed, not just `data`: "1" at offset 0 and then "\n" at offset 1
  // commit "1" and "1\n", raising the generation twice.
  if (!file.attribute->binary) {
    if (int rc = Commit(file.entry, file.attribute->name, written); rc != 0) return rc;
  }
  file.written = std::move(written);
  file.uncommitted = file.attribute->binary;
  return 0;
}

void ReportTree::Flush(uint64_t handle) {
  auto found = files_.find(handle);
  if (found == files_.end() || !found->second.uncommitted) return;
  // Cleared first, so the Flush inside Close does not commit the same bytes again and raise the
  // generation a second time.
  found->second.uncommitted = false;
  (void)Commit(found->second.entry, found->second.attribute->name, found->second.written);
}

void ReportTree::Close(uint64_t handle) {
  // Must come before the erase, because Flush finds the buffered bytes through the handle.
  Flush(handle);
  files_.erase(handle);
}

// For "inblob", 0 means the bytes were accepted, not that they suit a report: 10 bytes succeed
// here and surface as EINVAL when "outblob" is read.
int ReportTree::Write(const std::string& entry, std::string_view attribute, std::string_view content) {
  uint64_t handle = 0;
  if (int rc = Open(entry, attribute, false, true, handle); rc != 0) return rc;
  int rc = WriteAt(handle, 0, content);
  Close(handle);
  return rc;
}

int ReportTree::Commit(const std::string& name, std::string_view attribute, std::string_view content) {
  auto found = entries_.find(name);
  if (found == entries_.end()) return -ENOENT;  // removed while the file was open: nothing to commit to
  Entry& entry = found->second;
  if (attribute == "inblob") {
    entry.inblob = std::string(content);
  } else if (attribute == "privlevel") {
    std::string_view text = base::TrimSpace(content);
    uint32_t level = 0;
    auto [end, parsed] = std::from_chars(text.data(), text.data() + text.size(), level);
    // The number must fill the trimmed text: "2\n" gives 2, while "2x", "4", "-1" and empty text
    // give EINVAL and leave the level and generation alone.
    if (parsed != std::errc() || end != text.data() + text.size() || level > kPrivLevelMax ||
        level < kPrivLevelFloor) {
      return -EINVAL;
    }
    entry.privlevel = level;
  } else {
    return -EACCES;
  }
  // Raised for each accepted value, even one equal to the old, so rewriting the same inblob leads
  // to a new report.
  ++entry.generation;
  return 0;
}

}  // namespace tavrik::tsmsim
