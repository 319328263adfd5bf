// SPDX-License-Identifier: Apache-2.0
// Evidence collection: binds a nonce and the agent's public key into the
// report data and obtains a hardware report (configfs-tsm) or, for
// development, a signed sample report.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "attest/sample.h"
#include "crypto/ossl.h"
#include "env/env.h"
#include "env/fs.h"
#include "errors/result.h"
#include "protocol/api.h"
#include "tavrik-attest-agent/config.h"

namespace tavrik::agent {

// The sample signing key of a process: read and parsed on first use, then
// kept (as an OpenSSL key, the file's bytes wiped) and used again while the
// file at the path keeps its stamp; another path, or a file replaced,
// resized or written, is read again. A key that fails to read or parse is
// not kept. Thread-safety: any thread; one signature at a time.
class SampleKeyCache {
 public:
  // Signs `report` with the key of the PEM file at `path`. Errors: those of
  // reading and parsing the file, as CollectEvidence reports them.
  // Each secret buffer of a read (the file's bytes, the raw key) is wiped
  // through env.WipeSecret.
  base::Result<std::string> Sign(const std::string& path, const attest::SampleReport& report, base::Env& env);

 private:
  std::mutex mutex_;
  std::string path_;
  std::optional<base::FileStamp> stamp_;
  base::PkeyPtr key_;
};

// Collects fresh evidence for `nonce` and `public_key` (32 raw X25519
// bytes) as --tee selects. Never falls back to sample evidence on its own.
// Sample evidence is signed with the key kept in runtime.sample_keys, or,
// when there is none, with the key file read for this collection alone.
// The configfs-tsm reports reach the system through `env`, which also
// wipes each secret buffer of a sample collection that reads the key file
// ("key file", "private key"; base::Env::WipeSecret).
base::Result<attest::Evidence> CollectEvidence(std::string_view nonce, std::string_view public_key, const Config& cfg,
                                               const Runtime& runtime, base::Env& env);

}  // namespace tavrik::agent
