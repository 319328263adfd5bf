// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/bootstrap.h"

#include "crypto/secret.h"
#include "tavrik-attest-agent/release.h"
#include "tavrik-attest-agent/sidecar.h"
#include "tavrik-attest-agent/state.h"

namespace tavrik::agent {
namespace {

std::string EnvValue(const identity::BootstrapResponse& response, const std::string& key) {
  auto found = response.environment.find(key);
  return found == response.environment.end() ? std::string() : found->second;
}

}  // namespace

base::Error RunBootstrap(const base::Context& ctx, const identity::BootstrapClient* client, const Settings& flags,
                         Runtime& runtime) {
  if (client == nullptr) return base::Error::New("--mode=bootstrap needs TAVRIK_BOOTSTRAP_URL");
  // A state directory that cannot hold the renewal state, or a token
  // directory the agent cannot write, is refused before the pod is adopted
  // and its release spent.
  TAVRIK_RETURN_IF_ERROR(CheckStateDir(ctx.env(), flags.state().dir, StateUse::kWrite));
  TAVRIK_ASSIGN_OR_RETURN(TokenDirectory token_dir, TokenDirectory::Open(ctx.env(), flags.config().out));
  TAVRIK_ASSIGN_OR_RETURN(identity::BootstrapResponse response, client->Wait(ctx));
  // The session's token of the answer is a credential the agent never uses.
  base::Wipe(response.token);
  Config completed = flags.config();
  TAVRIK_RETURN_IF_ERROR(ApplyBootstrap(completed, response));
  // The broker's part is peer input: checked as the flags were.
  TAVRIK_ASSIGN_OR_RETURN(const Settings adopted, Settings::Check(completed, Purpose::kAdopted));
  TAVRIK_ASSIGN_OR_RETURN(Released released, RunRelease(ctx, adopted, runtime, &token_dir));
  if (!released.renewable && adopted.config().stay_alive) {
    // A native sidecar is restarted whenever it exits: with nothing to
    // renew, it keeps the released token and waits for the pod's end.
    runtime.logger().Info("release is not renewable; staying alive until stopped");
    StayUntilStopped(ctx);
    return base::Error();
  }
  // The renewal loop schedules from the token just written, without
  // reading back a file that may belong to the workload by now.
  return RunSidecar(ctx, adopted, runtime, token_dir, std::move(released.times));
}

base::Error ApplyBootstrap(Config& cfg, const identity::BootstrapResponse& response) {
  if (!response.attested) {
    return base::Error::New("session " + response.namespace_name + "/" + response.session +
                            " is not attested: its token comes from bootstrap, not from attestation");
  }
  cfg.release_id = EnvValue(response, "TAVRIK_RELEASE_ID");
  cfg.nonce = EnvValue(response, "TAVRIK_NONCE");
  if (cfg.attest_url.empty()) cfg.attest_url = EnvValue(response, "TAVRIK_ATTEST_URL");
  cfg.keep_key = true;
  return base::Error();
}

}  // namespace tavrik::agent
