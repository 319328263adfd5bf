// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/settings.h"

#include "text/text.h"

namespace tavrik::agent {
namespace {

base::Error CheckRelease(const Config& cfg) {
  if (cfg.AttestURL.empty() || cfg.ReleaseID.empty() || cfg.Nonce.empty()) {
    return base::Error::New("--attest-url, --release-id and --nonce are required");
  }
  return base::Error();
}

// When a token is renewed: --renew-at and --renew-jitter.
base::Error CheckRenewalInstants(const Config& cfg) {
  // A value that is not a number is refused with the same message.
  if (!(cfg.RenewAt > 0 && cfg.RenewAt < 1)) {
    return base::Error::New("--renew-at must be in (0,1), got " + base::FormatFloat(cfg.RenewAt));
  }
  if (cfg.RenewJitter != 0 && !(cfg.RenewJitter > 0 && cfg.RenewJitter < cfg.RenewAt)) {
    return base::Error::New("--renew-jitter must be 0 (off) or in (0," + base::FormatFloat(cfg.RenewAt) +
                            ") (below --renew-at), got " + base::FormatFloat(cfg.RenewJitter));
  }
  return base::Error();
}

base::Error CheckFor(const Config& cfg, Purpose purpose) {
  switch (purpose) {
    case Purpose::kInit:
      return CheckRelease(cfg);
    case Purpose::kSidecar:
      if (cfg.AttestURL.empty() || cfg.Out.empty()) return base::Error::New("--attest-url and --out are required");
      return CheckRenewalInstants(cfg);
    case Purpose::kBootstrap:
      return CheckRenewalInstants(cfg);
    case Purpose::kAdopted:
      TAVRIK_RETURN_IF_ERROR(CheckRelease(cfg));
      return CheckRenewalInstants(cfg);
  }
  return base::Error::New("unknown settings purpose");
}

}  // namespace

base::Result<Purpose> PurposeOfMode(std::string_view mode) {
  if (mode == "init") return Purpose::kInit;
  if (mode == "sidecar") return Purpose::kSidecar;
  if (mode == "bootstrap") return Purpose::kBootstrap;
  return base::Error::New("unknown --mode " + base::Quote(mode) + " (init | sidecar | bootstrap)");
}

base::Result<Settings> Settings::Check(const Config& cfg, Purpose purpose,
                                       const std::optional<base::ProcessPrivileges>& privileges) {
  Settings settings(cfg);
  if (privileges) TAVRIK_RETURN_IF_ERROR(CheckTokenAccess(settings.token_file_, *privileges));
  TAVRIK_RETURN_IF_ERROR(CheckFor(cfg, purpose));
  return settings;
}

Settings::Settings(const Config& cfg)
    : config_(cfg), state_(StatePaths::For(cfg.StateDir)), token_file_(TokenWriteOptions(cfg)) {}

}  // namespace tavrik::agent
