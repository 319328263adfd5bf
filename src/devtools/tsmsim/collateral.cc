// SPDX-License-Identifier: Apache-2.0
#include "tsmsim/collateral.h"

#include <openssl/x509.h>

#include <cctype>

#include "text/base64.h"
#include "text/hex.h"
#include "json/json.h"
#include "crypto/ossl.h"
#include "hwreport/certs.h"
#include "hwreport/ecdsa.h"
#include "hwreport/tdx.h"

namespace tavrik::tsmsim {
namespace {

using base::Error;
using base::Json;
using base::OpenSslError;
using base::Result;

// Builds the manifest of replies that a verifier would otherwise fetch from the vendors.
// MakeCollateralManifest cuts the time to whole seconds, joins the entries of TdxEntries and
// SnpEntries in one array and dumps it as JSON. TdxEntries has its documents serialised and signed
// by Signed and its revocation lists made by EmptyCrl, while SnpEntries only wraps certificates
// that already exist. The keys are only read, and the issue and expiry times of the TDX documents
// all follow from the one time passed in.
constexpr base::Duration kValidity = 30 * 24 * base::kHour;
// The TCB info and the QE identity both carry this number, so the two agree.
constexpr int kTCBEvaluationDataNumber = 17;
// The date of the levels is fixed, unlike the issue date, which follows the clock.
constexpr std::string_view kTCBDate = "2025-02-12T00:00:00Z";

std::string Upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Every byte but the unreserved ones as %XX, as the services send their
// issuer chains in headers.
std::string PercentEncode(std::string_view text) {
  // A PEM chain holds newlines, which a header value cannot carry. A newline becomes %0A and a
  // blank %20, while letters, digits and "-" stay as they are.
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      base::AppendHex(out, c, 2, base::HexCase::kUpper);
    }
  }
  return out;
}

// An empty CRL (version 2) issued now by `issuer` with `key`.
Result<std::string> EmptyCrl(std::string_view issuer_der, EVP_PKEY* key, base::Time now) {
  // Only the subject name is taken from the issuer's certificate. That `key` belongs to it is up
  // to the caller and is not checked here.
  TAVRIK_ASSIGN_OR_RETURN(base::X509Ptr issuer, hwreport::ParseCertificateDer(issuer_der));
  base::OpenSslPtr<X509_CRL, X509_CRL_free> crl(X509_CRL_new());
  base::OpenSslPtr<ASN1_TIME, ASN1_TIME_free> last(ASN1_TIME_set(nullptr, now.UnixSeconds()));
  base::OpenSslPtr<ASN1_TIME, ASN1_TIME_free> next(ASN1_TIME_set(nullptr, now.Add(kValidity).UnixSeconds()));
  // Signing comes last because the signature covers the version, issuer and times set before it.
  // X509_CRL_sign returns the signature's size, so success is any positive value and not just 1.
  if (!crl || !last || !next || X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) != 1 ||
      X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.get())) != 1 ||
      X509_CRL_set1_lastUpdate(crl.get(), last.get()) != 1 || X509_CRL_set1_nextUpdate(crl.get(), next.get()) != 1 ||
      X509_CRL_sign(crl.get(), key, EVP_sha256()) <= 0) {
    return OpenSslError("X509_CRL_sign");
  }
  // The first call only measures and the second one writes. It moves the pointer it is given past
  // the output, hence the separate `out`.
  int size = i2d_X509_CRL(crl.get(), nullptr);
  if (size <= 0) return OpenSslError("i2d_X509_CRL");
  std::string der(static_cast<size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509_CRL(crl.get(), &out) != size) return OpenSslError("i2d_X509_CRL");
  return der;
}

Json Components(std::string_view svns) {
  Json components = Json::array();
  // A plain char may be signed; the cast makes a byte of 0x80 come out as 128 and not -128.
  for (char svn : svns) components.push_back(Json{{"svn", static_cast<uint8_t>(svn)}});
  return components;
}

