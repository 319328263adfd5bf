// SPDX-License-Identifier: Apache-2.0
#define FUSE_USE_VERSION 31

#include "tavrik-tsm-sim/fuse_fs.h"

#include <fuse.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tavrik::tsmsim {
namespace {

// A path split into its entry and attribute names (both empty for the root).
struct Location {
  std::string entry;
  std::string attribute;
  // False for a relative path, one ending in a slash after the entry, or one deeper than
  // entry/attribute. Callers test it before using the names.
  bool valid = true;
};

// "/" gives two empty names, "/a" an entry, and "/a/b" an entry with an attribute. "/a/" and
// "/a/b/c" are invalid.
Location Locate(const char* path) {
  std::string_view rest(path);
  if (rest.empty() || rest.front() != '/') return {.valid = false};
  rest.remove_prefix(1);
  if (rest.empty()) return {};
  size_t slash = rest.find('/');
  Location location{std::string(rest.substr(0, slash)), ""};
  if (slash == std::string_view::npos) return location;
  location.attribute = std::string(rest.substr(slash + 1));
  location.valid = !location.attribute.empty() && location.attribute.find('/') == std::string::npos;
  return location;
}

// Shared by the callbacks through FUSE's private data. It lives on ServeFuse's stack and borrows
// the tree.
struct State {
  ReportTree* tree;
  time_t mounted_at;
};

// Works only inside a FUSE callback, where libfuse provides the request's context.
State& Current() { return *static_cast<State*>(fuse_get_context()->private_data); }

void* Init(fuse_conn_info*, fuse_config* config) {
  // Nothing may be cached: every lookup, attribute and read is answered
  // afresh, as configfs does.
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->direct_io = 1;
  // libfuse replaces the private data with whatever init returns, so returning null here would
  // break Current().
  return fuse_get_context()->private_data;
}

void FillStat(struct stat* st, mode_t mode, nlink_t links, off_t size) {
  std::memset(st, 0, sizeof *st);
  st->st_atime = st->st_mtime = st->st_ctime = Current().mounted_at;
  st->st_mode = mode;
  st->st_nlink = links;
  st->st_size = size;
  // The mount uses default_permissions, so the kernel checks the mode bits against this owner.
  st->st_uid = ::geteuid();
  st->st_gid = ::getegid();
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  State& state = Current();
  Location location = Locate(path);
  if (!location.valid) return -ENOENT;
  if (location.entry.empty()) {
    FillStat(st, S_IFDIR | 0755, 2, 0);
    return 0;
  }
  if (!state.tree->HasEntry(location.entry)) return -ENOENT;
  if (location.attribute.empty()) {
    FillStat(st, S_IFDIR | 0755, 2, 0);
    return 0;
  }
  const AttributeInfo* attribute = FindAttribute(location.attribute, state.tree->provider());
  if (!attribute) return -ENOENT;
  // 4096 is a nominal size. With direct_io a reader goes on until Read returns no bytes, whatever
  // the size says.
  FillStat(st, S_IFREG | attribute->mode, 1, 4096);
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  State& state = Current();
  Location location = Locate(path);
  if (!location.valid || !location.attribute.empty()) return -ENOTDIR;
  std::vector<std::string> names;
  if (location.entry.empty()) {
    names = state.tree->Entries();
  } else {
    if (!state.tree->HasEntry(location.entry)) return -ENOENT;
    for (const AttributeInfo& attribute : Attributes(state.tree->provider())) names.emplace_back(attribute.name);
  }
  // Offset 0 tells libfuse to take the whole listing in one call and do the paging itself, so the
  // offset parameter goes unused.
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const std::string& name : names) fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int MakeDir(const char* path, mode_t) {
  Location location = Locate(path);
  if (!location.valid || location.entry.empty()) return -EEXIST;
  if (!location.attribute.empty()) return -EPERM;  // entries hold no directories
  // The tree's result goes to FUSE unchanged, so it must be 0 or a negative errno.
  return Current().tree->MakeEntry(location.entry);
}

int RemoveDir(const char* path) {
  Location location = Locate(path);
  if (!location.valid || location.entry.empty()) return -EBUSY;
  if (!location.attribute.empty()) return -ENOTDIR;
  return Current().tree->RemoveEntry(location.entry);
}

// Entries come and go through mkdir and rmdir, and their attributes are fixed by the provider, so
// files cannot be created, removed or renamed.
int NotPermitted() { return -EPERM; }
int Unlink(const char*) { return NotPermitted(); }
int Create(const char*, mode_t, fuse_file_info*) { return NotPermitted(); }
int Rename(const char*, const char*, unsigned) { return NotPermitted(); }

// An attribute of an existing entry.
const AttributeInfo* AttributeAt(const Location& location) {
  ReportTree& tree = *Current().tree;
  if (!location.valid || location.attribute.empty() || !tree.HasEntry(location.entry)) return nullptr;
  return FindAttribute(location.attribute, tree.provider());
}

// Changes no content. Success on a writable attribute lets programs that truncate before writing
// carry on.
int Truncate(const char* path, off_t, fuse_file_info*) {
  const AttributeInfo* attribute = AttributeAt(Locate(path));
  if (!attribute) return -ENOENT;
  return attribute->writable ? 0 : -EACCES;
}

int Open(const char* path, fuse_file_info* info) {
  Location location = Locate(path);
  if (!AttributeAt(location)) return -ENOENT;
  // The access mode is a value, not a set of flags: O_RDONLY is 0 on Linux, so it has to be
  // compared after masking.
  int access = info->flags & O_ACCMODE;
  bool reads = access == O_RDONLY || access == O_RDWR;
  bool writes = access == O_WRONLY || access == O_RDWR;
  info->direct_io = 1;
  // The tree receives info->fh for its handle; later calls on the open file go by that handle, not
  // the path.
  return Current().tree->Open(location.entry, location.attribute, reads, writes, info->fh);
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
  // Checked before the cast, which would turn -1 into a huge size_t.
  if (offset < 0) return -EINVAL;
  std::string out;
  if (int rc = Current().tree->ReadAt(info->fh, static_cast<size_t>(offset), size, out); rc != 0) return rc;
  // The kernel's buffer holds `size` bytes, so ReadAt must not return more. An empty result
  // becomes 0, end of file.
  std::memcpy(buffer, out.data(), out.size());
  return static_cast<int>(out.size());
}

int Write(const char*, const char* data, size_t size, off_t offset, fuse_file_info* info) {
  if (offset < 0) return -EINVAL;
  int rc = Current().tree->WriteAt(info->fh, static_cast<size_t>(offset), std::string_view(data, size));
  return rc != 0 ? rc : static_cast<int>(size);
}

// close(2) of a descriptor: the kernel waits for this one (not for
// release), so a binary attribute is committed before close returns.
int Flush(const char*, fuse_file_info* info) {
  // Runs at each close of a duplicated descriptor, so one handle may be flushed more than once.
  Current().tree->Flush(info->fh);
  return 0;
}

// Called once per open, after the last descriptor is gone; the handle must not be used afterwards.
int Release(const char*, fuse_file_info* info) {
  Current().tree->Close(info->fh);
  return 0;
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.mkdir = MakeDir;
  ops.rmdir = RemoveDir;
  ops.unlink = Unlink;
  ops.create = Create;
  ops.rename = Rename;
  ops.truncate = Truncate;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.flush = Flush;
  ops.release = Release;
  return ops;
}

struct FuseDeleter {
  void operator()(fuse* f) const { fuse_destroy(f); }
};

}  // namespace

