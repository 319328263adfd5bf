/*
 * Reads, writes and stamps files through POSIX calls, handing most failures back as values, and
 * cleans paths purely as text. The unbounded and the bounded read path are both templates over the
 * buffer, so that one loop fills a plain string or a self-wiping one. While reading, the buffer's
 * size is its room and a separate count tracks the bytes received; the size is cut to that count
 * at the end. Interrupted open, read and write calls are repeated.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tavrik::base {
namespace {

// Reads all of `fd` into `out`; on failure returns errno.
template <typename Buffer>
int ReadAll(int fd, Buffer& out) {
  size_t used = 0;
  for (;;) {
    // Keeps at least 4096 bytes free for the next read: an empty buffer becomes 8192, and after
    // 5000 bytes only 3192 are free, so it doubles to 16384.
    if (out.size() - used < 4096) out.Resize(out.size() < 4096 ? 8192 : out.size() * 2);
    ssize_t n = ::read(fd, out.chars() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      out.Resize(used);
      return code;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.Resize(used);
  return 0;
}

// A growable std::string with the SecretBytes resize interface.
struct PlainBuffer {
  std::string bytes;
  size_t size() const { return bytes.size(); }
  char* chars() { return bytes.data(); }
  void Resize(size_t size) { bytes.resize(size); }
};

template <typename Buffer>
Error ReadInto(const std::string& path, Buffer& out) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  // The error number comes back as a value because the close below may overwrite errno.
  int code = ReadAll(fd, out);
  ::close(fd);
  if (code != 0) return PathError("read", path, code);
  return Error();
}

// Reads at most `limit` + 1 bytes of the regular file at `path` into `out`.
template <typename Buffer>
Error ReadRegularInto(const std::string& path, size_t limit, Links links, Buffer& out) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
  // terminal from becoming the process's controlling one.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::kRefuse) flags |= O_NOFOLLOW;
  UniqueFd fd;
  do {
    fd.reset(::open(path.c_str(), flags));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) return PathError("open", path, errno);
  struct stat info{};
  // Asks the open descriptor, not the path, so that the file checked is the file read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return PathError("read", path, errno);
  if (!S_ISREG(info.st_mode)) return Error::New("read " + path + ": not a regular file");

  const size_t cap = limit + 1;
  const size_t expected = info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0;
  // The reported size is a hint. A 100-byte file gets 101 bytes of room, so the read that finds
  // the end needs no growth; the floor of 64 serves files that report size 0 yet have content.
  out.Resize(std::min(cap, std::max<size_t>(expected + 1, 64)));
  size_t used = 0;
  for (;;) {
    // A read into zero bytes of room would return 0 and pass for the end of the file, so the
    // buffer grows first or the loop stops at the cap.
    if (used == out.size()) {
      if (used == cap) break;
      out.Resize(std::min(cap, out.size() * 2));
    }
    ssize_t n = ::read(fd.get(), out.chars() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      out.Resize(0);
      return PathError("read", path, code);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.Resize(std::min(used, limit));
  // With a limit of 10, a file of 10 bytes ends with used at 10 and passes; a longer one stops at
  // 11 and is refused.
  if (used > limit) {
    out.Resize(0);
    return Error::New("read " + path + ": larger than " + std::to_string(limit) + " bytes");
  }
  return Error();
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // release() empties the source before reset() stores the descriptor here, so two objects never
  // own it at once.
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  // close(2) is not retried on EINTR: the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::string> ReadFileUpTo(const std::string& path, size_t limit, Links links) {
  PlainBuffer buffer;
  TAVRIK_RETURN_IF_ERROR(ReadRegularInto(path, limit, links, buffer));
  // A member of a local is not moved implicitly on return; without std::move the string would be
  // copied.
  return std::move(buffer.bytes);
}

Result<SecretBytes> ReadSecretFileUpTo(const std::string& path, size_t limit, Links links) {
  SecretBytes buffer;
  TAVRIK_RETURN_IF_ERROR(ReadRegularInto(path, limit, links, buffer));
  return buffer;
}

Result<std::string> ReadFile(const std::string& path) {
  PlainBuffer buffer;
  TAVRIK_RETURN_IF_ERROR(ReadInto(path, buffer));
  return std::move(buffer.bytes);
}

Result<SecretBytes> ReadSecretFile(const std::string& path) {
  SecretBytes buffer;
  TAVRIK_RETURN_IF_ERROR(ReadInto(path, buffer));
  return buffer;
}

Error WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  for (size_t written = 0; written < data.size();) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return PathError("write", path, code);
    }
    written += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write failure only at close, so its result counts too.
  if (::close(fd) != 0) return PathError("close", path, errno);
  return Error();
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Works on text alone and never looks at links: "a//b/./../c" gives "a/c", "/../x" gives "/x", and
// "../x" keeps its "..".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::optional<FileStamp> StampFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(status.st_dev),  static_cast<uint64_t>(status.st_ino),
                   static_cast<int64_t>(status.st_size),  static_cast<int64_t>(status.st_mtim.tv_sec),
                   static_cast<int64_t>(status.st_mtim.tv_nsec), static_cast<int64_t>(status.st_ctim.tv_sec),
                   static_cast<int64_t>(status.st_ctim.tv_nsec)};
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Empty parts are handled apart, since joining "" and "b" with a slash would give the rooted
  // "/b".
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/file" yield "/" instead of an empty text, which would clean to ".".
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace tavrik::base
