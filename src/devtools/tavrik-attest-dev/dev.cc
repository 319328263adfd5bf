// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-dev/dev.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "attest/pem.h"
#include "attest/sample.h"
#include "context/signals.h"
#include "devservice/attest_service.h"
#include "devservice/broker.h"
#include "text/hex.h"
#include "devservice/collateral.h"
#include "devservice/hardware.h"
#include "hwreport/bytes.h"
#include "hwreport/snp.h"
#include "devservice/keys.h"
#include "devservice/server.h"
#include "env/fs.h"
#include "flags/flags.h"
#include "log/log.h"
#include "text/text.h"

namespace tavrik::dev {
namespace {

// Keys, certificates and the simulator's roots are a few KiB; a path that
// names something else (a device, a FIFO, a huge file) is refused, not read.
constexpr size_t kMaxInputFile = 1 << 20;

// Flag values as parsed from the command line. RegisterFlags ties each field to a flag and gives
// it a default; Settings, ReadPolicy and Serve check and convert them later. Values kept as text
// here, such as the listen address and the TCB minimums, therefore pass flag parsing even when
// malformed and fail only when the server is being set up.
struct Options {
  std::string listen;
  std::string sample_public_key;
  std::string measurements;
  bool allow_debug = false;
  std::string token_key;
  base::Duration token_lifetime{};
  std::string response_signing_key;
  base::Duration challenge_lifetime{};
  std::string release_id;
  std::string nonce;
  base::Duration renewal_period{};
  std::string broker_path;
  std::string broker_token;
  base::Duration adopt_after{};
  std::string tls_cert;
  std::string tls_key;
  bool print_token_public_key = false;
  std::string snp_root;
  std::string tdx_root;
  std::string hardware_measurements;
  bool hardware_allow_debug = false;
  std::string hardware_snp_min_tcb;
  std::string hardware_tdx_min_tee_tcb_svn;
  std::string hardware_tdx_min_qe_svn;
  std::string request_log;
  std::string collateral;
};

// The flag set is given pointers to the fields of `o`, so `o` must stay alive and in place until
// parsing is done.
void RegisterFlags(base::FlagSet& flags, Options& o) {
  flags.String(&o.listen, "listen", "127.0.0.1:8080",
               "host:port to serve on; port 0 picks a free port (the URL is logged)");
  flags.String(&o.sample_public_key, "sample-public-key", "",
               "Ed25519 public key (PEM) of the development key that signs sample reports (required)");
  flags.String(&o.measurements, "measurement", "",
               "comma-separated measurements accepted in sample reports (required)");
  flags.Bool(&o.allow_debug, "allow-debug", false, "accept sample reports that claim debug=true");
  flags.String(&o.snp_root, "snp-root", "",
               "`file`: PEM root (ARK) that snp evidence must chain to, e.g. tavrik-tsm-sim's --snp-root-out "
               "(with --snp-root or --tdx-root, --sample-public-key and --measurement become optional)");
  flags.String(&o.tdx_root, "tdx-root", "",
               "`file`: PEM root that the PCK chain of tdx evidence must end in, e.g. tavrik-tsm-sim's "
               "--tdx-root-out");
  flags.String(&o.hardware_measurements, "hardware-measurement", "",
               "comma-separated SNP MEASUREMENT / TDX MRTD values (lower-case hex) accepted with --snp-root or "
               "--tdx-root");
  flags.String(&o.collateral, "collateral", "",
               "`file`: collateral manifest (tavrik-tsm-sim's --collateral-out) to serve at the vendors' paths: "
               "/vcek/v1/..., /sgx/certification/v4/..., /tdx/certification/v4/...; with --tdx-root its TDX TCB "
               "infos judge the TCB of tdx quotes (default: none)");
  flags.Bool(&o.hardware_allow_debug, "hardware-allow-debug", false,
             "accept snp and tdx evidence of a debuggable guest (with --snp-root or --tdx-root)");
  // A default-constructed policy supplies the defaults of the minimum flags below, so an unset
  // flag gives the same minimum as HardwarePolicy itself and the help text shows the value in
  // force.
  const devservice::hardware::HardwarePolicy policy;
  // ReadPolicy parses this default like any typed value, so it has to be in the form SnpTcb::Parse
  // accepts. Minimums of 1, 2, 3 and 4, for example, would give "1:2:3:4".
  flags.String(&o.hardware_snp_min_tcb, "hardware-snp-min-tcb",
               std::to_string(policy.snp_minimum_tcb.bootloader) + ":" + std::to_string(policy.snp_minimum_tcb.tee) +
                   ":" + std::to_string(policy.snp_minimum_tcb.snp) + ":" +
                   std::to_string(policy.snp_minimum_tcb.microcode),
               "minimum `bootloader:tee:snp:microcode` of every TCB an snp report states (current, reported, "
               "committed, launch)");
  flags.String(&o.hardware_tdx_min_tee_tcb_svn, "hardware-tdx-min-tee-tcb-svn",
               base::HexEncode(policy.tdx_minimum_tee_tcb_svn),
               "`hex` of the minimum TEE_TCB_SVN of tdx quotes, byte by byte (16 bytes)");
  flags.String(&o.hardware_tdx_min_qe_svn, "hardware-tdx-min-qe-svn", std::to_string(policy.tdx_minimum_qe_svn),
               "minimum ISVSVN of the quoting enclave of tdx quotes");
  flags.String(&o.token_key, "token-key", "",
               "Ed25519 PKCS#8 PEM key that signs session tokens (default: a fresh key each start)");
  flags.DurationFlag(&o.token_lifetime, "token-lifetime", 15 * base::kMinute, "lifetime of issued session tokens");
  flags.String(&o.response_signing_key, "response-signing-key", "",
               "PEM file of Ed25519 PKCS#8 keys that sign answers: the first signs, the others are alternates "
               "(default: answers are not signed)");
  flags.DurationFlag(&o.challenge_lifetime, "challenge-lifetime", base::kMinute,
                     "how long a renewal challenge may be used");
  flags.String(&o.release_id, "release-id", "", "release registered at start (more via POST /admin/releases)");
  flags.String(&o.nonce, "nonce", "", "nonce of the release registered at start");
  flags.DurationFlag(&o.renewal_period, "renewal-period", base::Duration::zero(),
                     "renewal period of the release registered at start (0: not renewable)");
  flags.String(&o.broker_path, "broker-path", "/v1/bootstrap", "path of the identity broker's bootstrap endpoint");
  flags.String(&o.broker_token, "broker-token", "dev-sa-token", "bearer token a bootstrap poll must present");
  flags.DurationFlag(&o.adopt_after, "adopt-after", base::Duration::zero(),
                     "adopt the pod this long after its first bootstrap poll (0: only by POST /admin/adopt)");
  flags.String(&o.tls_cert, "tls-cert", "", "PEM certificate chain to serve HTTPS with (with --tls-key)");
  flags.String(&o.tls_key, "tls-key", "", "PEM private key of --tls-cert");
  flags.String(&o.request_log, "request-log", "",
               "`file` to append one line per request to: unix time, method, target, status, handling time in "
               "microseconds (default: none)");
  flags.Bool(&o.print_token_public_key, "print-token-public-key", false,
             "print the public key (PEM) of --token-key, which verifies the session tokens, and exit");
}

// Main prints this ahead of the parser's output when help is asked for. After a flag error only
// the parser's output appears.
constexpr char kUsageIntro[] =
    "tavrik-attest-dev: DEVELOPMENT ONLY. An attest service and identity broker for running\n"
    "tavrik-attest-agent with --tee sample on a machine without SEV-SNP or TDX. It trusts sample\n"
    "reports signed by a development key and gives no confidentiality guarantee.\n"
    "\n"
    "Endpoints: POST /v1/releases/{id}/attest, GET /v1/renewals/{id}/challenge,\n"
    "POST /v1/renewals/{id}, POST <broker-path>?wait=N (Authorization: Bearer <broker-token>).\n"
    "Admin: POST /admin/releases {\"id\",\"nonce\",\"renewalPeriodSeconds\"}, POST /admin/adopt {...},\n"
    "POST /admin/faults {\"endpoint\":\"release|challenge|renewal|bootstrap\",\n"
    "  \"kind\":\"status|drop|dropMidBody|oversized|tamperSignature|delay\",\"status\",\"retryAfter\",\n"
    "  \"body\",\"delayMs\",\"persistent\",\"clear\"}, GET /admin/token-public-key.\n"
    "\n";

// Uses only the first 32 bytes of the parsed key, the seed. In Ed25519 the seed determines the
// public key, so the whole pair can be rebuilt from it.
base::Result<devservice::Ed25519KeyPair> KeyPairFromPrivate(std::string_view pem) {
  TAVRIK_ASSIGN_OR_RETURN(base::SecretBytes key, attest::ParseEd25519PrivatePem(pem));
  return devservice::Ed25519FromSeed(key.view().substr(0, 32));
}

// Reads the keys of a PEM file in file order. Success means at least one key, which is why callers
// take front() without a check. With `many` false the loop stops after the first block and later
// blocks are not parsed; with `many` true one bad block fails the whole file.
base::Result<std::vector<devservice::Ed25519KeyPair>> ReadPrivateKeys(const std::string& path, bool many) {
  TAVRIK_ASSIGN_OR_RETURN(base::SecretBytes file, base::ReadSecretFileUpTo(path, kMaxInputFile));
  std::vector<devservice::Ed25519KeyPair> keys;
  for (const attest::PemBlock& block : attest::FindPemBlocks(file.view())) {
    // The key parser takes PEM text, so each block is encoded again on its own and the parser sees
    // one key at a time.
    TAVRIK_ASSIGN_OR_RETURN(devservice::Ed25519KeyPair pair, KeyPairFromPrivate(attest::EncodePem(block)));
    keys.push_back(std::move(pair));
    if (!many) break;
  }
  if (keys.empty()) return base::Error::New("attest: no PEM block");
  return keys;
}

// The non-empty, trimmed pieces of a comma-separated list.
std::vector<std::string> SplitList(std::string_view rest) {
  std::vector<std::string> pieces;
  for (;;) {
    // For "a, ,b" the first pass adds "a", the second trims its piece to nothing and drops it, and
    // the third finds no comma, adds "b" and stops. The end test comes after the piece is added,
    // or the last one would be lost.
    size_t comma = rest.find(',');
    std::string_view piece = base::TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return pieces;
}

// The roots named by --snp-root and --tdx-root; an unset flag leaves its
// root empty (no evidence of that kind is trusted).
base::Result<devservice::hardware::HardwareRoots> ReadRoots(const Options& o) {
  devservice::hardware::HardwareRoots roots;
  // The tuples hold references, so assigning to `root` in the loop writes straight into `roots`.
  const std::tuple<std::string_view, const std::string&, std::string&> files[] = {
      {"--snp-root", o.snp_root, roots.snp_ark}, {"--tdx-root", o.tdx_root, roots.tdx_root}};
  for (const auto& [flag, path, root] : files) {
    if (path.empty()) continue;
    base::Result<std::string> pem = base::ReadFileUpTo(path, kMaxInputFile);
    if (!pem.ok()) return base::Error::Prefix(flag, pem.error());
    root = std::move(*pem);
  }
  return roots;
}

// The platform minimums of the --hardware-* flags, and the TCB levels of
// the TDX TCB infos in --collateral, verified against the TDX root.
base::Result<devservice::hardware::HardwarePolicy> ReadPolicy(const Options& o,
                                                              const devservice::hardware::HardwareRoots& roots) {
  devservice::hardware::HardwarePolicy policy;
  // TCB infos can be verified only against a TDX root, so without one the manifest adds nothing to
  // the policy. Serve still loads it to answer collateral requests.
  if (!o.collateral.empty() && !roots.tdx_root.empty()) {
    base::Result<std::string> manifest = base::ReadFileUpTo(o.collateral, kMaxInputFile);
    if (!manifest.ok()) return base::Error::Prefix("--collateral", manifest.error());
    base::Result<devservice::Collateral> collateral = devservice::Collateral::Parse(*manifest);
    if (!collateral.ok()) return base::Error::Prefix("--collateral", collateral.error());
    for (const auto& document : collateral->TdxTcbInfos()) {
      base::Result<devservice::hardware::TdxTcbInfo> info =
          devservice::hardware::ParseTdxTcbInfo(document.body, document.issuer_chain_pem, roots.tdx_root);
      // One TCB info that does not parse or verify stops the start; the rest are not used without
      // it.
      if (!info.ok()) return base::Error::Prefix("--collateral", info.error());
      policy.tdx_tcb_info.push_back(std::move(*info));
    }
  }
  // The minimums are parsed whichever root was given. A malformed SNP minimum is therefore an
  // error even when only --tdx-root is set, and the other way round.
  base::Result<hwreport::SnpTcb> tcb = hwreport::SnpTcb::Parse(o.hardware_snp_min_tcb);
  if (!tcb.ok()) return base::Error::Prefix("--hardware-snp-min-tcb", tcb.error());
  policy.snp_minimum_tcb = *tcb;
  base::Result<std::string> svn = hwreport::ParseHex(o.hardware_tdx_min_tee_tcb_svn);
  if (!svn.ok() || svn->size() != 16) {
    return base::Error::New("--hardware-tdx-min-tee-tcb-svn: want 32 hex digits (16 bytes)");
  }
  policy.tdx_minimum_tee_tcb_svn = std::move(*svn);
  // 0xffff is the largest uint16_t, so with this limit the cast below loses nothing.
  base::Result<uint64_t> qe_svn = hwreport::ParseUnsigned(o.hardware_tdx_min_qe_svn, 0xffff);
  if (!qe_svn.ok()) return base::Error::Prefix("--hardware-tdx-min-qe-svn", qe_svn.error());
  policy.tdx_minimum_qe_svn = static_cast<uint16_t>(*qe_svn);
  return policy;
}

// Checks the flags and reads the files they name, stopping at the first problem. Hardware and
// sample evidence are set up independently, but at least one of them has to be configured.
base::Result<devservice::AttestServiceSettings> Settings(const Options& o) {
  devservice::AttestServiceSettings settings;
  bool hardware_wanted = !o.snp_root.empty() || !o.tdx_root.empty();
  if (hardware_wanted) {
    TAVRIK_ASSIGN_OR_RETURN(devservice::hardware::HardwareRoots roots, ReadRoots(o));
    // ReadPolicy needs the TDX root to verify TCB infos, so it has to run before `roots` is moved
    // into the settings.
    TAVRIK_ASSIGN_OR_RETURN(devservice::hardware::HardwarePolicy policy, ReadPolicy(o, roots));
    settings.hardware = devservice::HardwareSettings{std::move(roots), SplitList(o.hardware_measurements),
                                                     o.hardware_allow_debug, std::move(policy)};
  }
  // With --snp-root alone this is false and the sample flags are not needed. With --snp-root and
  // --measurement it is true, and the missing public key is then an error. With none of these
  // flags the last term makes it true, so the user is told what is required.
  bool sample_wanted = !o.sample_public_key.empty() || !o.measurements.empty() || !hardware_wanted;
  if (sample_wanted) {
    if (o.sample_public_key.empty() || o.measurements.empty()) {
      return base::Error::New("--sample-public-key and --measurement are required");
    }
    TAVRIK_ASSIGN_OR_RETURN(std::string sample_pem, base::ReadFileUpTo(o.sample_public_key, kMaxInputFile));
    auto sample_key = attest::ParseEd25519PublicPem(sample_pem);
    if (!sample_key.ok()) return base::Error::Prefix("--sample-public-key", sample_key.error());
    settings.sample_public_key = std::move(*sample_key);
    settings.allowed_measurements = SplitList(o.measurements);
  }
  settings.allow_debug = o.allow_debug;
  // Zero is refused as well as negative values, since a token with no lifetime would have expired
  // when issued.
  if (o.token_lifetime <= base::Duration::zero()) return base::Error::New("--token-lifetime must be positive");
  settings.token_lifetime = o.token_lifetime;
  if (o.challenge_lifetime <= base::Duration::zero()) {
    return base::Error::New("--challenge-lifetime must be positive");
  }
  settings.challenge_lifetime = o.challenge_lifetime;
  // When the flag is empty, token_key keeps its default and no file is read; the flag's help
  // describes that case as a fresh key each start.
  if (!o.token_key.empty()) {
    auto keys = ReadPrivateKeys(o.token_key, false);
    if (!keys.ok()) return base::Error::Prefix("--token-key", keys.error());
    settings.token_key = std::move(keys->front());
  }
  if (!o.response_signing_key.empty()) {
    // All keys are kept in file order, because the first one signs and the others are alternates.
    // Reordering the file changes the signing key.
    auto keys = ReadPrivateKeys(o.response_signing_key, true);
    if (!keys.ok()) return base::Error::Prefix("--response-signing-key", keys.error());
    settings.response_keys = std::move(*keys);
  }
  return settings;
}

// Builds the service, broker and server from the flags, then blocks until the context ends. The
// service, broker and collateral are declared before the server, which is given references or
// pointers to them, so they are destroyed after it. A normal stop returns an empty Error.
base::Error Serve(const Options& o, base::Logger& log) {
  TAVRIK_ASSIGN_OR_RETURN(devservice::AttestServiceSettings settings, Settings(o));
  TAVRIK_ASSIGN_OR_RETURN(std::unique_ptr<devservice::AttestService> service,
                          devservice::AttestService::Create(std::move(settings)));
  // --nonce and --renewal-period describe this release, so they have no effect on the service
  // without --release-id.
  if (!o.release_id.empty()) {
    service->RegisterRelease(devservice::Release{o.release_id, o.nonce, o.renewal_period, ""});
  }

  devservice::BrokerSettings broker_settings;
  broker_settings.token = o.broker_token;
  // Zero or less leaves adopt_after at the broker's own default; per the flag's help, adoption
  // then happens only through the admin endpoint.
  if (o.adopt_after > base::Duration::zero()) broker_settings.adopt_after = o.adopt_after;
  // The adopted pod's environment gets the same id and nonce that were registered with the service
  // above. The two places must agree, or the pod would be told of a release the service does not
  // hold.
  if (!o.release_id.empty()) {
    broker_settings.adoption.env["TAVRIK_RELEASE_ID"] = o.release_id;
    broker_settings.adoption.env["TAVRIK_NONCE"] = o.nonce;
  }
  devservice::Broker broker(std::move(broker_settings));

  devservice::DevServerOptions options;
  // Splitting at the last colon keeps IPv6 addresses whole: "[::1]:8080" gives host "[::1]" and
  // port "8080".
  size_t colon = o.listen.rfind(':');
  if (colon == std::string::npos) return base::Error::New("--listen must be host:port, got " + base::Quote(o.listen));
  options.host = o.listen.substr(0, colon);
  std::string_view port_text = std::string_view(o.listen).substr(colon + 1);
  // from_chars stops at the first character that is not part of the number, so "80x" parses as 80
  // and is caught by the comparison with the end of the text. An empty port reports an error, and
  // "-1" and "70000" are refused too.
  auto [end, parsed] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), options.port);
  if (parsed != std::errc() || end != port_text.data() + port_text.size() || options.port < 0 ||
      options.port > 65535) {
    return base::Error::New("--listen must be host:port, got " + base::Quote(o.listen));
  }
  // True when exactly one of the two is set. Both empty means plain HTTP, both set means HTTPS.
  if (o.tls_cert.empty() != o.tls_key.empty()) return base::Error::New("--tls-cert and --tls-key go together");
  if (!o.tls_cert.empty()) {
    devservice::TlsCredentials tls;
    auto cert = base::ReadFileUpTo(o.tls_cert, kMaxInputFile);
    if (!cert.ok()) return base::Error::Prefix("--tls-cert", cert.error());
    auto key = base::ReadFileUpTo(o.tls_key, kMaxInputFile);
    if (!key.ok()) return base::Error::Prefix("--tls-key", key.error());
    tls.certificate_pem = std::move(*cert);
    tls.key_pem = std::move(*key);
    options.tls = std::move(tls);
  }
  options.broker_path = o.broker_path;
  options.request_log = o.request_log;
  // options.collateral points into this object, so it is declared at function scope; inside the
  // block below it would be gone before the server used it.
  std::optional<devservice::Collateral> collateral;
  if (!o.collateral.empty()) {
    base::Result<std::string> manifest = base::ReadFileUpTo(o.collateral, kMaxInputFile);
    if (!manifest.ok()) return base::Error::Prefix("--collateral", manifest.error());
    base::Result<devservice::Collateral> loaded = devservice::Collateral::Parse(*manifest);
    if (!loaded.ok()) return base::Error::Prefix("--collateral", loaded.error());
    collateral = std::move(*loaded);
    // The address is taken after the parsed value has been moved into its final place, so the
    // pointer stays valid until Serve returns.
    options.collateral = &*collateral;
  }

