// SPDX-License-Identifier: Apache-2.0
#include "attest/tsm.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "env/fs.h"
#include "errors/eintr.h"
#include "text/hex.h"
#include "text/text.h"

namespace tavrik::attest {
namespace {

using base::Error;

// How attributes are read: whatever the kernel shows (configfs attributes
// are regular files, test kernels may use pipes), bounded.
constexpr base::ReadOptions kAttribute{.limit = kMaxTSMAttribute, .regular_only = false};

// Removes the entry when the enclosing scope ends, whatever the outcome.
class EntryRemover {
 public:
  // Both arguments are held by reference and must outlive the remover. In Report, `entry` is
  // declared earlier and so is destroyed later.
  EntryRemover(base::Env& env, const std::string& path) : env_(env), path_(path) {}
  // A destructor cannot return an error, so a failed removal is dropped and the result already
  // chosen by Report stands.
  ~EntryRemover() { RemoveEntry(env_, path_).IgnoreError(); }
  // A copy would remove the same entry a second time.
  EntryRemover(const EntryRemover&) = delete;
  EntryRemover& operator=(const EntryRemover&) = delete;

 private:
  base::Env& env_;
  const std::string& path_;
};

}  // namespace

const Error& ErrTsmUnavailable() {
  static const Error error =
      Error::New("attest: configfs-tsm not available (is this a confidential VM with configfs mounted?)");
  return error;
}

TsmReporter NewTsmReporter(std::string_view root, base::Env& env) {
  TsmReporter reporter;
  reporter.environment = &env;
  reporter.root = root.empty() ? std::string(kDefaultTSMRoot) : std::string(root);
  reporter.priv_level = -1;
  return reporter;
}

std::string TeeForProvider(std::string_view provider) {
  if (provider == "sev_guest") return "snp";
  if (provider == "tdx_guest") return "tdx";
  return "";
}

base::Result<std::string> ReadTrim(const std::string& path, base::Env& env) {
  TAVRIK_ASSIGN_OR_RETURN(std::string content, env.ReadFile(path, kAttribute));
  // TrimSpace's result is copied into a new string before `content` goes away.
  return std::string(base::TrimSpace(content));
}

std::string NewEntryName(base::Env& env) {
  uint8_t random[8];
  if (env.RandomBytes(random)) return "";
  return "tavrik-" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
}

Error MakeEntryDir(base::Env& env, const std::string& path) {
  // mkdir fails on a path that already exists, so an entry left by someone else is never taken
  // over.
  Error error = base::RetryOnEintr([&] { return env.MakeDir(path, 0700); });
  if (error) return base::PathError("mkdir", path, base::ErrnoOf(error));
  return Error();
}

Error RemoveEntry(base::Env& env, const std::string& path) {
  Error error = env.RemoveDir(path);
  // rmdir answers ENOTDIR for a plain file; only then is Unlink tried, and its outcome replaces
  // the first. In configfs, removing the directory takes its attribute files with it, so they need
  // no deleting beforehand.
  if (base::ErrnoOf(error) == ENOTDIR) error = env.Unlink(path);
  if (error) return base::PathError("remove", path, base::ErrnoOf(error));
  return Error();
}

bool TsmReporter::Available() const {
  // Nothing is cached: Report asks again on each call, so configfs mounted later is noticed.
  base::Result<struct stat> info = environment->Stat(root);
  return info.ok() && S_ISDIR(info->st_mode);
}

// The order of steps matters. The provider is read first, since it decides the tee and whether a
// privilege level applies. The inputs are written next, and both blobs are read between two looks
// at the generation counter, so that a write by someone else in that span shows up as a
// difference.
base::Result<TsmReport> TsmReporter::Report(std::string_view requested_tee,
                                            std::array<uint8_t, 64> report_data) const {
  if (!Available()) return ErrTsmUnavailable();

  base::Env& env = *environment;
  const std::string entry = base::JoinPath(root, NewEntryName(env));

  if (Error error = MakeEntryDir(env, entry)) {
    return Error::Prefix("attest: create tsm report entry", error);
  }
  // From here on every return removes the entry. The returned value is
  // built before the remover runs, so the removal follows the last read.
  EntryRemover remover(env, entry);

  auto attribute = [&entry](std::string_view attribute_name) { return base::JoinPath(entry, attribute_name); };

  base::Result<std::string> provider = ReadTrim(attribute("provider"), env);
  if (!provider.ok()) return Error::Prefix("attest: read tsm provider", provider.error());
  // Provider and tee are settled before the first write, so a mismatch leaves the entry's inputs
  // untouched. Asking for "tdx" where the provider is "sev_guest" gives tee "snp" and fails below.
  std::string tee = TeeForProvider(*provider);
  if (tee.empty()) return Error::New("attest: unsupported tsm provider " + base::Quote(*provider));
  if (!requested_tee.empty() && requested_tee != tee) {
    return Error::New("attest: requested tee " + base::Quote(requested_tee) + " but tsm provider is " +
                      base::Quote(*provider));
  }

  // Level 0 is a real request and is written; only negative values skip the step. On a TDX guest
  // the setting is ignored without an error.
  if (priv_level >= 0 && tee == "snp") {
    if (Error error = env.WriteFile(attribute("privlevel"), std::to_string(priv_level), 0)) {
      return Error::Prefix("attest: write privlevel", error);
    }
  }
  // The view carries its length, so all 64 bytes are written even when some are zero.
  std::string_view inblob(reinterpret_cast<const char*>(report_data.data()), report_data.size());
  if (Error error = env.WriteFile(attribute("inblob"), inblob, 0)) {
    return Error::Prefix("attest: write inblob", error);
  }

  // The kernel raises the counter on each write to the entry, so it is sampled after this call's
  // own writes; sampled earlier, they would look like interference.
  base::Result<std::string> first_generation = ReadTrim(attribute("generation"), env);
  if (!first_generation.ok()) return Error::Prefix("attest: read generation", first_generation.error());

  base::Result<std::string> outblob = env.ReadFile(attribute("outblob"), kAttribute);
  if (!outblob.ok()) return Error::Prefix("attest: read outblob", outblob.error());
  if (outblob->empty()) return Error::New("attest: empty outblob");

  // The auxiliary blob is optional: one that cannot be read counts as none.
  base::Result<std::string> auxblob = env.ReadFile(attribute("auxblob"), kAttribute);

  // Read after both blobs so that the auxiliary one is covered as well. The values are compared as
  // text and only for equality: "2" then "3" fails with "generation 2 -> 3".
  base::Result<std::string> second_generation = ReadTrim(attribute("generation"), env);
  if (!second_generation.ok()) return Error::Prefix("attest: read generation", second_generation.error());
  if (*first_generation != *second_generation) {
    return Error::New("attest: tsm report entry modified concurrently (generation " + *first_generation +
                      " -> " + *second_generation + ")");
  }

  // The caller cannot tell an unreadable auxiliary blob from an empty one, as both arrive as empty
  // text.
  return TsmReport{
      .provider = std::move(provider).value(),
      .tee = std::move(tee),
      .out_blob = std::move(outblob).value(),
      .aux_blob = auxblob.ok() ? std::move(auxblob).value() : std::string(),
  };
}

}  // namespace tavrik::attest
