#include "base/env.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace tavrik::base {

Env& Env::Default() {
  static Env env;
  return env;
}

Clock& Env::clock() { return SystemClock(); }

int Env::Open(const std::string& path, int flags, mode_t mode) { return ::open(path.c_str(), flags, mode); }
ssize_t Env::Write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int Env::Fsync(int fd) { return ::fsync(fd); }
int Env::Close(int fd) { return ::close(fd); }
int Env::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int Env::Fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int Env::Rename(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); }
int Env::Unlink(const std::string& path) { return ::unlink(path.c_str()); }
int Env::MakeDir(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode); }
int Env::RemoveDir(const std::string& path) { return ::rmdir(path.c_str()); }

Result<std::string> Env::ReadFile(const std::string& path, const ReadOptions& options) {
  return ReadFileUpTo(path, options);
}

Error Env::WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return base::WriteFile(path, data, mode);
}

bool Env::RandomBytes(std::span<uint8_t> out) {
  for (size_t done = 0; done < out.size();) {
    const size_t piece = std::min<size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(piece)) != 1) {
      ERR_clear_error();
      return false;
    }
    done += piece;
  }
  return true;
}

void Env::OnWiped(std::string_view, std::string_view) {}

}  // namespace tavrik::base
