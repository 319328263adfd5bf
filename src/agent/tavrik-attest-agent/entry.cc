// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "buildinfo/buildinfo.h"
#include "context/signals.h"
#include "crypto/crypto_init.h"
#include "env/fs.h"
#include "flags/flags.h"
#include "http/http_server.h"
#include "identity/bootstrap.h"
#include "log/log.h"
#include "system/privileges.h"
#include "system/service_notify.h"
#include "tavrik-attest-agent/bootstrap.h"
#include "tavrik-attest-agent/check.h"
#include "tavrik-attest-agent/config.h"
#include "tavrik-attest-agent/evidence.h"
#include "tavrik-attest-agent/release.h"
#include "tavrik-attest-agent/settings.h"
#include "tavrik-attest-agent/sidecar.h"
#include "tavrik-attest-agent/state.h"
#include "tavrik-attest-agent/status.h"
#include "tavrik-attest-agent/trust.h"
#include "text/text.h"

namespace tavrik::agent {
namespace {

// Each flag is given the address of a field in `line`, which must therefore stay in place until
// parsing is done. The EnvOr calls run here, so the environment is read at registration and not
// when a flag is parsed.
void RegisterFlags(base::FlagSet& flags, CommandLine& line) {
  Config& cfg = line.cfg;
  flags.String(&cfg.mode, "mode", EnvOr("TAVRIK_ATTEST_MODE", "init"),
               "init (one-shot release) | sidecar (token renewal loop) | bootstrap (warm-pool native sidecar: wait for "
               "adoption, fetch the release from the identity broker's /v1/bootstrap (TAVRIK_BOOTSTRAP_URL), attest, "
               "then renew)");
  flags.String(&cfg.state_dir, "state-dir", EnvOr("TAVRIK_ATTEST_STATE_DIR", kDefaultStateDir),
               "private state (renewal id, kept key); mount only into the attest containers");
  flags.Bool(&cfg.keep_key, "keep-key-for-renewal", false,
             "init: persist the ephemeral private key to <state-dir>/key (0400) for the renewal sidecar");
  flags.Float(&cfg.renew_at, "renew-at", 0.8,
              "sidecar: renew when this fraction of the token lifetime has elapsed (0 < f < 1)");
  flags.Float(&cfg.renew_jitter, "renew-jitter", 0,
              "sidecar: renew up to this fraction of the lifetime before --renew-at, at random, and wait a random "
              "part of each back-off (0 < f < renew-at; 0: off)");
  flags.String(&cfg.attest_url, "attest-url", EnvOr("TAVRIK_ATTEST_URL", ""),
               "tavrik-attest base URL (env TAVRIK_ATTEST_URL)");
  flags.String(&cfg.release_id, "release-id", EnvOr("TAVRIK_RELEASE_ID", ""), "release id (env TAVRIK_RELEASE_ID)");
  // Two variables are tried in turn: TAVRIK_RELEASE_NONCE, then TAVRIK_NONCE. Since EnvOr skips
  // empty values, an empty first variable also falls through to the second.
  flags.String(&cfg.nonce, "nonce", EnvOr("TAVRIK_RELEASE_NONCE", EnvOr("TAVRIK_NONCE", "")),
               "release nonce (env TAVRIK_RELEASE_NONCE)");
  flags.String(&cfg.out, "out", kDefaultTokenPath, "token output path (written 0400, atomically)");
  flags.String(&cfg.tee, "tee", "auto", "auto | snp | tdx | sample (DEV ONLY)");
  flags.String(&cfg.sample_key, "sample-dev-key", "", "Ed25519 PKCS#8 PEM dev key for --tee sample (DEV ONLY)");
  flags.String(&cfg.sample_measurement, "sample-measurement", EnvOr("TAVRIK_SAMPLE_MEASUREMENT", ""),
               "measurement (hex) to claim in a sample report (DEV ONLY)");
  flags.Bool(&cfg.sample_debug, "sample-debug", false,
             "claim debug=true in a sample report (DEV ONLY, for negative tests)");
  flags.String(&cfg.tsm_root, "tsm-root", "/sys/kernel/config/tsm/report", "configfs-tsm report directory");
  flags.DurationFlag(&cfg.max_wait, "max-wait", 60 * base::kSecond, "maximum total time spent retrying");
  flags.Parsed(&line.metrics_address, "metrics-listen", "",
               "serve GET /metrics (Prometheus), /healthz and /readyz on this HOST:PORT, such as 127.0.0.1:9464 or "
               "[::1]:9464; off when unset",
               [](std::string_view text) -> base::Result<std::optional<base::ListenAddress>> {
                 // The flag's empty default has to pass through this parser too, and becomes "no
                 // address" instead of a parse error.
                 if (text.empty()) return std::optional<base::ListenAddress>();
                 TAVRIK_ASSIGN_OR_RETURN(base::ListenAddress address, base::ParseListenAddress(text));
                 return std::optional<base::ListenAddress>(std::move(address));
               });
  // Only the path arrives through the flag. RunCommand reads the inline PEM variable itself and
  // hands both to LoadTrust.
  flags.String(&line.pubkey_path, "attest-response-pubkey", EnvOr("TAVRIK_ATTEST_RESPONSE_PUBKEY_FILE", ""),
               "Ed25519 PEM public key of tavrik-attest's -response-signing-key; responses must be signed (env "
               "TAVRIK_ATTEST_RESPONSE_PUBKEY_FILE, or inline PEM in TAVRIK_ATTEST_RESPONSE_PUBKEY)");
  flags.String(&cfg.ca_file, "ca-file", EnvOr("TAVRIK_ATTEST_CA_FILE", ""),
               "PEM CA bundle pinned for an https --attest-url (env TAVRIK_ATTEST_CA_FILE)");
  flags.Parsed(&cfg.out_mode, "out-mode", "0400",
               "token file mode: 0400, 0440 or 0444 (for a workload reading the token as the file's group or as "
               "anyone)",
               ParseOutMode);
  // One value sets two Config fields, so it is held in `line` first and ParseCommandLine splits it
  // after a successful parse.
  flags.Parsed(&line.out_owner, "out-owner", "",
               "token file owner as numeric UID[:GID], such as the workload's runAsUser and fsGroup (default: the "
               "agent's own user)",
               ParseOptionalOutOwner);
  flags.Bool(&cfg.stay_alive, "stay-alive", false,
             "sidecar, bootstrap: when the renewal period has ended, keep running until SIGINT or SIGTERM, then exit "
             "0 (for a Kubernetes native sidecar, which is restarted whenever it exits)");
}

// Checks the settings once for --mode, then runs its flow on them.
base::Error Dispatch(base::Context& ctx, const Config& cfg, Runtime& runtime) {
  // A mode that PurposeOfMode refuses ends the run here, before the settings are checked, because
  // the check depends on the purpose.
  TAVRIK_ASSIGN_OR_RETURN(const Purpose purpose, PurposeOfMode(cfg.mode));
  // Before anything is released: a token the agent could not hand over, or
  // could not read back later, is refused with the fix.
  TAVRIK_ASSIGN_OR_RETURN(const Settings settings, Settings::Check(cfg, purpose, base::ProcessPrivileges::Current()));
  if (purpose == Purpose::kInit) return RunInit(ctx, settings, runtime);
  if (purpose == Purpose::kBootstrap) {
    // The client lives in this scope for the whole of RunBootstrap, which gets a plain pointer to
    // it, or nullptr when the environment yields no client.
    std::optional<identity::BootstrapClient> client = identity::BootstrapClientFromEnv();
    return RunBootstrap(ctx, client ? &*client : nullptr, settings, runtime);
  }
  // The remaining purpose is the sidecar; a purpose added later would land here unless it gets a
  // branch of its own above.
  return RunSidecar(ctx, settings, runtime);
}

// The flows' status when --metrics-listen or $NOTIFY_SOCKET asks for it
// (in runtime.status), and the metrics server for the former (nullptr
// without it), listening; the context serves it while the flow sleeps.
// `token_path` is --out, which the status names.
base::Result<std::unique_ptr<base::HttpServer>> StartStatus(base::Env& env, const CommandLine& line,
                                                            const buildinfo::Info& info,
                                                            const std::string& token_path, Runtime& runtime) {
  // runtime.log must be set before this call: it is dereferenced directly below, without the
  // fallback that Runtime::logger() has.
  auto notifier = base::ServiceNotifier::ForSocket(EnvOr("NOTIFY_SOCKET", ""));
  if (!notifier.ok()) {
    runtime.log->Warn("service manager notifications off", {base::Err("err", notifier.error())});
    // A bad notification socket costs only the notifications, not the run. Replacing the failed
    // result with an empty optional is what allows `*notifier` to be read below.
    notifier = std::optional<base::ServiceNotifier>();
  }
  // With neither in use, runtime.status stays null, which is how the rest of the agent sees that
  // nobody is listening.
  if (!line.metrics_address && !*notifier) return std::unique_ptr<base::HttpServer>();
  // The notifier moves into the status here and must not be used afterwards.
  auto status = std::make_shared<AgentStatus>(BuildLabels{info.version, info.commit, info.date}, token_path,
                                              std::move(*notifier), env);
  runtime.status = status;
  if (!line.metrics_address) return std::unique_ptr<base::HttpServer>();
  // The handler holds its own reference to the status, so the status lives at least as long as the
  // handler, whatever happens to runtime.status.
  auto server = base::HttpServer::Listen(*line.metrics_address,
                                        [status](std::string_view path) { return status->Answer(path); });
  // Unlike the notifier, a listener that was asked for and cannot be opened stops the agent.
  if (!server.ok()) return base::Error::Prefix("--metrics-listen", server.error());
  // The port logged is the one the server reports, not the one in the flag.
  runtime.log->Info("serving metrics", {base::Str("address", line.metrics_address->host + ":" +
                                                                 std::to_string((*server)->port()))});
  return server;
}

}  // namespace

base::FlagSet::Outcome ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string* output) {
  base::FlagSet flags(args.empty() ? "tavrik-attest-agent" : args.front());
  RegisterFlags(flags, out);
  // An empty `args` has no program name to skip, and stepping past begin() would be undefined.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  base::FlagSet::Outcome outcome = flags.Parse(rest, output);
  // On help or error the owner is not copied, so out_uid and out_gid stay unset.
  if (outcome != base::FlagSet::Outcome::kParsed) return outcome;
  // "1000" sets out_uid and leaves out_gid empty; "1000:2000" sets both.
  if (out.out_owner) {
    out.cfg.out_uid = out.out_owner->uid;
    out.cfg.out_gid = out.out_owner->gid;
  }
  return outcome;
}

