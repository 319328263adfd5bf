// SPDX-License-Identifier: Apache-2.0
#include "tavrik-tsm-sim/sim.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "env/env.h"
#include "env/fs.h"
#include "flags/flags.h"
#include "hwreport/bytes.h"
#include "log/log.h"
#include "tavrik-tsm-sim/fuse_fs.h"
#include "tavrik-tsm-sim/stale_mount.h"
#include "text/hex.h"
#include "tsmsim/collateral.h"
#include "tsmsim/keys.h"
#include "tsmsim/platform.h"
#include "tsmsim/report_tree.h"

namespace tavrik::tsmsim {
namespace {

// The name of the fault control file in the state directory.
constexpr std::string_view kFaultsFile = "faults";

// Turns the command line into a running simulator. Main parses the flags into an Options; Run
// checks them, loads the keys, writes the files asked for, clears a stale mount and then serves
// the report tree, which holds the thread until the mount is gone. An error at one step keeps the
// later ones from running, so bad settings never reach the mount. The tree gets callbacks into
// this code, one of which fetches faults from a control file in the state directory.
struct Options {
  std::string mountpoint;
  std::string provider;
  std::string state_dir;
  std::string measurement;
  bool debug = false;
  std::string snp_root_out;
  std::string tdx_root_out;
  std::string collateral_out;
  std::map<std::string, std::string> platform;  // flag name to text
};

// Printed for --help only, ahead of the flag list that the parser produces.
constexpr char kUsageIntro[] =
    "tavrik-tsm-sim: DEVELOPMENT ONLY. Simulates the kernel's configfs-tsm report directory\n"
    "(/sys/kernel/config/tsm/report) as a FUSE file system, for running tavrik-attest-agent with\n"
    "--tee snp|tdx|auto --tsm-root <mountpoint> on a machine without SEV-SNP or TDX. Its reports are\n"
    "signed by simulated keys kept in --state-dir and prove nothing about the machine.\n"
    "\n"
    "Runs in the foreground until SIGINT/SIGTERM (or fusermount3 -u <mountpoint>), then unmounts.\n"
    "Roots for an attest service: written where --snp-root-out and --tdx-root-out say.\n"
    "Faults: append lines to <state-dir>/faults, each failing the next matching operation once:\n"
    "  ebusy|eintr|eio [mkdir|rmdir|<attribute>]  (defaults: ebusy inblob, eintr/eio outblob),\n"
    "  empty-outblob, generation-race, delay (one second), fail-mkdir.\n"
    "\n";

// Takes the lines queued in the control file: the file is renamed away
// first, so that lines appended meanwhile start a new file.
std::vector<Fault> TakeQueuedFaults(const std::string& control, const base::Logger& log) {
  std::string taken = control + ".taken";
  // Without a control file the rename fails, which counts as no faults queued and not as an error.
  if (std::rename(control.c_str(), taken.c_str()) != 0) return {};
  base::Result<std::string> text = base::ReadFile(taken);
  ::unlink(taken.c_str());
  if (!text.ok()) {
    log.Error("cannot read the fault file", {base::Err("err", text.error())});
    return {};
  }
  // The batch stands or falls as a whole: if one line makes ParseFaults reject the text, the
  // faults on the other lines are dropped too. The file is gone by then, so they have to be queued
  // again.
  base::Result<std::vector<Fault>> faults = ParseFaults(*text);
  if (!faults.ok()) {
    log.Error("fault file ignored", {base::Err("err", faults.error())});
    return {};
  }
  for (const Fault& fault : *faults) log.Info("fault queued", {base::Str("target", fault.target)});
  return std::move(*faults);
}

base::Error Run(const Options& o, const base::Logger& log) {
  if (o.mountpoint.empty() || o.state_dir.empty()) return base::Error::New("--mountpoint and --state-dir are required");
  std::optional<Provider> provider = ParseProvider(o.provider);
  if (!provider) return base::Error::New("--provider must be sev_guest or tdx_guest");
  base::Result<std::string> measurement = hwreport::ParseHex(o.measurement);
  // 96 hex digits decode to 48 bytes; an empty flag fails here as well, since it cannot give that
  // size.
  if (!measurement.ok() || measurement->size() != 48) {
    return base::Error::New("--measurement must be 96 hex digits (48 bytes)");
  }
  TAVRIK_ASSIGN_OR_RETURN(PlatformSettings platform, ParsePlatformFlags(o.platform));
  base::Result<SimKeys> keys = LoadOrCreateKeys(o.state_dir, platform);
  if (!keys.ok()) return base::Error::Prefix("state directory", keys.error());
  // The tuples hold references into o and keys, so the roots, like the collateral below, must be
  // written before keys is moved into the tree.
  const std::tuple<std::string_view, const std::string&, const std::string&> roots[] = {
      {"--snp-root-out", o.snp_root_out, keys->ark_der}, {"--tdx-root-out", o.tdx_root_out, keys->tdx_root_der}};
  for (const auto& [flag, path, der] : roots) {
    if (path.empty()) continue;
    if (base::Error error = WriteRoot(path, der)) return base::Error::Prefix(flag, error);
  }

  // The manifest is made once per start and is not renewed while the mount is served, so its 30
  // days count from here.
  if (!o.collateral_out.empty()) {
    base::Result<std::string> manifest = MakeCollateralManifest(*keys, base::Env::Default().clock().Now());
    if (!manifest.ok()) return base::Error::Prefix("--collateral-out", manifest.error());
    if (base::Error error = StoreFile(o.collateral_out, *manifest, 0644); !error.ok()) {
      return base::Error::Prefix("--collateral-out", error);
    }
  }

  // The take_faults callback refers to this string, so it is declared before the tree and outlives
  // it.
  std::string control = base::JoinPath(o.state_dir, kFaultsFile);
  ::unlink(control.c_str());  // faults queued for an earlier run do not apply
  ReportTreeOptions options;
  options.provider = *provider;
  // The decoded bytes are moved away here, so the mounted message below has to log the flag's
  // text.
  options.guest = GuestIdentity{std::move(*measurement), o.debug};
  options.take_faults = [&control, &log] { return TakeQueuedFaults(control, log); };
  options.delay = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  ReportTree tree(std::move(*keys), std::move(options));

  // Has to come before ServeFuse, because mounting over a dead mount fails. A start that fails
  // earlier leaves the stale mount where it is.
  TAVRIK_RETURN_IF_ERROR(ClearStaleMount(o.mountpoint, log));
  TAVRIK_RETURN_IF_ERROR(ServeFuse(tree, o.mountpoint, [&] {
    log.Info("mounted", {base::Str("mountpoint", o.mountpoint), base::Str("provider", o.provider),
                         base::Str("stateDir", o.state_dir), base::Str("measurement", o.measurement),
                         base::Bool("debug", o.debug), base::Str("faults", control)});
  }));
  // Reached only when ServeFuse ended without an error; otherwise Main logs the failure instead.
  log.Info("unmounted", {base::Str("mountpoint", o.mountpoint)});
  return base::Error();
}

}  // namespace

int Main(int argc, char** argv) {
  Options o;
  // argv[0] may be missing when argc is 0, so a fixed name stands in.
  base::FlagSet flags(argc > 0 ? argv[0] : "tavrik-tsm-sim");
  flags.String(&o.mountpoint, "mountpoint", "", "`dir` to mount on: give it to the agent as --tsm-root (required)");
  flags.String(&o.provider, "provider", "sev_guest", "the simulated guest: sev_guest or tdx_guest");
  flags.String(&o.state_dir, "state-dir", "",
               "`dir` holding the simulated keys and certificates, made at first start (required)");
  flags.String(&o.measurement, "measurement", std::string(kDefaultMeasurement),
               "`hex` of the guest's 48-byte measurement (SNP MEASUREMENT, TDX MRTD)");
  flags.String(&o.collateral_out, "collateral-out", "",
               "`file` to write the collateral a verifier fetches (VCEK, ASK/ARK chain, PCK and root CA CRLs, TCB "
               "info, QE identity, signed by the simulated roots) to at start, for tavrik-attest-dev --collateral");
  flags.Bool(&o.debug, "debug", false, "report a debuggable guest (SNP policy debug bit, TDX DEBUG attribute)");
  flags.String(&o.snp_root_out, "snp-root-out", "",
               "`file` to write the simulated SEV-SNP root (ARK, PEM) to at start, for an attest service to trust");
  flags.String(&o.tdx_root_out, "tdx-root-out", "",
               "`file` to write the simulated TDX root (PCK chain root, PEM) to at start, for an attest service to "
               "trust");
  RegisterPlatformFlags(flags, o.platform);
  std::string output;
  // With argc 0 both ends of the range are argv and the argument list is empty; otherwise the
  // range starts after the program name.
  base::FlagSet::Outcome outcome =
      flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), &output);
  // Help and bad flags both print to standard error, but help exits with 0 and a bad flag with 2.
  // Failures after parsing exit with 1, so a script can tell wrong usage from a failed run.
  if (outcome != base::FlagSet::Outcome::kParsed) {
    if (outcome == base::FlagSet::Outcome::kHelp) base::WriteAll(STDERR_FILENO, kUsageIntro);
    base::WriteAll(STDERR_FILENO, output);
    return outcome == base::FlagSet::Outcome::kHelp ? 0 : 2;
  }

  base::Logger log;
  log.Warn(
      "DEVELOPMENT ONLY: tavrik-tsm-sim simulates configfs-tsm with its own keys; its reports prove nothing about "
      "this machine");
  if (base::Error error = Run(o, log); !error.ok()) {
    log.Error("tavrik-tsm-sim failed", {base::Err("err", error)});
    return 1;
  }
  return 0;
}

}  // namespace tavrik::tsmsim
