// SPDX-License-Identifier: Apache-2.0
// Hardware attestation reports from the Linux kernel's configfs-tsm
// report interface.
//
// Each report uses a private entry directory under the report root: the
// reporter creates it, writes the report data (and, for an SEV-SNP guest, the
// requested privilege level), reads the report and its auxiliary blob back,
// checks through the entry's generation counter that nobody else wrote to the
// entry in between, and removes the entry again on every path. The report and
// the auxiliary blob are opaque bytes; nothing here parses them.
//
// Thread-safety: a TsmReporter holds settings only. report may be called
// from several threads at once, provided its Env is safe to call
// concurrently (the default is); each call uses its own randomly named
// entry.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "env/env.h"
#include "errors/error.h"
#include "errors/result.h"

namespace tavrik::attest {

// The report root used when none is given.
inline constexpr std::string_view kDefaultTSMRoot = "/sys/kernel/config/tsm/report";

// Returned unwrapped by Report when the report root is missing or is not a
// directory; recognise it with Error::Is.
const base::Error& ErrTsmUnavailable();

// The most bytes the reporter reads from one attribute: far more than any
// report or certificate table the kernel hands out.
inline constexpr size_t kMaxTSMAttribute = size_t{1} << 20;

// One report. The caller owns all of it.
struct TsmReport {
  std::string provider;  // the entry's provider, trimmed: "sev_guest" or "tdx_guest"
  std::string tee;       // "snp" or "tdx"
  std::string out_blob;   // the hardware report; never empty
  std::string aux_blob;   // auxiliary data (certificate chain); may be empty
};

struct TsmReporter {
  // The configfs-tsm report directory under which entries are created.
  std::string root;
  // Privilege level requested from an SEV-SNP guest; written only when it is
  // 0 or more and the provider is SEV-SNP. Negative: nothing is written.
  int priv_level = -1;

  // How the reporter reaches the system: the root is examined with Stat,
  // entries are made with MakeDir, removed with RemoveDir (Unlink for a
  // file), named with RandomBytes, and their attributes written with
  // WriteFile and read with ReadFile. Never null once made by
  // NewTsmReporter; tests play the kernel's part.
  base::Env* environment = nullptr;

  // Whether Root exists (symbolic links followed) and is a directory. Any
  // failure to examine it counts as false. Creates nothing.
  bool Available() const;

  // Obtains one report over `report_data`. `requested_tee` empty accepts
  // either provider; otherwise it must equal the provider's TEE ("snp" or
  // "tdx"). Errors: ErrTsmUnavailable (unwrapped), or an "attest: ..." error
  // naming the failed step and wrapping its cause. Once the entry exists it
  // is removed on every return, after the last read of it.
  [[nodiscard]] base::Result<TsmReport> Report(std::string_view requested_tee,
                                               std::array<uint8_t, 64> report_data) const;
};

// A reporter for `root`, or for kDefaultTSMRoot when root is empty, with
// priv_level -1, reaching the system through `env` (which must outlive it).
TsmReporter NewTsmReporter(std::string_view root, base::Env& env);

// "snp" for exactly "sev_guest", "tdx" for exactly "tdx_guest", empty text
// for anything else.
std::string TeeForProvider(std::string_view provider);

// The whole file (at most kMaxTSMAttribute bytes, whatever kind it is)
// with leading and trailing white space removed. A read failure is returned
// unchanged.
base::Result<std::string> ReadTrim(const std::string& path, base::Env& env);

// The steps of a report that reach the system, through `env`.
//
// "tavrik-" followed by 16 lower-case hex digits of 8 bytes from the
// cryptographically secure random source (23 characters). Should the random
// source fail, the result is empty, so that the entry path names the root
// itself and creating the entry fails.
std::string NewEntryName(base::Env& env);
// Creates exactly one directory with mode 0700, retried while interrupted.
// Error: "mkdir <path>: <reason>".
base::Error MakeEntryDir(base::Env& env, const std::string& path);
// Removes a directory, or a file when the path is not a directory.
// Error: "remove <path>: <reason>".
base::Error RemoveEntry(base::Env& env, const std::string& path);

}  // namespace tavrik::attest