// The TEE_TCB_SVN is a parameter of its own, so that one platform can be listed at two levels that
// differ in nothing else but status.
Json TcbLevel(const TdxPlatform& tdx, std::string_view tee_tcb_svn, std::string_view status) {
  return Json{{"tcb",
               {{"sgxtcbcomponents", Components(tdx.cpu_svn)},
                {"pcesvn", tdx.pce_svn},
                {"tdxtcbcomponents", Components(tee_tcb_svn)}}},
              {"tcbDate", kTCBDate},
              {"tcbStatus", status}};
}

// `{"<member>":<signed text>,"signature":"<hex of R and S>"}`, signed by
// the TCB signing key.
Result<std::string> Signed(const SimKeys& keys, std::string_view member, const Json& value) {
  // The same text is signed and then pasted into the reply. Serialising the value a second time
  // could change its bytes and break the signature.
  std::string text = base::DumpJson(value);
  TAVRIK_ASSIGN_OR_RETURN(std::string signature,
                          hwreport::SignEcdsa(keys.tcb_signing_key.get(), EVP_sha256(), text, 32));
  return "{\"" + std::string(member) + "\":" + text + ",\"signature\":\"" + base::HexEncode(signature) + "\"}";
}

// The body is base64 because some replies are binary DER, which a JSON string cannot hold as it
// is.
Json Entry(std::string_view path, Json query, std::string_view content_type, Json headers, std::string_view body) {
  return Json{{"path", path},
              {"query", std::move(query)},
              {"contentType", content_type},
              {"headers", std::move(headers)},
              {"body", base::Base64Encode(body)}};
}

Result<Json> TdxEntries(const SimKeys& keys, base::Time now) {
  const TdxPlatform& tdx = keys.platform.tdx;
  // The levels come from the defaults, while the FMSPC and PCE ID come from the running platform.
  // Lowering the platform's SVNs by flag therefore makes it fall behind the published levels,
  // which do not move with it.
  const PlatformSettings defaults = DefaultPlatform();
  std::string issue_date = base::FormatRfc3339Utc(now), next_update = base::FormatRfc3339Utc(now.Add(kValidity));
  std::string root_pem = hwreport::CertificatePem(keys.tdx_root_der);
  std::string tcb_chain = hwreport::CertificatePem(keys.tcb_signing_der) + root_pem;

  std::string older = defaults.tdx.tee_tcb_svn;
  // A first byte of 5 would give 4 here. The default has to be at least 1, since 0 would wrap to
  // 255 and make the older level the higher one.
  older[0] = static_cast<char>(older[0] - 1);
  // The higher level stands first, because a verifier takes the first level that the platform
  // reaches.
  Json tcb_info{{"id", "TDX"},
                {"version", 3},
                {"issueDate", issue_date},
                {"nextUpdate", next_update},
                {"fmspc", base::HexEncode(tdx.fmspc)},
                {"pceId", base::HexEncode(tdx.pce_id)},
                {"tcbType", 0},
                {"tcbEvaluationDataNumber", kTCBEvaluationDataNumber},
                {"tdxModule",
                 {{"mrsigner", Upper(base::HexEncode(std::string(48, '\0')))},
                  {"attributes", "0000000000000000"},
                  {"attributesMask", "FFFFFFFFFFFFFFFF"}}},
                {"tcbLevels",
                 {TcbLevel(defaults.tdx, defaults.tdx.tee_tcb_svn, "UpToDate"),
                  TcbLevel(defaults.tdx, older, "OutOfDate")}}};
  // The outer braces of tcbLevels make a list with one object in it.
  Json qe_identity{{"id", "TD_QE"},
                   {"version", 2},
                   {"issueDate", issue_date},
                   {"nextUpdate", next_update},
                   {"tcbEvaluationDataNumber", kTCBEvaluationDataNumber},
                   {"miscselect", "00000000"},
                   {"miscselectMask", "FFFFFFFF"},
                   {"attributes", Upper(std::string(hwreport::kTDQEAttributesHex))},
                   {"attributesMask", "FBFFFFFFFFFFFFFF0000000000000000"},
                   {"mrsigner", Upper(std::string(hwreport::kTDQEMRSignerHex))},
                   {"isvprodid", hwreport::kTDQEProductId},
                   {"tcbLevels",
                    {{{"tcb", {{"isvsvn", defaults.tdx.qe_svn}}}, {"tcbDate", kTCBDate}, {"tcbStatus", "UpToDate"}}}}};
  TAVRIK_ASSIGN_OR_RETURN(std::string tcb_body, Signed(keys, "tcbInfo", tcb_info));
  TAVRIK_ASSIGN_OR_RETURN(std::string qe_body, Signed(keys, "enclaveIdentity", qe_identity));
  // Each list is signed by the CA whose certificates it covers: the platform CA for PCK
  // certificates, the root for the CAs below it.
  TAVRIK_ASSIGN_OR_RETURN(std::string pck_crl, EmptyCrl(keys.platform_ca_der, keys.platform_ca_key.get(), now));
  TAVRIK_ASSIGN_OR_RETURN(std::string root_crl, EmptyCrl(keys.tdx_root_der, keys.tdx_root_key.get(), now));

  Json entries = Json::array();
  // The body is the DER itself, and the header carries the chain from the signing CA up to the
  // root.
  entries.push_back(Entry("/sgx/certification/v4/pckcrl", {{"ca", "processor"}, {"encoding", "der"}},
                          "application/pkix-crl",
                          {{"SGX-PCK-CRL-Issuer-Chain",
                            PercentEncode(hwreport::CertificatePem(keys.platform_ca_der) + root_pem)}},
                          pck_crl));
  // Unlike the PCK list, this one is sent as hex text of the DER, which Entry then wraps in base64
  // like every body.
  entries.push_back(Entry("/sgx/certification/v4/rootcacrl", Json::object(), "application/x-pem-file", Json::object(),
                          base::HexEncode(root_crl)));
  entries.push_back(Entry("/tdx/certification/v4/tcb", {{"fmspc", base::HexEncode(tdx.fmspc)}}, "application/json",
                          {{"TCB-Info-Issuer-Chain", PercentEncode(tcb_chain)}}, tcb_body));
  entries.push_back(Entry("/tdx/certification/v4/qe/identity", Json::object(), "application/json",
                          {{"SGX-Enclave-Identity-Issuer-Chain", PercentEncode(tcb_chain)}}, qe_body));
  return entries;
}

