// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/release.h"

#include "attest/envelope.h"
#include <optional>
#include "attest/respsig.h"
#include "protocol/api.h"
#include "tavrik-attest-agent/client.h"
#include "tavrik-attest-agent/evidence.h"
#include "tavrik-attest-agent/release_request.h"
#include "tavrik-attest-agent/state.h"
#include "tavrik-attest-agent/status.h"
#include "tavrik-attest-agent/trust.h"

namespace tavrik::agent {
namespace {

constexpr base::Duration kReleaseTimeout = 20 * base::kSecond;

// Brings the renewal state in --state-dir in line with this release: a
// renewable release (one with a renewal id) leaves its renewal id and, with
// --keep-key-for-renewal, its key; any other release leaves neither.
base::Error UpdateRenewalState(base::Env& env, base::Logger& log, bool keep_key, const StatePaths& paths,
                               const attest::X25519PrivateKey& key, const attest::AttestResponse& answer) {
  if (answer.renewal_id.empty()) {
    if (keep_key) {
      log.Warn("--keep-key-for-renewal set but the release is not renewable (no renewUntil); key not persisted");
    }
    // The state of an earlier, renewable release must not outlive it.
    for (const std::string& path : {paths.renewal, paths.key}) {
      if (base::Error error = RemoveDurably(env, path); !error.ok()) {
        return base::Error::Prefix("remove stale renewal state", error);
      }
    }
    return base::Error();
  }
  // The previous renewal id goes first, durably: a crash from here on
  // leaves no renewal id rather than the old one beside a new key.
  if (base::Error error = RemoveDurably(env, paths.renewal); !error.ok()) {
    return base::Error::Prefix("remove stale renewal state", error);
  }
  if (keep_key) {
    auto raw = key.RawPrivate();
    if (!raw.ok()) return base::Error::Prefix("persist ephemeral key", raw.error());
    base::Error written = WriteAtomic(env, paths.key, raw->view());
    attest::Zero(*raw);
    if (!written.ok()) return base::Error::Prefix("persist ephemeral key", written);
  } else {
    log.Info(
        "renewal offered but --keep-key-for-renewal not set; the key is not persisted and the token cannot be "
        "renewed");
    // A key left by an earlier release would pair with this release's id.
    if (base::Error error = RemoveDurably(env, paths.key); !error.ok()) {
      return base::Error::Prefix("remove stale ephemeral key", error);
    }
  }
  if (base::Error error = WriteAtomic(env, paths.renewal, answer.renewal_id); !error.ok()) {
    return base::Error::Prefix("persist renewal id", error);
  }
  return base::Error();
}

base::Result<Released> Release(const base::Context& ctx, const Settings& settings, Runtime& runtime,
                               TokenDirectory* token_dir);

}  // namespace

base::Error RunInit(const base::Context& ctx, const Settings& settings, Runtime& runtime) {
  base::Result<Released> released = RunRelease(ctx, settings, runtime);
  return released.ok() ? base::Error() : released.error();
}

base::Result<Released> RunRelease(const base::Context& ctx, const Settings& settings, Runtime& runtime,
                                  TokenDirectory* token_dir) {
  AgentStatus* status = runtime.status.get();
  base::Result<Released> released = Release(ctx, settings, runtime, token_dir);
  if (status && !released.ok() && !ctx.cancelled()) status->Failed(Operation::kRelease, released.error());
  return released;
}

namespace {

// The release itself; its token's times and the renewal period's end go
// to the status.
base::Result<Released> Release(const base::Context& ctx, const Settings& settings, Runtime& runtime,
                               TokenDirectory* token_dir) {
  const Config& cfg = settings.config();
  base::Logger& log = runtime.logger();
  std::shared_ptr<base::HttpClient> client = runtime.http_client;
  if (!client) {
    TAVRIK_ASSIGN_OR_RETURN(client, NewHttpClient(ctx.env(), kReleaseTimeout, cfg.ca_file));
  }
  WarnUnauthenticated(cfg.attest_url, !cfg.response_pub.empty(), log);
  const StatePaths& paths = settings.state();
  // What the release will write must be writable before anything is
  // asked of the service: a refused write would spend the release.
  TAVRIK_RETURN_IF_ERROR(CheckStateDir(ctx.env(), paths.dir, StateUse::kWrite));
  std::optional<TokenDirectory> own_token_dir;
  if (token_dir == nullptr) {
    TAVRIK_ASSIGN_OR_RETURN(own_token_dir, TokenDirectory::Open(ctx.env(), cfg.out));
    token_dir = &*own_token_dir;
  }

  TAVRIK_ASSIGN_OR_RETURN(attest::X25519PrivateKey key, attest::X25519PrivateKey::Generate(ctx.env()));
  const std::string public_key = key.PublicBytes();

  TAVRIK_ASSIGN_OR_RETURN(attest::Evidence evidence, CollectEvidence(cfg.nonce, public_key, cfg, runtime, ctx.env()));
  log.Info("evidence collected", {base::Str("tee", evidence.tee_type),
                                  base::Int("reportBytes", static_cast<int64_t>(evidence.report.size()))});

  TAVRIK_ASSIGN_OR_RETURN(attest::AttestResponse answer,
                          PostWithRetry(ctx, *client, cfg, runtime, attest::AttestRequest{std::move(evidence)}));

  if (!cfg.response_pub.empty()) {
    attest::ResponseSigningInput input{
        .kind = "release",
        .id = cfg.release_id,
        .ephemeral_pub = public_key,
        .challenge = "",
        .sealed = answer.sealed,
        .renewal_id = answer.renewal_id,
        .renew_until = answer.renew_until,
    };
    if (base::Error error = runtime.VerifyResponse(cfg.TrustedKeys(), input, answer.signature); !error.ok()) {
      return base::Error::Prefix("attest response", error);
    }
  }

  // The token wipes itself when run returns, on every path.
  TAVRIK_ASSIGN_OR_RETURN(base::SecretBytes token,
                          attest::Open(&key, answer.sealed, attest::SealAad(cfg.release_id), ctx.env()));

  TAVRIK_RETURN_IF_ERROR(UpdateRenewalState(ctx.env(), log, cfg.keep_key, paths, key, answer));

  TAVRIK_RETURN_IF_ERROR(WriteAtomic(ctx.env(), *token_dir, token.view(), settings.token_file()));
  const bool renewable = !answer.renewal_id.empty();
  log.Info("session token released",
           {base::Str("out", cfg.out), base::Str("releaseId", cfg.release_id), base::Bool("renewable", renewable)});
  Released released{.renewable = renewable, .times = ParseTokenTimes(token.view(), ctx.clock().Now())};
  if (runtime.status)
    runtime.status->Released(released.times.ok() ? released.times->expiry : base::Time(), answer.renew_until);
  return released;
}

}  // namespace

}  // namespace tavrik::agent
