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

using base::ClearOpenSslErrors;
using base::Error;
using base::Json;
using base::JsonReader;
using base::KeyKind;
using base::OpenSslError;
using base::Pkcs8InfoPtr;
using base::PkeyPtr;
using base::Result;

// Builds, signs and reads sample report documents, and loads the key that signs them. Signing
// turns a report into JSON bytes, signs exactly those bytes, and puts both in base64 into an outer
// JSON object. The two readers each undo one JSON layer and do not check the signature. Key
// loading tries one fixed DER layout before OpenSSL's general decoder and yields the seed followed
// by the public key, the form that the byte-string overload of SignSampleReport takes.
Json ToJson(const SampleReport& report) {
  Json json = Json::object();
  json["version"] = report.version;
  json["measurement"] = report.measurement;
  json["debug"] = report.debug;
  json["svn"] = report.svn;
  json["reportData"] = base::Base64Encode(report.report_data);
  json["issuedAt"] = report.issued_at;
  return json;
}

Json ToJson(const SignedSample& sample) {
  Json json = Json::object();
  json["payload"] = base::Base64Encode(sample.payload);
  json["signature"] = base::Base64Encode(sample.signature);
  return json;
}

// Fields are read in this order and the first one that fails ends the call, so its error is the
// one reported.
Result<SampleReport> SampleReportFromJson(const Json& value) {
  TAVRIK_ASSIGN_OR_RETURN(JsonReader object, JsonReader::Read(value, "attest.SampleReport"));
  SampleReport report;
  TAVRIK_ASSIGN_OR_RETURN(report.version, object.String("version"));
  TAVRIK_ASSIGN_OR_RETURN(report.measurement, object.String("measurement"));
  TAVRIK_ASSIGN_OR_RETURN(report.debug, object.Bool("debug"));
  TAVRIK_ASSIGN_OR_RETURN(report.svn, object.Uint("svn"));
  TAVRIK_ASSIGN_OR_RETURN(report.report_data, object.Bytes("reportData"));
  TAVRIK_ASSIGN_OR_RETURN(report.issued_at, object.Int("issuedAt"));
  return report;
}

// The payload stays as bytes: getting the report out takes another JSON parse and
// SampleReportFromJson. A signature check has to use these bytes, since a re-encoded report need
// not match them byte for byte.
Result<SignedSample> SignedSampleFromJson(const Json& value) {
  TAVRIK_ASSIGN_OR_RETURN(JsonReader object, JsonReader::Read(value, "attest.signedSample"));
  SignedSample sample;
  TAVRIK_ASSIGN_OR_RETURN(sample.payload, object.Bytes("payload"));
  TAVRIK_ASSIGN_OR_RETURN(sample.signature, object.Bytes("signature"));
  return sample;
}

std::string EncodeSignedSample(const SignedSample& sample) { return base::DumpJson(ToJson(sample)); }

Result<std::string> SignSampleReport(std::string_view private_key, SampleReport report, base::Clock& clock) {
  if (private_key.size() != kEd25519PrivateKeySize) return Error::New("attest: bad ed25519 private key");
  TAVRIK_ASSIGN_OR_RETURN(PkeyPtr key, Ed25519PrivateKey(private_key));
  // The other overload only borrows the key, which `key` keeps alive until that call has returned.
  return SignSampleReport(key.get(), std::move(report), clock);
}

Result<std::string> SignSampleReport(EVP_PKEY* key, SampleReport report, base::Clock& clock) {
  // Defaults go in before the JSON is made, because the signature covers the payload; a later
  // change would not be signed. Since 0 stands for "not set", a report cannot carry the epoch
  // itself as its issue time.
  if (report.version.empty()) report.version = kSampleVersion;
  if (report.issued_at == 0) report.issued_at = clock.Now().UnixSeconds();
  SignedSample sample;
  sample.payload = base::DumpJson(ToJson(report));
  TAVRIK_ASSIGN_OR_RETURN(sample.signature, SignEd25519(key, sample.payload));
  return EncodeSignedSample(sample);
}

