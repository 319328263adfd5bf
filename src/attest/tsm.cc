/*
 * Produces an attestation report through the files of configfs-tsm: an entry directory is created
 * under Root, 64 bytes of report data are written to it, and the resulting blobs are read back.
 * Report drives the sequence and checks the provider before it writes anything. It reads the
 * generation on both sides of the blobs, so a change by another writer in between becomes an
 * error. Once the entry exists, a scope guard removes it however Report ends. Hooks on the
 * reporter replace the Default functions for naming, creating and removing the entry.
 */
#include "attest/tsm.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fs.h"
#include "base/hex.h"
#include "base/text.h"

namespace tavrik::attest {
namespace {

using base::Error;

// Writes `data` to the attribute at `path`: truncate (create with no
// permission bits if missing), write everything, close. Errors:
// "open|write|close <path>: <reason>".
Error WriteAttribute(const std::string& path, std::string_view data) {
  return base::WriteFile(path, data, 0);
}

// Reads the file at `path` into `out` until end of file or the first
// failure; `out` keeps whatever was read before a failure (nothing when the
// file cannot be opened).
Error ReadWhole(const std::string& path, std::string& out) {
  out.clear();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::PathError("open", path, errno);
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno before the error is built.
      int code = errno;
      ::close(fd);
      return base::PathError("read", path, code);
    }
    // Only a read of zero ends the loop, as a short read need not be the end: 20000 bytes may
    // arrive as 8192, 8192 and 3616, then 0.
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return Error();
}

// Removes the entry when the enclosing scope ends, whatever the outcome.
class EntryRemover {
 public:
  // Keeps references, not copies, so both arguments must outlive the remover. Report declares them
  // before it, and locals are destroyed in reverse order.
  EntryRemover(const std::function<Error(const std::string&)>& remove, const std::string& path)
      : remove_(remove), path_(path) {}
  ~EntryRemover() { remove_(path_).IgnoreError(); }
  EntryRemover(const EntryRemover&) = delete;
  EntryRemover& operator=(const EntryRemover&) = delete;

 private:
  const std::function<Error(const std::string&)>& remove_;
  const std::string& path_;
};

}  // namespace

const Error& ErrTSMUnavailable() {
  static const Error error =
      Error::New("attest: configfs-tsm not available (is this a confidential VM with configfs mounted?)");
  return error;
}

TSMReporter NewTSMReporter(std::string_view root) {
  TSMReporter reporter;
  reporter.Root = root.empty() ? std::string(kDefaultTSMRoot) : std::string(root);
  // A negative level makes Report leave the privlevel attribute unwritten.
  reporter.PrivLevel = -1;
  return reporter;
}

// The match is exact, so the caller must trim the attribute's newline first. An empty result means
// an unknown provider, which Report turns into an error.
std::string teeForProvider(std::string_view provider) {
  if (provider == "sev_guest") return "snp";
  if (provider == "tdx_guest") return "tdx";
  return "";
}

base::Result<std::string> readTrim(const std::string& path) {
  TAVRIK_ASSIGN_OR_RETURN(std::string content, base::ReadFile(path));
  return std::string(base::TrimSpace(content));
}

std::string DefaultNewEntryName() {
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) {
    // Drops the failure from this thread's OpenSSL error queue, so that a later OpenSSL call is
    // not blamed for it. The empty name is the only sign of failure.
    ERR_clear_error();
    return "";
  }
  // Eight random bytes give 16 hex digits, so the name has 23 characters.
  return "tavrik-" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
}

