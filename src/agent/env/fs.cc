// SPDX-License-Identifier: Apache-2.0
#include "env/fs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "errors/eintr.h"

namespace tavrik::base {
namespace {

// A growable std::string with the SecretBytes resize interface.
struct PlainBuffer {
  std::string bytes;
  size_t size() const { return bytes.size(); }
  char* chars() { return bytes.data(); }
  void Resize(size_t size) { bytes.resize(size); }
};

// Reads at most `options.limit` + 1 bytes of the file at `path` into `out`.
template <typename Buffer>
Error ReadInto(const std::string& path, const ReadOptions& options, Buffer& out) {
  // O_NOCTTY keeps a terminal at the path from becoming the controlling one. Opening a FIFO for
  // reading normally waits for a writer, so O_NONBLOCK is what lets the call reach the type check
  // below; it changes nothing for regular files.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  if (options.regular_only) flags |= O_NONBLOCK;
  if (options.links == Links::kRefuse) flags |= O_NOFOLLOW;
  UniqueFd fd(RetryOnEintr([&] { return ::open(path.c_str(), flags); }));
  if (!fd.valid()) return PathError("open", path, errno);
  struct stat info{};
  // Examining the open descriptor, not the path, ensures that the file checked is the very one
  // read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return PathError("read", path, errno);
  if (options.regular_only && !S_ISREG(info.st_mode)) return Error::New("read " + path + ": not a regular file");

  const size_t limit = options.limit;
  // The extra byte tells a file of exactly `limit` bytes from a larger one. `limit` must not
  // exceed kNoLimit, whose value leaves room for this addition without wrapping to zero.
  const size_t cap = limit + 1;
  const size_t expected = S_ISREG(info.st_mode) && info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0;
  // The size is only a hint, since a file may grow and kernel attributes may report 0. One byte
  // beyond it lets the end of file be seen without growing: 1000 bytes get a buffer of 1001, and
  // the second read returns 0.
  out.Resize(std::min(cap, std::max<size_t>(expected + 1, 64)));
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used == cap) break;
      // Comparing with half of `cap` keeps the doubling from overflowing or passing `cap`. With a
      // limit of 100 and a reported size of 0, the buffer goes from 64 straight to 101.
      out.Resize(out.size() > cap / 2 ? cap : out.size() * 2);
    }
    ssize_t n = RetryOnEintr([&] { return ::read(fd.get(), out.chars() + used, out.size() - used); });
    if (n < 0) {
      // Saved first, because resizing the buffer may change errno.
      int code = errno;
      out.Resize(0);
      return PathError("read", path, code);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.Resize(std::min(used, limit));
  if (used > limit) {
    out.Resize(0);
    return Error::New("read " + path + ": larger than " + std::to_string(limit) + " bytes");
  }
  return Error();
}

constexpr ReadOptions kAnyFileWhole{.limit = ReadOptions::kNoLimit, .links = Links::kFollow, .regular_only = false};

}  // namespace

Result<std::string> ReadFileUpTo(const std::string& path, const ReadOptions& options) {
  PlainBuffer buffer;
  TAVRIK_RETURN_IF_ERROR(ReadInto(path, options, buffer));
  // A member is not moved implicitly on return, so without std::move the contents would be copied.
  return std::move(buffer.bytes);
}

Result<SecretBytes> ReadSecretFileUpTo(const std::string& path, const ReadOptions& options) {
  SecretBytes buffer;
  TAVRIK_RETURN_IF_ERROR(ReadInto(path, options, buffer));
  return buffer;
}

Result<std::string> ReadFileUpTo(const std::string& path, size_t limit, Links links) {
  // regular_only keeps its default of true, so a FIFO, device or directory is refused here.
  return ReadFileUpTo(path, ReadOptions{.limit = limit, .links = links});
}

Result<SecretBytes> ReadSecretFileUpTo(const std::string& path, size_t limit, Links links) {
  return ReadSecretFileUpTo(path, ReadOptions{.limit = limit, .links = links});
}

Result<std::string> ReadFile(const std::string& path) { return ReadFileUpTo(path, kAnyFileWhole); }

Result<SecretBytes> ReadSecretFile(const std::string& path) { return ReadSecretFileUpTo(path, kAnyFileWhole); }

// Truncates in place, so a failure midway leaves a partial file at `path`. `mode` counts only when
// the file is created, and the umask applies to it.
Error WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  UniqueFd fd(RetryOnEintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode)); }));
  if (!fd.valid()) return PathError("open", path, errno);
  for (size_t written = 0; written < data.size();) {
    ssize_t n = RetryOnEintr([&] { return ::write(fd.get(), data.data() + written, data.size() - written); });
    if (n < 0) return PathError("write", path, errno);
    written += static_cast<size_t>(n);
  }
  // Ownership is released first so that the destructor does not close the descriptor again. The
  // result is checked because some file systems report a failed write only at close.
  if (::close(fd.release()) != 0) return PathError("close", path, errno);
  return Error();
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = RetryOnEintr([&] { return ::write(fd, text.data(), text.size()); });
    if (n < 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

size_t WriteWithin(int fd, std::string_view text, Duration bound) {
  struct stat info {};
  const bool socket = ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
  // A socket takes MSG_DONTWAIT; anything else is made non-blocking for the
  // time of this call only, since its file description may be shared.
  const int flags = socket ? 0 : ::fcntl(fd, F_GETFL);
  const bool set_nonblock = !socket && flags >= 0 && (flags & O_NONBLOCK) == 0;
  // Without non-blocking mode a single write could outlast `bound`, so nothing is written at all.
  if (set_nonblock && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return 0;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  size_t written = 0;
  while (written < text.size()) {
    const char* data = text.data() + written;
    const size_t size = text.size() - written;
    ssize_t n = RetryOnEintr([&] {
      // MSG_NOSIGNAL makes a closed peer an EPIPE error, which ends the loop, instead of a
      // SIGPIPE.
      return socket ? ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd, data, size);
    });
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    // Rounding up keeps a remainder of 0.4 ms from becoming a poll timeout of 0, which would spin
    // until the deadline. The check comes after a write attempt, so even a zero `bound` writes
    // what fits at once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd descriptor{fd, POLLOUT, 0};
    if (::poll(&descriptor, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
  }
  // Each way out of the loop is a break, so the original flags are put back on failure and timeout
  // too.
  if (set_nonblock) ::fcntl(fd, F_SETFL, flags);
  return written;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // `start` may equal the size: a trailing slash then yields one last empty part, which is
  // skipped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // Purely lexical: "a/../../b" drops "a", keeps the second ".." and gives "../b", while
      // "/../b" gives "/b" because nothing lies above the root. A symbolic link before ".." is not
      // looked up.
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
  // The values follow the field order of FileStamp. The change time also reveals a rewrite of
  // equal size whose modification time was set back.
  return FileStamp{static_cast<uint64_t>(status.st_dev),  static_cast<uint64_t>(status.st_ino),
                   static_cast<int64_t>(status.st_size),  static_cast<int64_t>(status.st_mtim.tv_sec),
                   static_cast<int64_t>(status.st_mtim.tv_nsec), static_cast<int64_t>(status.st_ctim.tv_sec),
                   static_cast<int64_t>(status.st_ctim.tv_nsec)};
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // CleanPath would turn this case into ".".
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  // An absolute `b` does not replace `a`: "x" and "/y" become "x//y", cleaned to "x/y".
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash preserves the root: "/x" gives "/", not ".". A trailing slash counts as a
  // separator, so "x/y/" gives "x/y".
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace tavrik::base