namespace {

// The DER PKCS#8 form of an Ed25519 private key without attributes or
// public key: this prefix and the 32-byte seed.
constexpr unsigned char kEd25519PrivatePrefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                   0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// The key from its seed when `der` is exactly that form, else nullptr.
PkeyPtr Ed25519FromFixedForm(const base::SecretBytes& der) {
  // The size test (16 + 32 = 48 bytes) comes first so that the comparison cannot read past a short
  // body. PKCS#8 with attributes or a public key is longer and is left to the general decoder.
  if (der.size() != sizeof kEd25519PrivatePrefix + kEd25519SeedSize ||
      !std::equal(std::begin(kEd25519PrivatePrefix), std::end(kEd25519PrivatePrefix), der.data())) {
    return nullptr;
  }
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, der.data() + sizeof kEd25519PrivatePrefix,
                                           kEd25519SeedSize));
  if (key == nullptr) ClearOpenSslErrors();  // the generic decoder then names the failure
  return key;
}

// Any PKCS#8 form through OpenSSL's generic decoder; the key must be Ed25519.
Result<PkeyPtr> ParseEd25519Pkcs8(const base::SecretBytes& der) {
  // The decoder moves `cursor` past what it consumed, which is how leftover bytes are found below.
  const unsigned char* cursor = der.data();
  const unsigned char* end = cursor + der.size();
  // OpenSSL's error queue outlives calls, so it is emptied first; otherwise an older failure could
  // be reported as the reason for this one.
  ClearOpenSslErrors();
  Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  if (info == nullptr) {
    return Error::Prefix("attest: parse PKCS#8 private key", OpenSslError("d2i_PKCS8_PRIV_KEY_INFO"));
  }
  // A 48-byte key followed by one stray byte misses the fixed form by its size, parses here with
  // `cursor` stopping at 48 while `end` is at 49, and is refused.
  if (cursor != end) return Error::New("attest: parse PKCS#8 private key: trailing data after the key");
  PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (key == nullptr) return Error::Prefix("attest: parse PKCS#8 private key", OpenSslError("EVP_PKCS82PKEY"));
  ClearOpenSslErrors();  // decoders tried before the right one may leave reasons behind
  // Tested after the conversion, so a well-formed RSA key, for instance, is reported by its kind
  // and not as a parse failure.
  if (EVP_PKEY_is_a(key.get(), "ED25519") != 1) {
    return Error::New(fmt::format("attest: key is {} private key, want ed25519", KeyKind(key.get())));
  }
  return key;
}

}  // namespace

Result<base::SecretBytes> ParseEd25519PrivatePem(std::string_view pem) {
  // Only the first block counts: a certificate placed before the key makes the call fail even
  // though a key follows.
  std::optional<PemBlock> block = DecodePem(pem);
  if (!block.has_value()) return Error::New("attest: no PEM block");
  PkeyPtr key = Ed25519FromFixedForm(block->bytes);
  // A null key means another layout or a refusal by OpenSSL; both go to the general decoder, whose
  // error is the one returned.
  if (key == nullptr) {
    TAVRIK_ASSIGN_OR_RETURN(key, ParseEd25519Pkcs8(block->bytes));
  }

  // The seed fills bytes 0 to 31 and the public key bytes 32 to 63. Both are taken from the key
  // object, so the fixed form, which has no public key, gives the full 64 bytes too.
  base::SecretBytes raw(kEd25519PrivateKeySize);
  // Both sizes go in as the room available and come back as the bytes written, so they are
  // compared again after each call.
  size_t seed_size = kEd25519SeedSize;
  size_t public_size = kEd25519PublicKeySize;
  if (EVP_PKEY_get_raw_private_key(key.get(), raw.data(), &seed_size) != 1 || seed_size != kEd25519SeedSize) {
    return Error::Prefix("attest: parse PKCS#8 private key", OpenSslError("EVP_PKEY_get_raw_private_key"));
  }
  if (EVP_PKEY_get_raw_public_key(key.get(), raw.data() + kEd25519SeedSize, &public_size) != 1 ||
      public_size != kEd25519PublicKeySize) {
    return Error::Prefix("attest: parse PKCS#8 private key", OpenSslError("EVP_PKEY_get_raw_public_key"));
  }
  return raw;
}

}  // namespace tavrik::attest
