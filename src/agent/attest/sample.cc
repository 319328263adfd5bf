// SPDX-License-Identifier: Apache-2.0
#include "attest/sample.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "attest/ed25519.h"
#include "attest/pem.h"
#include "crypto/ossl.h"
#include "text/base64.h"

namespace tavrik::attest {

using base::ClearOpenSSLErrors;
using base::Error;
using base::Json;
using base::JsonReader;
using base::KeyKind;
using base::OpenSSLError;
using base::Pkcs8InfoPtr;
using base::PkeyPtr;
using base::Result;

Json ToJson(const SampleReport& report) {
  Json json = Json::object();
  json["version"] = report.Version;
  json["measurement"] = report.Measurement;
  json["debug"] = report.Debug;
  json["svn"] = report.SVN;
  json["reportData"] = base::Base64Encode(report.ReportData);
  json["issuedAt"] = report.IssuedAt;
  return json;
}

Json ToJson(const SignedSample& sample) {
  Json json = Json::object();
  json["payload"] = base::Base64Encode(sample.Payload);
  json["signature"] = base::Base64Encode(sample.Signature);
  return json;
}

Result<SampleReport> SampleReportFromJson(const Json& value) {
  TAVRIK_ASSIGN_OR_RETURN(JsonReader object, JsonReader::Read(value, "attest.SampleReport"));
  SampleReport report;
  TAVRIK_ASSIGN_OR_RETURN(report.Version, object.String("version"));
  TAVRIK_ASSIGN_OR_RETURN(report.Measurement, object.String("measurement"));
  TAVRIK_ASSIGN_OR_RETURN(report.Debug, object.Bool("debug"));
  TAVRIK_ASSIGN_OR_RETURN(report.SVN, object.Uint("svn"));
  TAVRIK_ASSIGN_OR_RETURN(report.ReportData, object.Bytes("reportData"));
  TAVRIK_ASSIGN_OR_RETURN(report.IssuedAt, object.Int("issuedAt"));
  return report;
}

Result<SignedSample> SignedSampleFromJson(const Json& value) {
  TAVRIK_ASSIGN_OR_RETURN(JsonReader object, JsonReader::Read(value, "attest.signedSample"));
  SignedSample sample;
  TAVRIK_ASSIGN_OR_RETURN(sample.Payload, object.Bytes("payload"));
  TAVRIK_ASSIGN_OR_RETURN(sample.Signature, object.Bytes("signature"));
  return sample;
}

std::string EncodeSignedSample(const SignedSample& sample) { return base::DumpJson(ToJson(sample)); }

Result<std::string> SignSampleReport(std::string_view private_key, SampleReport report, base::Clock& clock) {
  if (private_key.size() != kEd25519PrivateKeySize) return Error::New("attest: bad ed25519 private key");
  TAVRIK_ASSIGN_OR_RETURN(PkeyPtr key, Ed25519PrivateKey(private_key));
  return SignSampleReport(key.get(), std::move(report), clock);
}

Result<std::string> SignSampleReport(EVP_PKEY* key, SampleReport report, base::Clock& clock) {
  if (report.Version.empty()) report.Version = kSampleVersion;
  if (report.IssuedAt == 0) report.IssuedAt = clock.Now().UnixSeconds();
  SignedSample sample;
  sample.Payload = base::DumpJson(ToJson(report));
  TAVRIK_ASSIGN_OR_RETURN(sample.Signature, SignEd25519(key, sample.Payload));
  return EncodeSignedSample(sample);
}

namespace {

// The DER PKCS#8 form of an Ed25519 private key without attributes or
// public key: this prefix and the 32-byte seed.
constexpr unsigned char kEd25519PrivatePrefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                   0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// The key from its seed when `der` is exactly that form, else nullptr.
PkeyPtr Ed25519FromFixedForm(const base::SecretBytes& der) {
  if (der.size() != sizeof kEd25519PrivatePrefix + kEd25519SeedSize ||
      !std::equal(std::begin(kEd25519PrivatePrefix), std::end(kEd25519PrivatePrefix), der.data())) {
    return nullptr;
  }
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, der.data() + sizeof kEd25519PrivatePrefix,
                                           kEd25519SeedSize));
  if (key == nullptr) ClearOpenSSLErrors();  // the generic decoder then names the failure
  return key;
}

// Any PKCS#8 form through OpenSSL's generic decoder; the key must be Ed25519.
Result<PkeyPtr> ParseEd25519PKCS8(const base::SecretBytes& der) {
  const unsigned char* cursor = der.data();
  const unsigned char* end = cursor + der.size();
  ClearOpenSSLErrors();
  Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  if (info == nullptr) {
    return Error::Prefix("attest: parse PKCS#8 private key", OpenSSLError("d2i_PKCS8_PRIV_KEY_INFO"));
  }
  if (cursor != end) return Error::New("attest: parse PKCS#8 private key: trailing data after the key");
  PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (key == nullptr) return Error::Prefix("attest: parse PKCS#8 private key", OpenSSLError("EVP_PKCS82PKEY"));
  ClearOpenSSLErrors();  // decoders tried before the right one may leave reasons behind
  if (EVP_PKEY_is_a(key.get(), "ED25519") != 1) {
    return Error::New(fmt::format("attest: key is {} private key, want ed25519", KeyKind(key.get())));
  }
  return key;
}

}  // namespace

Result<base::SecretBytes> ParseEd25519PrivatePEM(std::string_view pem) {
  std::optional<PEMBlock> block = DecodePEM(pem);
  if (!block.has_value()) return Error::New("attest: no PEM block");
  PkeyPtr key = Ed25519FromFixedForm(block->Bytes);
  if (key == nullptr) {
    TAVRIK_ASSIGN_OR_RETURN(key, ParseEd25519PKCS8(block->Bytes));
  }

  base::SecretBytes raw(kEd25519PrivateKeySize);
  size_t seed_size = kEd25519SeedSize;
  size_t public_size = kEd25519PublicKeySize;
  if (EVP_PKEY_get_raw_private_key(key.get(), raw.data(), &seed_size) != 1 || seed_size != kEd25519SeedSize) {
    return Error::Prefix("attest: parse PKCS#8 private key", OpenSSLError("EVP_PKEY_get_raw_private_key"));
  }
  if (EVP_PKEY_get_raw_public_key(key.get(), raw.data() + kEd25519SeedSize, &public_size) != 1 ||
      public_size != kEd25519PublicKeySize) {
    return Error::Prefix("attest: parse PKCS#8 private key", OpenSSLError("EVP_PKEY_get_raw_public_key"));
  }
  return raw;
}

}  // namespace tavrik::attest
