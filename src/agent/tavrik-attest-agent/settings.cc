// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/settings.h"

#include "text/text.h"

namespace tavrik::agent {
namespace {

// Turns a Config into a Settings record, or into the error of the first check that fails. A mode
// string is mapped to a Purpose, and Settings::Check uses that Purpose to pick which flags must be
// present and in range. The checks read only the Config and, when given, the process privileges.
base::Error CheckRelease(const Config& cfg) {
  if (cfg.attest_url.empty() || cfg.release_id.empty() || cfg.nonce.empty()) {
    return base::Error::New("--attest-url, --release-id and --nonce are required");
  }
  return base::Error();
}

// When a token is renewed: --renew-at and --renew-jitter.
base::Error CheckRenewalInstants(const Config& cfg) {
  // A value that is not a number is refused with the same message.
  if (!(cfg.renew_at > 0 && cfg.renew_at < 1)) {
    return base::Error::New("--renew-at must be in (0,1), got " + base::FormatFloat(cfg.renew_at));
  }
  // Staying below --renew-at keeps the earliest renewal after the token's issue: 0.8 with a jitter
  // of 0.1 gives 0.7 of the lifetime at the earliest, while a jitter of 0.8 is refused. NaN
  // differs from 0 and fails both comparisons, so it is refused too.
  if (cfg.renew_jitter != 0 && !(cfg.renew_jitter > 0 && cfg.renew_jitter < cfg.renew_at)) {
    return base::Error::New("--renew-jitter must be 0 (off) or in (0," + base::FormatFloat(cfg.renew_at) +
                            ") (below --renew-at), got " + base::FormatFloat(cfg.renew_jitter));
  }
  return base::Error();
}

base::Error CheckFor(const Config& cfg, Purpose purpose) {
  switch (purpose) {
    case Purpose::kInit:
      return CheckRelease(cfg);
    case Purpose::kSidecar:
      if (cfg.attest_url.empty() || cfg.out.empty()) return base::Error::New("--attest-url and --out are required");
      return CheckRenewalInstants(cfg);
    case Purpose::kBootstrap:
      return CheckRenewalInstants(cfg);
    case Purpose::kAdopted:
      TAVRIK_RETURN_IF_ERROR(CheckRelease(cfg));
      return CheckRenewalInstants(cfg);
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return base::Error::New("unknown settings purpose");
}

}  // namespace

// The match is exact, so "Init" is refused. No mode yields kAdopted; a caller has to name that
// purpose itself.
base::Result<Purpose> PurposeOfMode(std::string_view mode) {
  if (mode == "init") return Purpose::kInit;
  if (mode == "sidecar") return Purpose::kSidecar;
  if (mode == "bootstrap") return Purpose::kBootstrap;
  return base::Error::New("unknown --mode " + base::Quote(mode) + " (init | sidecar | bootstrap)");
}

base::Result<Settings> Settings::Check(const Config& cfg, Purpose purpose,
                                       const std::optional<base::ProcessPrivileges>& privileges) {
  // Built before the checks because CheckTokenAccess needs the derived token_file_; a failed check
  // discards the record.
  Settings settings(cfg);
  if (privileges) TAVRIK_RETURN_IF_ERROR(CheckTokenAccess(settings.token_file_, *privileges));
  TAVRIK_RETURN_IF_ERROR(CheckFor(cfg, purpose));
  return settings;
}

Settings::Settings(const Config& cfg)
    : config_(cfg), state_(StatePaths::For(cfg.state_dir)), token_file_(TokenWriteOptions(cfg)) {}

}  // namespace tavrik::agent
