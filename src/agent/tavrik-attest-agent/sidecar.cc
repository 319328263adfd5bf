// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/sidecar.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "attest/envelope.h"
#include "env/fs.h"
#include "tavrik-attest-agent/client.h"
#include "tavrik-attest-agent/renew.h"
#include "tavrik-attest-agent/state.h"
#include "tavrik-attest-agent/status.h"
#include "tavrik-attest-agent/token.h"
#include "tavrik-attest-agent/trust.h"
#include "text/text.h"
#include "time/backoff.h"

namespace tavrik::agent {
namespace {

constexpr base::Duration kRenewalTimeout = 30 * base::kSecond;
// The back-off of failed renewals: doubled from 1 s up to 120 s.
constexpr base::Duration kMinBackoff = base::kSecond;
constexpr base::Duration kMaxBackoff = 120 * base::kSecond;
// One wait of the stay-alive loop; any length works, cancellation ends it.
constexpr base::Duration kStayAliveWait = 24 * base::kHour;
// The renewal id file is a short text.
constexpr size_t kMaxRenewalIdFile = 4096;

// The file's modification time, or the zero instant when it has no status.
base::Time ModificationTime(base::Env& env, const std::string& path) {
  base::Result<struct stat> info = env.Stat(path);
  if (!info.ok()) return base::Time();
  return base::Time::FromUnix(info->st_mtim.tv_sec, info->st_mtim.tv_nsec);
}

// What a release left for its renewals in --state-dir.
struct RenewalState {
  std::string renewal_id;
  attest::X25519PrivateKey key;
};

// What a sidecar run derives once from its settings and the runtime.
struct Loop {
  const Config* cfg;
  Runtime* runtime;
  base::Logger* log;
  AgentStatus* status;  // may be null
  std::shared_ptr<base::HttpClient> client;
  WriteOptions token;
  TokenDirectory* token_dir;  // set once the renewal state is loaded
};

// Derives the run's defaults and its client.
base::Result<Loop> Prepare(base::Env& env, const Settings& settings, Runtime& runtime) {
  const Config& cfg = settings.config();
  Loop loop{.cfg = &cfg,
            .runtime = &runtime,
            .log = &runtime.logger(),
            .status = runtime.status.get(),
            .client = runtime.http_client,
            .token = settings.token_file(),
            .token_dir = nullptr};
  if (!loop.client) {
    TAVRIK_ASSIGN_OR_RETURN(loop.client, NewHttpClient(env, kRenewalTimeout, cfg.ca_file));
  }
  WarnUnauthenticated(cfg.attest_url, !cfg.response_pub.empty(), *loop.log);
  return loop;
}

// Reads the renewal id and the kept key after checking the state
// directory, then opens the token's directory into `token_dir` (unless the
// caller has); the key file's bytes are wiped.
base::Result<RenewalState> LoadRenewalState(base::Env& env, const StatePaths& paths, const std::string& out,
                                            std::optional<TokenDirectory>& token_dir) {
  TAVRIK_RETURN_IF_ERROR(CheckStateDir(env, paths.dir));
  auto renewal_file =
      env.ReadFile(paths.renewal, {.limit = kMaxRenewalIdFile, .links = base::Links::kRefuse, .regular_only = true});
  if (!renewal_file.ok()) {
    return base::Error::Wrap("renewal id: " + renewal_file.error().message() +
                                 " (wrong --state-dir, or the release was not registered with renewUntil?)",
                             renewal_file.error());
  }
  std::string renewal_id(base::TrimSpace(*renewal_file));

  auto key_file = env.ReadSecretFile(
      paths.key, {.limit = attest::kX25519KeySize, .links = base::Links::kRefuse, .regular_only = true});
  if (!key_file.ok()) {
    // The hint is for the key that a release without the flag never wrote,
    // not for a key file that is there but unusable.
    const base::SystemError* system = key_file.error().As<base::SystemError>();
    if (system == nullptr || system->code() != ENOENT) return base::Error::Prefix("ephemeral key", key_file.error());
    return base::Error::Wrap(
        "ephemeral key: " + key_file.error().message() + " (init container needs --keep-key-for-renewal)",
        key_file.error());
  }
  auto key = attest::X25519PrivateKey::FromRaw(key_file->view());
  attest::Zero(*key_file);
  if (!key.ok()) return base::Error::Prefix("ephemeral key", key.error());
  // After the state, so that a sidecar without state creates no directory;
  // before any request, so that a token it could not write costs none.
  if (!token_dir) {
    TAVRIK_ASSIGN_OR_RETURN(token_dir, TokenDirectory::Open(env, out));
  }
  return RenewalState{.renewal_id = std::move(renewal_id), .key = std::move(*key)};
}

// The times of the token in --out, read from the file (the first cycle of
// a sidecar started on its own). The token's bytes are wiped.
base::Result<TokenTimes> ReadTokenTimes(base::Env& env, const std::string& out) {
  auto token = env.ReadSecretFile(out, {.limit = kMaxTokenBytes, .links = base::Links::kRefuse, .regular_only = true});
  if (!token.ok()) return base::Error::Prefix("read token", token.error());
  base::Time fallback = ModificationTime(env, out);
  auto times = ParseTokenTimes(token->view(), fallback);
  attest::Zero(*token);
  return times;
}

// When the current token is due for renewal and when it lapses, both by
// the local clock.
struct Schedule {
  base::Time renew_at;
  base::Time lapses_at;
};

// When the token is due for renewal (--renew-at of its lifetime, moved
// earlier at random by up to --renew-jitter of it); logs the schedule, and
// once per run a clock that disagrees with the token's issue time. A
// failing random source leaves the --renew-at instant.
Schedule ScheduleRenewal(const base::Context& ctx, const Loop& loop, const std::string& renewal_id,
                         const TokenTimes& times, bool& skew_reported) {
  const LocalTokenTimes local = ToLocal(times);
  if (local.skew != base::Duration::zero() && !skew_reported) {
    skew_reported = true;
    loop.log->Warn("local clock disagrees with the token's issue time; renewing by the token's lifetime",
                   {base::Dur("skew", local.skew), base::InstantUtc("iat", times.issue),
                    base::InstantUtc("arrived", times.arrived)});
  }
  base::Time renew_at = loop.cfg->renew_jitter > 0
                            ? JitteredRenewTime(local.issue, local.expiry, loop.cfg->renew_at, loop.cfg->renew_jitter,
                                                base::UniformDraw(ctx.env()).value_or(0))
                            : RenewTime(local.issue, local.expiry, loop.cfg->renew_at);
  loop.log->Info("token renewal scheduled", {base::Str("renewalId", renewal_id), base::InstantUtc("exp", times.expiry),
                                             base::InstantUtc("renewAt", renew_at)});
  if (loop.status != nullptr) loop.status->Scheduled(times.expiry, renew_at, local.expiry);
  return Schedule{.renew_at = renew_at, .lapses_at = local.expiry};
}

base::Error ShuttingDown(base::Logger& log) {
  log.Info("shutting down renewal sidecar");
  return base::Error();
}

// One renewal and its replacement of --out; on success `renewed` holds the
// new token's times, which schedule the next cycle without reading the file
// back. A token whose times cannot be read is a failed attempt and is not
// written: it could not be scheduled, and the current one still can. The
// token's bytes are wiped.
base::Error RenewAndWrite(const base::Context& ctx, const Loop& loop, const RenewalState& state,
                          std::optional<base::Result<TokenTimes>>& renewed) {
  if (loop.status != nullptr) loop.status->Renewing();
  base::Time renew_until;
  auto token = RenewOnce(ctx, *loop.client, *loop.cfg, *loop.runtime, state.renewal_id, state.key, &renew_until);
  if (!token.ok()) return token.error();
  base::Result<TokenTimes> times = ParseTokenTimes(token->view(), ctx.clock().Now());
  if (!times.ok()) {
    attest::Zero(*token);
    return base::Error::Prefix("renewed token", times.error());
  }
  base::Error written = WriteAtomic(ctx.env(), *loop.token_dir, token->view(), loop.token);
  attest::Zero(*token);
  if (!written.ok()) return written;
  loop.log->Info("session token renewed",
                 {base::Str("renewalId", state.renewal_id), base::InstantUtc("exp", times->expiry)});
  if (loop.status != nullptr) loop.status->Renewed(times->expiry, renew_until);
  renewed = std::move(times);
  return base::Error();
}

// Renews until it succeeds, waiting between attempts by the back-off (or
// the service's longer Retry-After, honoured only up to `lapses_at`, when
// the current token lapses: past that the back-off alone holds, so that no
// service delay leaves the workload without a token for long). Returns
// nothing once the token is renewed, otherwise how the sidecar ends: on
// cancellation, at the end of the renewal period (after waiting for
// cancellation with --stay-alive) and on a terminal failure.
std::optional<base::Error> RenewWithBackoff(const base::Context& ctx, const Loop& loop, const RenewalState& state,
                                            base::Time lapses_at, std::optional<base::Result<TokenTimes>>& renewed) {
  base::Backoff backoff(kMinBackoff, kMaxBackoff);
  for (;;) {
    base::Error failure = RenewAndWrite(ctx, loop, state, renewed);
    if (failure.ok()) return std::nullopt;
    if (ctx.cancelled()) return ShuttingDown(*loop.log);
    if (failure.Is(ErrRenewalEnded())) {
      loop.log->Info("renewal period ended; sidecar done", {base::Str("renewalId", state.renewal_id)});
      if (loop.status != nullptr) loop.status->RenewalPeriodEnded();
      if (loop.cfg->stay_alive) StayUntilStopped(ctx);
      return base::Error();
    }
    if (failure.As<TerminalError>() != nullptr) {
      if (loop.status != nullptr) loop.status->Failed(Operation::kRenewal, failure);
      return failure;
    }
    base::Duration delay = backoff.Next();
    // Full jitter spreads the retries of agents that failed together; the
    // service's own delay below stays a floor.
    if (loop.cfg->renew_jitter > 0) delay = base::FullJitter(delay, base::UniformDraw(ctx.env()).value_or(1));
    if (const RetryAfterError* retry = failure.As<RetryAfterError>(); retry != nullptr && retry->after() > delay) {
      delay = std::max(delay, std::min(retry->after(), lapses_at.Sub(ctx.clock().Now())));
    }
    loop.log->Warn("token renewal failed; keeping the current token and retrying",
                   {base::Err("err", failure), base::Dur("backoff", delay)});
    if (loop.status != nullptr) loop.status->Retrying(Operation::kRenewal, failure, delay);
    if (!SleepCtx(ctx, delay)) return ShuttingDown(*loop.log);
  }
}

// The loop; `current` holds the times of a token the caller has just
// written (through `token_dir`), or nothing when the first cycle reads the
// token file.
base::Error RunLoop(const base::Context& ctx, const Settings& settings, Runtime& runtime,
                    std::optional<TokenDirectory> token_dir, std::optional<base::Result<TokenTimes>> current) {
  const Config& cfg = settings.config();
  TAVRIK_ASSIGN_OR_RETURN(Loop loop, Prepare(ctx.env(), settings, runtime));
  TAVRIK_ASSIGN_OR_RETURN(const RenewalState state,
                          LoadRenewalState(ctx.env(), settings.state(), cfg.out, token_dir));
  loop.token_dir = &*token_dir;

  bool just_renewed = false;
  bool skew_reported = false;
  for (;;) {
    base::Result<TokenTimes> times = current ? std::move(*current) : ReadTokenTimes(ctx.env(), cfg.out);
    current.reset();
    if (!times.ok()) return times.error();
    const Schedule schedule = ScheduleRenewal(ctx, loop, state.renewal_id, *times, skew_reported);
    base::Duration wait = schedule.renew_at.Sub(ctx.clock().Now());
    // A token that is already due right after its renewal is not renewed in
    // a tight loop: the service's clock or lifetimes are off.
    if (just_renewed && wait <= base::Duration::zero()) wait = kMinBackoff;
    if (!SleepCtx(ctx, wait)) return ShuttingDown(*loop.log);
    if (std::optional<base::Error> end = RenewWithBackoff(ctx, loop, state, schedule.lapses_at, current)) return *end;
    just_renewed = true;
  }
}

}  // namespace

base::Error RunSidecar(const base::Context& ctx, const Settings& settings, Runtime& runtime) {
  return RunLoop(ctx, settings, runtime, std::nullopt, std::nullopt);
}

base::Error RunSidecar(const base::Context& ctx, const Settings& settings, Runtime& runtime,
                       TokenDirectory& token_dir, base::Result<TokenTimes> written) {
  return RunLoop(ctx, settings, runtime, std::move(token_dir), std::move(written));
}

void StayUntilStopped(const base::Context& ctx) {
  while (SleepCtx(ctx, kStayAliveWait)) {
  }
}

}  // namespace tavrik::agent
