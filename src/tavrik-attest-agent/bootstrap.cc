/*
 * Waits for the broker's answer, copies its release parameters into the configuration, and then
 * runs the release followed by the sidecar. Each step starts only if the one before it succeeded.
 */
#include "tavrik-attest-agent/bootstrap.h"

#include "base/secret.h"
#include "tavrik-attest-agent/release.h"
#include "tavrik-attest-agent/sidecar.h"

namespace tavrik::agent {
namespace {

std::string EnvValue(const identity::BootstrapResponse& response, const std::string& key) {
  auto found = response.Env.find(key);
  return found == response.Env.end() ? std::string() : found->second;
}

}  // namespace

base::Error runBootstrap(const base::Context& ctx, const identity::BootstrapClient* client, config cfg) {
  if (client == nullptr) return base::Error::New("--mode=bootstrap needs TAVRIK_BOOTSTRAP_URL");
  TAVRIK_ASSIGN_OR_RETURN(identity::BootstrapResponse response, client->Wait(ctx));
  // The session's token of the answer is a credential the agent never uses.
  base::Wipe(response.Token);
  // `cfg` is this function's own copy, so the caller's stays unchanged while both calls below see
  // the new values.
  TAVRIK_RETURN_IF_ERROR(applyBootstrap(cfg, response));
  TAVRIK_RETURN_IF_ERROR(run(ctx, cfg));
  return runSidecar(ctx, cfg);
}

base::Error applyBootstrap(config& cfg, const identity::BootstrapResponse& response) {
  if (!response.Attested) {
    return base::Error::New("session " + response.Namespace + "/" + response.Session +
                            " is not attested: its token comes from bootstrap, not from attestation");
  }
  // A missing variable yields an empty string, which replaces any configured release ID or nonce;
  // a configured AttestURL is kept.
  cfg.ReleaseID = EnvValue(response, "TAVRIK_RELEASE_ID");
  cfg.Nonce = EnvValue(response, "TAVRIK_NONCE");
  if (cfg.AttestURL.empty()) cfg.AttestURL = EnvValue(response, "TAVRIK_ATTEST_URL");
  cfg.KeepKey = true;
  return base::Error();
}

}  // namespace tavrik::agent