// Blocks until the file system is unmounted or a signal ends the loop. on_mounted runs once, after
// the mount and signal handlers are in place. fuse_loop is single-threaded, so callbacks do not
// overlap.
base::Error ServeFuse(ReportTree& tree, const std::string& mountpoint, const std::function<void()>& on_mounted) {
  State state{&tree, ::time(nullptr)};
  std::string options = "default_permissions,fsname=tavrik-tsm-sim,subtype=tsm";
  // FUSE normally refuses allow_other to ordinary users, so only root asks for it; without it
  // other users could not enter root's mount.
  if (::geteuid() == 0) options += ",allow_other";
  std::vector<std::string> arguments = {"tavrik-tsm-sim", "-o", options};
  std::vector<char*> argv;
  // These pointers refer to the strings in `arguments`, which must not change until libfuse has
  // parsed them.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse_operations ops = Operations();
  std::unique_ptr<fuse, FuseDeleter> fs(fuse_new(&args, &ops, sizeof ops, &state));
  fuse_opt_free_args(&args);
  if (!fs) return base::Error::New("fuse: cannot set up the file system");
  if (fuse_mount(fs.get(), mountpoint.c_str()) != 0) {
    return base::Error::New("fuse: cannot mount at " + mountpoint + " (is /dev/fuse usable here?)");
  }
  fuse_session* session = fuse_get_session(fs.get());
  if (fuse_set_signal_handlers(session) != 0) {
    // The deleter only destroys the handle, so each exit after mounting has to unmount first.
    fuse_unmount(fs.get());
    return base::Error::New("fuse: cannot install signal handlers");
  }
  on_mounted();
  int rc = fuse_loop(fs.get());
  fuse_remove_signal_handlers(session);
  fuse_unmount(fs.get());
  // A loop ended by a signal returns a positive number, so only negative values are failures.
  if (rc < 0) return base::Error::New(std::string("fuse: serving failed: ") + std::strerror(-rc));
  return base::Error();
}

}  // namespace tavrik::tsmsim