  base::Env& env = base::Env::Default();
  devservice::DevServer server(env, *service, &broker, options);
  base::Context ctx{env};
  // The watcher is set up before the server starts, so a stop signal that arrives during start-up
  // is already being watched for.
  base::SignalWatcher watcher(ctx);
  TAVRIK_RETURN_IF_ERROR(server.Start());
  // Logged only after Start has succeeded, because with port 0 the real port is not known earlier
  // and the URL would be of no use to a caller waiting for it.
  log.Info("serving", {base::Str("url", server.url()), base::Str("bootstrapUrl", server.url() + o.broker_path),
                       base::Str("releaseId", o.release_id), base::Dur("tokenLifetime", o.token_lifetime),
                       base::Dur("renewalPeriod", o.renewal_period)});
  (void)ctx.WaitUntil(std::chrono::steady_clock::time_point::max());
  // The wait above has no real deadline, so this is reached when the context ends. The server is
  // stopped explicitly, before "stopped" is logged, not left to its destructor.
  server.Stop();
  log.Info("stopped");
  return base::Error();
}

}  // namespace

// Exit status: 0 after help, after printing the public key or after a normal stop; 2 for flags
// that do not parse; 1 for any later failure, which is also logged.
int Main(int argc, char** argv) {
  Options options;
  base::FlagSet flags(argc > 0 ? argv[0] : "tavrik-attest-dev");
  RegisterFlags(flags, options);
  std::string output;
  // The program name is skipped only if there is one. With argc 0 both iterators are equal and the
  // argument list is empty.
  base::FlagSet::Outcome outcome = flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), &output);
  if (outcome != base::FlagSet::Outcome::kParsed) {
    if (outcome == base::FlagSet::Outcome::kHelp) base::WriteAll(STDERR_FILENO, kUsageIntro);
    base::WriteAll(STDERR_FILENO, output);
    return outcome == base::FlagSet::Outcome::kHelp ? 0 : 2;
  }

  base::Logger log;
  auto fail = [&](const base::Error& error) {
    log.Error("tavrik-attest-dev failed", {base::Err("err", error)});
    return 1;
  };

  // Handled before the warning and before Serve, so no server settings are needed, only
  // --token-key. On success the PEM is all this path writes to standard output, which lets it be
  // redirected to a file.
  if (options.print_token_public_key) {
    if (options.token_key.empty()) return fail(base::Error::New("--print-token-public-key needs --token-key"));
    auto keys = ReadPrivateKeys(options.token_key, false);
    if (!keys.ok()) return fail(base::Error::Prefix("--token-key", keys.error()));
    auto pem = devservice::Ed25519PublicPem(keys->front().public_key);
    if (!pem.ok()) return fail(pem.error());
    base::WriteAll(STDOUT_FILENO, *pem);
    return 0;
  }

  log.Warn(
      "DEVELOPMENT ONLY: tavrik-attest-dev trusts sample reports signed by a development key; it is not an attest "
      "service and gives no confidentiality guarantee");
  if (base::Error error = Serve(options, log); !error.ok()) return fail(error);
  return 0;
}

}  // namespace tavrik::dev
