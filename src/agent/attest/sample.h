// SPDX-License-Identifier: Apache-2.0
// Development sample reports: non-hardware evidence for machines without
// SEV-SNP or TDX. A SampleReport claims a measurement and carries the report
// data; it is signed with an Ed25519 development key and sent as the
// signedSample document. It offers no confidentiality guarantee.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/ossl.h"
#include "crypto/secret.h"
#include "errors/result.h"
#include "json/json.h"
#include "time/clock.h"

namespace tavrik::attest {

// The format label filled in when a report has none.
inline constexpr std::string_view kSampleVersion = "tavrik-sample-v1";

// The claims. JSON keys in this order, none ever left out.
struct SampleReport {
  std::string version;      // "version"
  std::string measurement;  // "measurement": as the caller gives it
  bool debug = false;       // "debug"
  uint64_t svn = 0;         // "svn"
  std::string report_data;   // "reportData": base64
  int64_t issued_at = 0;     // "issuedAt": seconds since the Unix epoch
};

// The document sent as the sample evidence's report bytes.
struct SignedSample {
  std::string payload;    // "payload": the exact JSON bytes of the SampleReport
  std::string signature;  // "signature": Ed25519 over those bytes
};

base::Json ToJson(const SampleReport& report);
base::Json ToJson(const SignedSample& sample);
[[nodiscard]] base::Result<SampleReport> SampleReportFromJson(const base::Json& value);
[[nodiscard]] base::Result<SignedSample> SignedSampleFromJson(const base::Json& value);

// The signedSample encoder: the compact JSON bytes of {"payload", "signature"}.
std::string EncodeSignedSample(const SignedSample& sample);

// Signs a copy of `report` with the 64-byte Ed25519 private key (seed then
// public key) and returns the signedSample bytes. On the copy, an empty
// Version becomes kSampleVersion and an IssuedAt of 0 becomes clock.Now() in
// whole seconds. Neither the report nor the key is modified; the caller
// wipes the key. error: "attest: bad ed25519 private key" when the key is
// not 64 bytes.
[[nodiscard]] base::Result<std::string> SignSampleReport(std::string_view private_key, SampleReport report,
                                                         base::Clock& clock = base::SystemClock());
// The same with `key`, an Ed25519 private key parsed once for many reports.
[[nodiscard]] base::Result<std::string> SignSampleReport(EVP_PKEY* key, SampleReport report,
                                                         base::Clock& clock = base::SystemClock());

// The 64-byte Ed25519 private key (seed then public key) of the first PEM
// block of `pem`, whose body must be PKCS#8. The label is not examined and
// the input is not modified. Errors:
//   no block                 "attest: no PEM block"
//   not PKCS#8               the parser's error (text not fixed)
//   another kind of key      "attest: key is <kind> private key, want ed25519"
[[nodiscard]] base::Result<base::SecretBytes> ParseEd25519PrivatePem(std::string_view pem);

}  // namespace tavrik::attest