// An existing path fails with EEXIST instead of being reused, so two reports that drew the same
// name cannot share an entry.
Error DefaultMakeEntryDir(const std::string& path) {
  int rc;
  do {
    rc = ::mkdir(path.c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::PathError("mkdir", path, errno);
  return Error();
}

Error DefaultRemoveEntry(const std::string& path) {
  if (::rmdir(path.c_str()) == 0) return Error();
  int code = errno;
  // rmdir refuses anything but a directory with ENOTDIR; only then is unlink tried, and its errno
  // replaces the first one.
  if (code == ENOTDIR) {
    if (::unlink(path.c_str()) == 0) return Error();
    code = errno;
  }
  return base::PathError("remove", path, code);
}

bool TSMReporter::Available() const {
  struct stat info;
  return ::stat(Root.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

base::Result<TSMReport> TSMReporter::Report(std::string_view requested_tee,
                                            std::array<uint8_t, 64> report_data) const {
  if (!Available()) return ErrTSMUnavailable();

  std::function<Error(const std::string&)> make_entry_dir =
      MakeEntryDir ? MakeEntryDir : DefaultMakeEntryDir;
  std::function<Error(const std::string&)> remove_entry = RemoveEntry ? RemoveEntry : DefaultRemoveEntry;
  std::string name = NewEntryName ? NewEntryName() : DefaultNewEntryName();
  const std::string entry = base::JoinPath(Root, name);

  // The remover does not exist yet at this point, so a failed creation never deletes an entry that
  // somebody else made.
  if (Error error = make_entry_dir(entry)) {
    return Error::Prefix("attest: create tsm report entry", error);
  }
  // From here on every return removes the entry. The returned value is
  // built before the remover runs, so the removal follows the last read.
  EntryRemover remover(remove_entry, entry);

  auto attribute = [&entry](std::string_view attribute_name) { return base::JoinPath(entry, attribute_name); };

  base::Result<std::string> provider = readTrim(attribute("provider"));
  if (!provider.ok()) return Error::Prefix("attest: read tsm provider", provider.error());
  std::string tee = teeForProvider(*provider);
  if (tee.empty()) return Error::New("attest: unsupported tsm provider " + base::Quote(*provider));
  // An empty request accepts either supported provider. A request for "tdx" on "sev_guest" fails
  // here, since that provider maps to "snp".
  if (!requested_tee.empty() && requested_tee != tee) {
    return Error::New("attest: requested tee " + base::Quote(requested_tee) + " but tsm provider is " +
                      base::Quote(*provider));
  }

  // Both input attributes are written before the first generation is read, so that this call's own
  // writes are not taken for a concurrent change.
  if (PrivLevel >= 0 && tee == "snp") {
    if (Error error = WriteAttribute(attribute("privlevel"), std::to_string(PrivLevel))) {
      return Error::Prefix("attest: write privlevel", error);
    }
  }
  // A view of the raw bytes, zero bytes included; report_data is a by-value parameter and lives
  // until Report returns.
  std::string_view inblob(reinterpret_cast<const char*>(report_data.data()), report_data.size());
  if (Error error = WriteAttribute(attribute("inblob"), inblob)) {
    return Error::Prefix("attest: write inblob", error);
  }

  base::Result<std::string> first_generation = readTrim(attribute("generation"));
  if (!first_generation.ok()) return Error::Prefix("attest: read generation", first_generation.error());

  base::Result<std::string> outblob = base::ReadFile(attribute("outblob"));
  if (!outblob.ok()) return Error::Prefix("attest: read outblob", outblob.error());
  if (outblob->empty()) return Error::New("attest: empty outblob");
  // Runs between the two generation reads, so a change to the entry that the hook causes is caught
  // below if it moves the generation.
  if (OnOutblob) OnOutblob(entry);

  // The auxiliary blob is optional: whatever could be read is kept.
  std::string auxblob;
  ReadWhole(attribute("auxblob"), auxblob).IgnoreError();

  base::Result<std::string> second_generation = readTrim(attribute("generation"));
  if (!second_generation.ok()) return Error::Prefix("attest: read generation", second_generation.error());
  // Compared as text, without parsing: "2" and "2" pass, while "2" and "3" discard both blobs.
  if (*first_generation != *second_generation) {
    return Error::New("attest: tsm report entry modified concurrently (generation " + *first_generation +
                      " -> " + *second_generation + ")");
  }

  return TSMReport{
      .Provider = std::move(provider).value(),
      .TEE = std::move(tee),
      .OutBlob = std::move(outblob).value(),
      .AuxBlob = std::move(auxblob),
  };
}

}  // namespace tavrik::attest
