// SPDX-License-Identifier: Apache-2.0
// The settings a flow runs on: a Config checked once for what the run does,
// with the records derived from it (the state paths, the token file's
// options) computed once.
//
// The entry point checks the record right before it starts the flow of
// --mode; the flows take the checked Settings and check none of it again.
// Bootstrap mode learns its release (id, nonce and perhaps the attest URL)
// from the identity broker: its own flags are checked at start, and the
// settings the broker's answer completes when that answer arrives.
#pragma once

#include <optional>
#include <string_view>

#include "errors/result.h"
#include "system/privileges.h"
#include "tavrik-attest-agent/config.h"
#include "tavrik-attest-agent/state.h"

namespace tavrik::agent {

// What a record is checked for. Checks and their errors, in this order:
//   kInit       "--attest-url, --release-id and --nonce are required"
//   kSidecar    "--attest-url and --out are required", then the renewal
//               instants ("--renew-at must be in (0,1), got <f>",
//               "--renew-jitter must be 0 (off) or in (0,<renew-at>) (below
//               --renew-at), got <f>")
//   kBootstrap  the renewal instants (the broker gives the rest)
//   kAdopted    bootstrap once the broker's answer is in: kInit's check,
//               then the renewal instants
enum class Purpose { kInit, kSidecar, kBootstrap, kAdopted };

// The purpose of a --mode value at start: "init", "sidecar" or
// "bootstrap". error: "unknown --mode "<mode>" (init | sidecar |
// bootstrap)".
base::Result<Purpose> PurposeOfMode(std::string_view mode);

// A checked, immutable record. Copyable.
class Settings {
 public:
  // `cfg`, checked for `purpose` (see Purpose); nothing is read from the
  // system. With `privileges` (the agent's own), the token file's owner and
  // mode are checked first (CheckTokenAccess).
  static base::Result<Settings> Check(const Config& cfg, Purpose purpose,
                                      const std::optional<base::ProcessPrivileges>& privileges = std::nullopt);

  const Config& config() const { return config_; }
  // The paths of --state-dir.
  const StatePaths& state() const { return state_; }
  // The token file's options from --out-mode and --out-owner.
  const WriteOptions& token_file() const { return token_file_; }

 private:
  explicit Settings(const Config& cfg);

  Config config_;
  StatePaths state_;
  WriteOptions token_file_;
};

}  // namespace tavrik::agent
