// SPDX-License-Identifier: Apache-2.0
// Wire records exchanged with the attest service, and the associated data
// that binds a sealed token to its release or renewal.
//
// Writing (ToJson, then base::DumpJson): compact, keys in the order of the
// fields below, byte strings as standard base64 with padding, "certChain"
// left out when the chain is empty. Reading (Read*/…FromJson): keys match
// without regard to letter case, unknown keys are ignored, an absent key or
// null leaves the field empty, byte strings must be strict padded base64.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tavrik::attest {

// The agent's ephemeral key and the nonce it bound into the report data.
struct RuntimeData {
  std::string EphemeralPubKey;  // "ephemeralPubKey": raw 32-byte X25519 public key
  std::string Nonce;            // "nonce": the nonce text, byte for byte
};

// Evidence that the agent runs in a trusted execution environment.
struct Evidence {
  std::string TEEType;     // "teeType": "snp", "tdx" or "sample"
  std::string Report;      // "report": configfs-tsm outblob, or signedSample JSON bytes
  std::string ReportData;  // "reportData": the 64 bytes bound into the report
  ::tavrik::attest::RuntimeData RuntimeData;  // "runtimeData"
  std::vector<std::string> CertChain;         // "certChain": left out when empty
};

// Body of a release request: {"evidence": ...}.
struct AttestRequest {
  ::tavrik::attest::Evidence Evidence;
};

// Body of a renewal request: {"evidence": ...}.
struct RenewRequest {
  ::tavrik::attest::Evidence Evidence;
};

// A session token sealed to the agent's X25519 key.
struct Envelope {
  std::string EphemeralPub;  // "ephemeralPub": the sender's one-time X25519 public key
  std::string Nonce;         // "nonce": the 12-byte AES-GCM nonce
  std::string Ciphertext;    // "ciphertext": encrypted token followed by the 16-byte tag

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

base::Json ToJson(const RuntimeData& value);
base::Json ToJson(const Evidence& value);
base::Json ToJson(const AttestRequest& value);
base::Json ToJson(const RenewRequest& value);
base::Json ToJson(const Envelope& value);

// Readers over an object already opened with base::JsonReader.
[[nodiscard]] base::Result<RuntimeData> ReadRuntimeData(const base::JsonReader& object);
[[nodiscard]] base::Result<Evidence> ReadEvidence(const base::JsonReader& object);
[[nodiscard]] base::Result<Envelope> ReadEnvelope(const base::JsonReader& object);

// Readers over a parsed JSON value (an object or null).
[[nodiscard]] base::Result<Evidence> EvidenceFromJson(const base::Json& value);
[[nodiscard]] base::Result<AttestRequest> AttestRequestFromJson(const base::Json& value);
[[nodiscard]] base::Result<RenewRequest> RenewRequestFromJson(const base::Json& value);
[[nodiscard]] base::Result<Envelope> EnvelopeFromJson(const base::Json& value);

// Associated data of a release's envelope: "tavrik-release:" + release id.
std::string SealAAD(std::string_view release_id);
// Associated data of a renewal's envelope:
// "tavrik-renewal:" + renewal id + ":" + challenge nonce. Nothing is escaped.
std::string RenewalAAD(std::string_view renewal_id, std::string_view challenge_nonce);

}  // namespace tavrik::attest