Json SnpEntries(const SimKeys& keys) {
  const SnpPlatform& snp = keys.platform.snp;
  std::string product = "/vcek/v1/" + std::string(kSNPProductName);
  Json entries = Json::array();
  // The chain runs from the ASK, which signs the VCEK, to the self-signed ARK.
  entries.push_back(Entry(product + "/cert_chain", Json::object(), "application/x-pem-file", Json::object(),
                          hwreport::CertificatePem(keys.ask_der) + hwreport::CertificatePem(keys.ark_der)));
  // The chip ID and the four SVNs are the ones LoadSnp had the VCEK issued for, so the address and
  // the certificate agree. The keys must have gone through it, since it also fills in an empty
  // chip ID.
  entries.push_back(Entry(product + "/" + base::HexEncode(snp.chip_id),
                          {{"blSPL", std::to_string(snp.reported_tcb.bootloader)},
                           {"teeSPL", std::to_string(snp.reported_tcb.tee)},
                           {"snpSPL", std::to_string(snp.reported_tcb.snp)},
                           {"ucodeSPL", std::to_string(snp.reported_tcb.microcode)}},
                          "application/pkix-cert", Json::object(), keys.vcek_der));
  return entries;
}

}  // namespace

Result<std::string> MakeCollateralManifest(const SimKeys& keys, base::Time now) {
  // Whole seconds, as the vendors date theirs: a verifier that reads its
  // clock in whole seconds must not find collateral issued in the second it
  // runs in dated in its future.
  TAVRIK_ASSIGN_OR_RETURN(Json entries, TdxEntries(keys, base::Time::FromUnix(now.UnixSeconds())));
  // The temporary array lives until the loop ends, so its entries can be moved out.
  for (Json& entry : SnpEntries(keys)) entries.push_back(std::move(entry));
  return base::DumpJson(entries);
}

}  // namespace tavrik::tsmsim