namespace {

int RunCommand(int argc, char** argv) {
  // The one place that picks the real system; everything below reaches it
  // through this Env.
  base::Env& env = base::Env::Default();
  // A lone version query.
  if (argc == 2) {
    // Looked at only when it is the sole argument; next to other arguments it goes to the flag
    // parser like the rest.
    std::string_view arg = argv[1];
    if (arg == "--version" || arg == "-version" || arg == "version") {
      base::WriteAll(STDOUT_FILENO, std::string(buildinfo::kVersionStamp) + "\n");
      return 0;
    }
  }
  // The readiness query, with flags of its own.
  if (argc >= 2 && std::string_view(argv[1]) == "check") {
    // Returns before the set-up below, so the query runs without this function's logger, trust
    // loading or signal context. With nothing after "check", argv + 2 equals argv + argc and the
    // list is empty.
    return RunCheck(env, argv[0], std::vector<std::string>(argv + 2, argv + argc));
  }

  // OpenSSL takes the options of its first set-up: ours, before anything
  // touches a key.
  base::EnsureOpenSslInitialized();

  // The record, the flags over their environment defaults, parsing.
  CommandLine command_line;
  std::string flag_output;
  base::FlagSet::Outcome outcome =
      ParseCommandLine(std::vector<std::string>(argv, argv + argc), command_line, &flag_output);
  // Written before the outcome is looked at, so help and error text both reach standard error.
  base::WriteAll(STDERR_FILENO, flag_output);
  if (outcome == base::FlagSet::Outcome::kHelp) return 0;
  if (outcome == base::FlagSet::Outcome::kError) return 2;
  Config& cfg = command_line.cfg;
  const std::string& pubkey_path = command_line.pubkey_path;

  // The logger, with the fixed version attribute.
  buildinfo::Info info =
      buildinfo::New("attest-agent", buildinfo::kVersionStamp, buildinfo::kCommitStamp, buildinfo::kDateStamp);
  // Runtime cannot be copied; this one instance serves the whole run and is passed by reference.
  Runtime runtime;
  runtime.log = base::Logger().With({base::Str("version", info.String())});
  // Shared through the Runtime so that later collections can reuse the parsed key instead of
  // reading the file again.
  runtime.sample_keys = std::make_shared<SampleKeyCache>();

  // Captures by reference and needs runtime.log, so it can only be used from here on. It returns
  // the exit status, which lets callers write `return fail(error)`.
  auto fail = [&](const base::Error& error) {
    runtime.log->Error("attestation failed", {base::Str("mode", cfg.mode), base::Err("err", error)});
    return 1;
  };

  // Trusted response keys.
  const char* inline_pem = std::getenv("TAVRIK_ATTEST_RESPONSE_PUBKEY");
  // getenv gives null for an unset variable, which must not become a string, hence the empty
  // literal. Trust is loaded before anything listens, so a bad key ends the run without opening a
  // port.
  if (base::Error error = LoadTrust(env, cfg, pubkey_path, inline_pem ? inline_pem : ""); !error.ok())
    return fail(error);

  // The signal context and the selected flow.
  base::Error result;
  {
    // Destruction runs in reverse order: the server goes first, then the watcher, then the
    // context. `result` is declared outside the block so that it outlives all three.
    base::Context ctx(env);
    base::SignalWatcher watcher(ctx);
    auto server = StartStatus(env, command_line, info, cfg.out, runtime);
    if (!server.ok()) return fail(server.error());
    // Null when no metrics address was given; `server` keeps the ownership and `metrics` only
    // borrows.
    if (base::HttpServer* metrics = server->get(); metrics != nullptr) {
      // The callback holds the borrowed pointer, so it must be withdrawn before `server` is
      // destroyed.
      ctx.ServeWhileWaiting(metrics->listener(),
                            [metrics](std::span<const int> wake, std::chrono::steady_clock::time_point deadline) {
                              return metrics->ServeOne(wake, deadline);
                            });
    }
    // Runs the whole flow. Its error is stored rather than returned at once, so that the two steps
    // below also happen after a failure.
    result = Dispatch(ctx, cfg, runtime);
    // Takes the listener and callback back out of the context, which outlives the server they
    // refer to.
    ctx.ServeWhileWaiting(-1, nullptr);
    // Reported only when the context was cancelled, not when a flow ends by itself, and only while
    // `ctx` still exists to be asked.
    if (runtime.status && ctx.cancelled()) runtime.status->Stopping();
  }
  if (!result.ok()) return fail(result);
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  // Every allocation the agent sizes from its input is bounded; this is the
  // last resort for the rest, so that the process ends with a clear record
  // rather than an abort.
  try {
    // All the agent's objects live inside this call, so unwinding has released them by the time a
    // handler below runs.
    return RunCommand(argc, argv);
  } catch (const std::bad_alloc&) {
    // The logger belonged to RunCommand and is gone, so a ready-made JSON line is written straight
    // to the descriptor. The newline is a separate literal because a raw string would keep the
    // backslash and the "n" as two characters.
    base::WriteAll(STDERR_FILENO, R"({"level":"ERROR","msg":"attestation failed","err":"out of memory"})" "\n");
    return 1;
  }
}

}  // namespace tavrik::agent
