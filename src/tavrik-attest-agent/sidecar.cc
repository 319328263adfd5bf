/*
 * Renews a token file in a loop until the context is cancelled, the renewal period ends or an
 * error is final. Settings are checked and completed first, then the renewal id and the private
 * key are loaded once and kept for the whole run. Each outer round takes its schedule from the
 * token file on disk, including the one the previous round wrote, and sleeps until renewal is due.
 * The inner loop repeats exchange and write until both succeed, with a back-off that the outer
 * loop resets.
 */
#include "tavrik-attest-agent/sidecar.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "attest/seal.h"
#include "base/backoff.h"
#include "base/fs.h"
#include "base/text.h"
#include "tavrik-attest-agent/client.h"
#include "tavrik-attest-agent/renew.h"
#include "tavrik-attest-agent/state.h"
#include "tavrik-attest-agent/token.h"
#include "tavrik-attest-agent/trust.h"

namespace tavrik::agent {
namespace {

constexpr base::Duration kRenewalTimeout = 30 * base::kSecond;
constexpr base::Duration kDefaultMinBackoff = base::kSecond;
constexpr base::Duration kDefaultMaxBackoff = 120 * base::kSecond;
// One wait of the stay-alive loop; any length works, cancellation ends it.
constexpr base::Duration kStayAliveWait = 24 * base::kHour;
// Limits of the files the sidecar reads: a renewal id is a short text, and
// a token cannot be longer than the service's answer that carried it.
constexpr size_t kMaxRenewalIdFile = 4096;
constexpr size_t kMaxTokenFile = base::kMaxResponseBody;

// The file's modification time, or the zero instant when it has no status.
base::Time ModificationTime(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return base::Time();
  return base::Time::FromUnix(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

}  // namespace

base::Error runSidecar(const base::Context& ctx, config cfg) {
  if (cfg.AttestURL.empty() || cfg.Out.empty()) return base::Error::New("--attest-url and --out are required");
  // A value that is not a number is refused with the same message.
  if (!(cfg.RenewAt > 0 && cfg.RenewAt < 1)) {
    return base::Error::New("--renew-at must be in (0,1), got " + base::FormatFloat(cfg.RenewAt));
  }
  if (!cfg.Log) cfg.Log = base::DefaultLogger();
  // renewOnce needs a client, so one is made when the configuration has none; a client already set
  // is used without kRenewalTimeout.
  if (!cfg.HTTPClient) {
    TAVRIK_ASSIGN_OR_RETURN(cfg.HTTPClient, newHTTPClient(kRenewalTimeout, cfg));
  }
  warnUnauthenticated(cfg);
  if (cfg.MinBackoff <= base::Duration::zero()) cfg.MinBackoff = kDefaultMinBackoff;
  if (cfg.MaxBackoff <= base::Duration::zero()) cfg.MaxBackoff = kDefaultMaxBackoff;

  TAVRIK_RETURN_IF_ERROR(checkStateDir(stateDir(cfg)));
  auto renewal_file = base::ReadFileUpTo(renewalPath(cfg), kMaxRenewalIdFile, base::Links::kRefuse);
  if (!renewal_file.ok()) {
    return base::Error::Wrap("renewal id: " + renewal_file.error().message() +
                                 " (wrong --state-dir, or the release was not registered with renewUntil?)",
                             renewal_file.error());
  }
  const std::string renewal_id(base::TrimSpace(*renewal_file));

  auto key_file = base::ReadSecretFileUpTo(keyPath(cfg), attest::kX25519KeySize, base::Links::kRefuse);
  if (!key_file.ok()) {
    return base::Error::Wrap(
        "ephemeral key: " + key_file.error().message() + " (init container needs --keep-key-for-renewal)",
        key_file.error());
  }
  auto key = attest::X25519PrivateKey::FromRaw(key_file->view());
  // The raw bytes are wiped before the parse result is looked at, so a rejected key does not stay
  // in this buffer either.
  attest::Zero(*key_file);
  if (!key.ok()) return base::Error::Prefix("ephemeral key", key.error());

  base::Logger& log = *cfg.Log;
  base::Clock& clock = ctx.clock();
  // An empty Error means success: a cancelled sidecar ends without a failure.
  auto shutting_down = [&] {
    log.Info("shutting down renewal sidecar");
    return base::Error();
  };

  base::Backoff backoff(cfg.MinBackoff, cfg.MaxBackoff);
  bool just_renewed = false;
  for (;;) {
    backoff.Reset();

    base::Time renew_at;
    {
      // Reading the file again each round makes a start and a completed renewal take the same
      // path. An unusable token ends the sidecar here, before any exchange.
      auto token = base::ReadSecretFileUpTo(cfg.Out, kMaxTokenFile, base::Links::kRefuse);
      if (!token.ok()) return base::Error::Prefix("read token", token.error());
      base::Time fallback = ModificationTime(cfg.Out);
      auto times = tokenTimes(token->view(), fallback);
      attest::Zero(*token);
      if (!times.ok()) return times.error();
      renew_at = renewTime(times->issue, times->expiry, cfg.RenewAt);
      log.Info("token renewal scheduled", {base::Str("renewalId", renewal_id), base::InstantUTC("exp", times->expiry),
                                           base::InstantUTC("renewAt", renew_at)});
    }

    base::Duration wait = renew_at.Sub(clock.Now());
    // A token that is already due right after its renewal is not renewed in
    // a tight loop: the service's clock or lifetimes are off.
    if (just_renewed && wait <= base::Duration::zero()) wait = cfg.MinBackoff;
    if (!sleepCtx(ctx, wait)) return shutting_down();

    for (;;) {
      auto renewed = renewOnce(ctx, cfg, renewal_id, *key);
      base::Error failure;
      if (renewed.ok()) {
        base::SecretBytes token = std::move(*renewed);
        base::Error written = writeAtomic(cfg.Out, token.view(), tokenWriteOptions(cfg));
        // These times serve only the log line: if they cannot be read, the write still counts and
        // the next round's read of the file decides.
        auto times = tokenTimes(token.view(), clock.Now());
        attest::Zero(token);
        if (written.ok()) {
          base::Time expiry = times.ok() ? times->expiry : base::Time();
          log.Info("session token renewed", {base::Str("renewalId", renewal_id), base::InstantUTC("exp", expiry)});
          break;
        }
        // The new token is wiped by now, so a retry after a failed write needs a whole new
        // exchange.
        failure = written;
      } else {
        failure = renewed.error();
      }

      // Cancellation is tested first: a renewal it interrupted would otherwise be handled as a
      // failure.
      if (ctx.cancelled()) return shutting_down();
      // Tested before errTerminal, so the end of the period is a success even if the error carries
      // that class too.
      if (failure.Is(errRenewalEnded())) {
        log.Info("renewal period ended; sidecar done", {base::Str("renewalId", renewal_id)});
        if (cfg.StayAlive) {
          while (sleepCtx(ctx, kStayAliveWait)) {
          }
        }
        return base::Error();
      }
      if (failure.As<errTerminal>() != nullptr) return failure;
      base::Duration delay = backoff.Next();
      // The longer delay wins: with a back-off of 4 s, a service delay of 30 s gives 30 s and one
      // of 2 s gives 4 s. MaxBackoff does not cap the service's delay.
      if (const errRetryAfter* retry = failure.As<errRetryAfter>(); retry != nullptr && retry->after() > delay) {
        delay = retry->after();
      }
      log.Warn("token renewal failed; keeping the current token and retrying",
               {base::Err("err", failure), base::Dur("backoff", delay)});
      if (!sleepCtx(ctx, delay)) return shutting_down();
    }
    // Reached only once the new token is written; from here on MinBackoff is the wait for a token
    // that is already due.
    just_renewed = true;
  }
}

}  // namespace tavrik::agent
