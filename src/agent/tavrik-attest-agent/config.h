// SPDX-License-Identifier: Apache-2.0
// The agent's settings and the run-time objects its flows share.
//
// The entry point fills one Config from the command line and the
// environment, then checks it once for --mode (Settings, settings.h); the
// flows run on the checked Settings and never change the record. Bootstrap
// mode, which learns its release late, derives a new record from the
// broker's answer and checks that in turn.
//
// The Runtime owns what the flows share beside the settings: the logger,
// an injected HTTP client, the sample key cache, the status and which
// trusted key verified the last answer. The system itself (files, clocks,
// randomness) is the Env that the flow's Context carries.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "attest/respsig.h"
#include "errors/result.h"
#include "http/http.h"
#include "log/log.h"
#include "time/time.h"

namespace tavrik::agent {

// The defaults of --state-dir and --out (and of `check --out`).
inline constexpr char kDefaultStateDir[] = "/var/run/tavrik-attest";
inline constexpr char kDefaultTokenPath[] = "/var/run/tavrik/token";

class SampleKeyCache;
class AgentStatus;

struct Config {
  std::string mode;
  std::string state_dir;  // empty: kDefaultStateDir
  bool keep_key = false;
  double renew_at = 0;
  // Jitter of the renewal instant, as a fraction of the lifetime below
  // renew_at, and full jitter of the back-off waits; 0: off.
  double renew_jitter = 0;
  std::string attest_url;
  std::string release_id;
  std::string nonce;
  std::string out;
  // The token file's permission bits (0400, 0440 or 0444) and, when set, its
  // owner and group. State files are always the agent's own, mode 0400.
  mode_t out_mode = 0400;
  std::optional<uid_t> out_uid;
  std::optional<gid_t> out_gid;
  std::string tee;
  std::string sample_key;
  std::string sample_measurement;
  bool sample_debug = false;
  std::string tsm_root;
  base::Duration max_wait{0};
  std::string response_pub;                  // 32 raw bytes, or empty
  std::vector<std::string> response_pub_alt;  // further 32-byte keys, in order
  std::string ca_file;
  // Sidecar and bootstrap modes: once the renewal period has ended, wait
  // for cancellation before returning (a native sidecar is restarted
  // whenever it exits).
  bool stay_alive = false;

  // The trusted response keys in the order they are tried: response_pub,
  // then response_pub_alt. Views into this record.
  std::vector<std::string_view> TrustedKeys() const;
};

class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Where records go; absent: the process-wide default logger.
  std::shared_ptr<base::Logger> log;
  // The attest service client; absent: each flow makes its own, with its
  // time-out and --ca-file.
  std::shared_ptr<base::HttpClient> http_client;
  // The sample signing key, kept between collections. Without it each
  // collection reads the key file.
  std::shared_ptr<SampleKeyCache> sample_keys;
  // Where the flows report their progress for --metrics-listen and the
  // service manager; absent when neither is in use.
  std::shared_ptr<AgentStatus> status;

  // Log, or the process-wide default logger when Log is absent.
  base::Logger& logger() const;

  // Checks an answer's signature under `keys` (Config::TrustedKeys); no
  // error as soon as one verifies, else attest::ErrResponseSignature(). The
  // key that verified last is tried first (a flow's renewals are all signed
  // by the same key). Thread-safety: one caller at a time.
  base::Error VerifyResponse(std::span<const std::string_view> keys, const attest::ResponseSigningInput& input,
                             std::string_view signature);

 private:
  // Index in `keys` of the key that verified the last answer.
  size_t last_verified_key_ = 0;
};

// The values of --out-mode: "0400", "0440" or "0444". Anything else is
// refused with "want 0400, 0440 or 0444".
base::Result<mode_t> ParseOutMode(std::string_view text);

// The value of --out-owner: decimal "UID" or "UID:GID" (no group change
// without ":GID"). Ids must fit uid_t/gid_t and not be -1.
struct OutOwner {
  uid_t uid = 0;
  std::optional<gid_t> gid;
};
base::Result<OutOwner> ParseOutOwner(std::string_view text);
// The same, with the empty text (the flag's default) for no owner.
base::Result<std::optional<OutOwner>> ParseOptionalOutOwner(std::string_view text);

// The value of the environment variable `name` when it is set and not
// empty, else `fallback`.
std::string EnvOr(const char* name, std::string_view fallback);

}  // namespace tavrik::agent
