// SPDX-License-Identifier: Apache-2.0
#include "support/fake_tsm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "env/fs.h"
#include "text/hex.h"
#include "text/text.h"

namespace tavrik::testsupport {
namespace {

namespace fs = std::filesystem;

// How much one read of an attribute asks the tree for.
constexpr size_t kReadChunk = 64 * 1024;

// The part after the last slash: "/a/report/e1/inblob" gives "inblob". Without a slash, npos + 1
// wraps to 0 and the whole path comes back.
std::string LastName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

std::string DerivedReport(std::string_view inblob) { return "REPORT:" + base::HexEncode(inblob); }

FakeTsm::FakeTsm() {
  std::string pattern = (fs::temp_directory_path() / "tavrik-tsm-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the pattern holds the real directory name only after
  // this call.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  base_ = pattern;
  root_ = base::JoinPath(base_, "report");
  fs::create_directory(root_);
}

FakeTsm::~FakeTsm() {
  std::error_code ignored;
  fs::remove_all(base_, ignored);
}

attest::TsmReporter FakeTsm::NewReporter() {
  return attest::NewTsmReporter(root_, *this);
}

tsmsim::ReportTree& FakeTsm::TreeFor(tsmsim::Provider provider) {
  // Slot 0 is for kSEVGuest, slot 1 for any other provider. The caller holds mutex_. A tree, once
  // made, stays until the fake is destroyed, which keeps the raw tree pointers in entries_ valid.
  std::unique_ptr<tsmsim::ReportTree>& tree = trees_[provider == tsmsim::Provider::kSEVGuest ? 0 : 1];
  if (tree) return *tree;
  tsmsim::ReportTreeOptions options;
  options.provider = provider;
  // The report follows the current settings; the tree calls this while
  // the fake's lock is held.
  options.make_report = [this](std::string_view inblob, uint32_t) -> base::Result<tsmsim::MadeReport> {
    return tsmsim::MadeReport{entry.report(inblob), entry.auxblob.value_or("")};
  };
  // Hands over the whole queue and leaves it empty, so a fault goes to whichever tree asks first.
  // It must not lock mutex_, which is already held around the tree's operations and is not
  // recursive.
  options.take_faults = [this] { return std::exchange(faults_, {}); };
  tree = std::make_unique<tsmsim::ReportTree>(tsmsim::SimKeys{}, std::move(options));
  return *tree;
}

base::Error FakeTsm::MakeDir(const std::string& path, mode_t mode) {
  if (base::DirName(path) != root_) return base::Env::MakeDir(path, mode);
  // The directory on disk comes first, so a name that already exists fails here before the tree is
  // touched.
  if (::mkdir(path.c_str(), mode) != 0) return base::PathError("mkdir", path, errno);

  std::optional<tsmsim::Provider> provider;
  if (entry.provider) provider = tsmsim::ParseProvider(base::TrimSpace(*entry.provider));
  {
    std::lock_guard lock(mutex_);
    // An unset or unrecognised provider text falls back to the SEV tree; the text itself is dealt
    // with further down.
    tsmsim::ReportTree& tree = TreeFor(provider.value_or(tsmsim::Provider::kSEVGuest));
    // The tree returns a negative errno. On failure the directory just made is removed again, so
    // disk and tree list the same entries.
    if (int rc = tree.MakeEntry(LastName(path)); rc != 0) {
      ::rmdir(path.c_str());
      return base::PathError("mkdir", path, -rc);
    }
    EntryState& state = entries_[path];
    state.tree = &tree;
    state.missing.insert(entry.missing.begin(), entry.missing.end());
    if (!entry.provider) state.missing.insert("provider");
    if (!entry.auxblob) state.missing.insert("auxblob");
    created_.push_back(path);
  }
  // Texts the tree would not show are files that shadow its attributes.
  if (entry.provider && !provider) {
    base::WriteFile(base::JoinPath(path, "provider"), *entry.provider, 0444).IgnoreError();
  }
  if (entry.generation) base::WriteFile(base::JoinPath(path, "generation"), *entry.generation, 0444).IgnoreError();
  // Called after mutex_ is released, so the hook may itself call Hide or Queue, which take the
  // lock.
  if (entry.customize) entry.customize(path);
  return base::Error();
}

// Records what an entry held, then drops its state; the caller holds mutex_. Writes the tree
// accepted are collected first and files on disk second, so a shadowing file replaces a written
// value of the same name. An attribute unknown to the provider gets mode 0.
void FakeTsm::SnapshotAndForget(const std::string& path) {
  std::map<std::string, FakeTsmAttribute> files;
  EntryState& state = entries_[path];
  for (const auto& [name, content] : state.written) {
    const tsmsim::AttributeInfo* info = tsmsim::FindAttribute(name, state.tree->provider());
    files[name] = FakeTsmAttribute{content, info != nullptr ? info->mode : mode_t{0}};
  }
  std::error_code error;
  for (const fs::directory_entry& file : fs::directory_iterator(path, error)) {
    struct stat info;
    // lstat does not follow links, so a symbolic link is skipped here just like a directory.
    if (::lstat(file.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    base::Result<std::string> content = base::ReadFile(file.path().string());
    files[file.path().filename().string()] =
        FakeTsmAttribute{content.ok() ? content.value() : std::string(), static_cast<mode_t>(info.st_mode & 07777)};
  }
  removed_[path] = std::move(files);
  entries_.erase(path);
}

base::Error FakeTsm::RemoveDir(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(path);
  if (found == entries_.end()) return base::Env::RemoveDir(path);
  // The tree decides first: if it refuses, the entry, its state and its directory all stay as they
  // were.
  if (int rc = found->second.tree->RemoveEntry(LastName(path)); rc != 0) return base::PathError("rmdir", path, -rc);
  // The snapshot reads the entry's files, so it has to come before they are deleted. It also
  // erases the map element, after which `found` must not be used.
  SnapshotAndForget(path);
  std::error_code error;
  // Shadowing files may still be in the directory, and a plain rmdir would then fail.
  fs::remove_all(path, error);
  if (error) return base::PathError("rmdir", path, error.value());
  return base::Error();
}

std::optional<FakeTsm::Target> FakeTsm::Find(const std::string& path) {
  std::string entry_path = base::DirName(path);
  auto found = entries_.find(entry_path);
  if (found == entries_.end()) return std::nullopt;
  std::string attribute = LastName(path);
  struct stat info;
  // lstat rather than stat, so that even a dangling link counts as shadowing. The Target returned
  // points into entries_ and is good only while the caller keeps mutex_ locked.
  if (found->second.missing.contains(attribute) || ::lstat(path.c_str(), &info) == 0) return std::nullopt;
  return Target{found->second.tree, LastName(entry_path), std::move(attribute), &found->second};
}

base::Result<std::string> FakeTsm::ReadFile(const std::string& path, const base::ReadOptions& options) {
  std::unique_lock lock(mutex_);
  std::optional<Target> target = Find(path);
  if (!target) {
    // The real read runs unlocked, so a slow file does not hold up other reports.
    lock.unlock();
    return base::Env::ReadFile(path, options);
  }
  uint64_t handle = 0;
  if (int rc = target->tree->Open(target->entry, target->attribute, true, false, handle); rc != 0) {
    return base::PathError("open", path, -rc);
  }
  std::string content;
  std::string chunk;
  int rc = 0;
  // Each pass appends the previous chunk and reads on from there; EINTR repeats the same offset. A
  // 100-byte text under a larger limit takes two reads, the second one empty. With a limit of 50
  // the loop stops after the first read with the chunk still pending, which is how the check below
  // recognises a text that is too large.
  do {
    content += chunk;
    do {
      rc = target->tree->ReadAt(handle, content.size(), kReadChunk, chunk);
    } while (rc == -EINTR);
  } while (rc == 0 && !chunk.empty() && content.size() + chunk.size() <= options.limit);
  // Closed before the result is looked at, so a failed read does not leave the handle open.
  target->tree->Close(handle);
  if (rc != 0) return base::PathError("read", path, -rc);
  if (!chunk.empty()) {
    return base::Error::New("read " + path + ": larger than " + std::to_string(options.limit) + " bytes");
  }
  return content;
}

base::Error FakeTsm::WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  std::unique_lock lock(mutex_);
  std::optional<Target> target = Find(path);
  if (!target) {
    lock.unlock();
    return base::Env::WriteFile(path, data, mode);
  }
  uint64_t handle = 0;
  if (int rc = target->tree->Open(target->entry, target->attribute, false, true, handle); rc != 0) {
    return base::PathError("open", path, -rc);
  }
  int rc = 0;
  do {
    rc = target->tree->WriteAt(handle, 0, data);
  } while (rc == -EINTR);
  // Only a write the tree accepted is remembered, and a later one replaces it; SnapshotAndForget
  // reports this value.
  if (rc == 0) target->state->written[target->attribute] = std::string(data);
  target->tree->Close(handle);  // commits a binary attribute; configfs reports nothing here
  if (rc != 0) return base::PathError("write", path, -rc);
  return base::Error();
}

void FakeTsm::Hide(const std::string& entry_path, std::string_view attribute) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(entry_path);
  // Find consults this set on each access, so the change applies from the next read or write. An
  // unknown or already removed entry is ignored.
  if (found != entries_.end()) found->second.missing.emplace(attribute);
}

void FakeTsm::Queue(tsmsim::Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

std::vector<std::string> FakeTsm::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::map<std::string, std::map<std::string, FakeTsmAttribute>> FakeTsm::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

std::vector<std::string> FakeTsm::RootListing() const {
  std::vector<std::string> names;
  std::error_code error;
  // With the error_code overload an unreadable root gives an empty list instead of an exception.
  // The order of names is unspecified.
  for (const fs::directory_entry& file : fs::directory_iterator(root_, error)) {
    names.push_back(file.path().filename().string());
  }
  return names;
}

}  // namespace tavrik::testsupport
