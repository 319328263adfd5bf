// SPDX-License-Identifier: Apache-2.0
#include "devservice/hardware.h"

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <utility>
#include <vector>

#include "crypto/ossl.h"
#include "hwreport/bytes.h"
#include "hwreport/certs.h"
#include "hwreport/ecdsa.h"
#include "hwreport/snp.h"
#include "hwreport/tdx.h"
#include "hwreport/vendor_extensions.h"
#include "json/json.h"
#include "text/hex.h"
#include "text/text.h"

namespace tavrik::devservice::hardware {
namespace {

using base::Error;
using base::OpenSslError;
using base::OpenSslPtr;
using base::Result;

using StoreCtxPtr = OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using CertStackPtr =
    std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); })>;

// The one certificate of a trusted root file, as DER.
Result<std::string> RootDer(std::string_view pem) {
  if (pem.empty()) return Error::New("no root is trusted");
  base::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  base::X509Ptr root(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // The second read continues where the first stopped, so a file with two certificates is noticed
  // instead of its first one being used silently.
  base::X509Ptr second(root ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // For a well-formed file the second read fails at the end of the input and leaves an entry in
  // OpenSSL's error queue. Clearing it keeps later failures from reporting that stale entry.
  base::ClearOpenSslErrors();
  if (!root || second) return Error::New("the root must be one PEM certificate");
  return hwreport::CertificateDer(root.get());
}

// `chain` (DER, leaf first) is exactly the chain that leads from its leaf
// to `root_pem`: its last certificate is the trusted root, byte for byte,
// and the verified path uses every certificate, in the order given.
Result<base::X509Ptr> VerifyChain(const std::vector<std::string>& chain, std::string_view root_pem) {
  TAVRIK_ASSIGN_OR_RETURN(std::string root_der, RootDer(root_pem));
  // A chain needs at least a leaf and the root. Comparing the last certificate with the configured
  // root here is what permits adding certs.back() to the store as the trust anchor below; without
  // the comparison, the sender of the evidence would choose its own anchor.
  if (chain.size() < 2 || chain.back() != root_der) return Error::New("the chain does not end in the trusted root");
  std::vector<base::X509Ptr> certs;
  for (size_t i = 0; i < chain.size(); ++i) {
    Result<base::X509Ptr> cert = hwreport::ParseCertificateDer(chain[i]);
    if (!cert.ok()) return Error::Prefix("certificate " + std::to_string(i + 1), cert.error());
    certs.push_back(std::move(*cert));
  }
  base::X509StorePtr store(X509_STORE_new());
  CertStackPtr untrusted(sk_X509_new_null());
  if (!store || !untrusted || X509_STORE_add_cert(store.get(), certs.back().get()) != 1) {
    return OpenSslError("X509_STORE_add_cert");
  }
  // Only the certificates between leaf and root go on the untrusted stack: for a chain of three
  // that is index 1, and for a chain of two there are none. The leaf is passed to the context as
  // the target, and the root is in the store.
  for (size_t i = 1; i + 1 < certs.size(); ++i) {
    // CertStackPtr frees its elements as well as the stack, while `certs` owns the same
    // certificates. The extra reference gives each owner its own; when the push fails, the stack
    // has not taken that reference, so it is given back by hand.
    if (X509_up_ref(certs[i].get()) != 1) return OpenSslError("X509_up_ref");
    if (sk_X509_push(untrusted.get(), certs[i].get()) <= 0) {
      X509_free(certs[i].get());
      return OpenSslError("sk_X509_push");
    }
  }
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), certs.front().get(), untrusted.get()) != 1) {
    return OpenSslError("X509_STORE_CTX_init");
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    // The code is kept in the context, not in the error queue, so clearing the queue does not lose
    // the reason reported below.
    int code = X509_STORE_CTX_get_error(ctx.get());
    base::ClearOpenSslErrors();
    return Error::New(std::string("certificate chain does not verify: ") + X509_verify_cert_error_string(code));
  }
  // The path belongs to `ctx` and must not be freed here. OpenSSL builds it from the certificates
  // it needs, so a chain with a surplus or misplaced certificate could still verify. Comparing
  // length and position refuses that: four certificates given and three used fails on the length
  // alone.
  STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx.get());
  bool exact = sk_X509_num(path) == static_cast<int>(certs.size());
  for (size_t i = 0; exact && i < certs.size(); ++i) {
    exact = X509_cmp(sk_X509_value(path, static_cast<int>(i)), certs[i].get()) == 0;
  }
  if (!exact) return Error::New("the chain holds certificates it does not use");
  return std::move(certs.front());
}

// The VCEK, ASK and ARK of a certificate table, leaf first.
Result<std::vector<std::string>> SnpChain(std::string_view cert_table) {
  TAVRIK_ASSIGN_OR_RETURN(std::vector<hwreport::CertTableEntry> entries, hwreport::DecodeCertTable(cert_table));
  const hwreport::GUID order[] = {hwreport::kVCEKGUID, hwreport::kASKGUID, hwreport::kARKGUID};
  std::vector<std::string> chain;
  // The outer loop follows `order` rather than the table, so a table stored as ARK, VCEK, ASK
  // still comes out leaf first, as VerifyChain needs it.
  for (const hwreport::GUID& guid : order) {
    for (const hwreport::CertTableEntry& entry : entries) {
      if (entry.guid == guid) chain.push_back(entry.der);
    }
  }
  // The second count catches entries with other GUIDs, which the loop skips: the three wanted
  // certificates plus one unknown entry give a chain of 3 but 4 entries, and the table is refused.
  if (chain.size() != 3 || entries.size() != 3) {
    return Error::New("certificate table must hold exactly the VCEK, the ASK and the ARK");
  }
  return chain;
}

// The product line a version 3 report's CPUID names ("" when unknown).
std::string SnpProductName(const hwreport::SnpReportFields& fields) {
  if (fields.cpuid_family == 0x19 && fields.cpuid_model == 0x01) return "Milan";
  if (fields.cpuid_family == 0x19 && fields.cpuid_model == 0x11) return "Genoa";
  if (fields.cpuid_family == 0x1A && fields.cpuid_model == 0x02) return "Turin";
  return "";
}

// The platform fields of a report whose signature verified with `vcek`.
Error CheckSnpPlatform(const hwreport::SnpReportFields& fields, X509* vcek, const HardwarePolicy& policy) {
  Result<hwreport::VcekExtensions> extensions = hwreport::ReadVcekExtensions(vcek);
  if (!extensions.ok()) return extensions.error();
  // A VCEK is issued for one chip at one TCB version. The signature shows which key signed; this
  // comparison and the chip_id one below tie the report's own fields to what the certificate says
  // about that key.
  if (extensions->tcb != fields.reported_tcb) {
    return Error::New("reported_tcb (" + fields.reported_tcb.Text() + ") differs from the VCEK's SPL extensions (" +
                      extensions->tcb.Text() + ")");
  }
  if (extensions->hwid != fields.chip_id) return Error::New("chip_id differs from the VCEK's hwID extension");
  // Reports gained their CPUID fields in version 3, so for earlier versions there is no family and
  // model to compare with the certificate's product name.
  if (fields.version >= 3) {
    std::string product = SnpProductName(fields);
    if (product != extensions->product_name) {
      return Error::New("CPUID family/model (" + (product.empty() ? "unknown" : product) +
                        ") differs from the VCEK's product name " + base::Quote(extensions->product_name));
    }
  }
  const std::pair<std::string_view, const hwreport::SnpTcb*> tcbs[] = {{"current_tcb", &fields.current_tcb},
                                                                       {"reported_tcb", &fields.reported_tcb},
                                                                       {"committed_tcb", &fields.committed_tcb},
                                                                       {"launch_tcb", &fields.launch_tcb}};
  // All four TCB values must reach the minimum, not just the reported one that the VCEK is tied
  // to. The first that falls short is named in the error.
  for (const auto& [name, tcb] : tcbs) {
    if (!tcb->AtLeast(policy.snp_minimum_tcb)) {
      return Error::New(std::string(name) + " (" + tcb->Text() + ") is below the minimum (" +
                        policy.snp_minimum_tcb.Text() + ")");
    }
  }
  return Error();
}

// Compares component by component, not as one large number: {5, 2} does not reach {4, 3}, because
// 2 is below 3. Strings of different length never pass. The casts matter where char is signed,
// since 0x80 would otherwise count as negative and rank below 0x01.
bool AtLeast(std::string_view svns, std::string_view minimum) {
  if (svns.size() != minimum.size()) return false;
  for (size_t i = 0; i < svns.size(); ++i) {
    if (static_cast<uint8_t>(svns[i]) < static_cast<uint8_t>(minimum[i])) return false;
  }
  return true;
}

// The platform's TCB level in its FMSPC's TCB info must be UpToDate.
Error CheckTdxTcbLevel(const hwreport::TdxQuoteFields& fields, const hwreport::SgxExtension& sgx,
                       const std::vector<TdxTcbInfo>& infos) {
  std::string platform = "cpu_svn " + base::HexEncode(sgx.cpu_svn) + ", pce_svn " + std::to_string(sgx.pce_svn) +
                         ", tee_tcb_svn " + base::HexEncode(fields.tee_tcb_svn);
  for (const TdxTcbInfo& info : infos) {
    // The first TCB info with the certificate's FMSPC decides the outcome; each path after this
    // line either moves to another level or returns, so a second info for the same FMSPC is not
    // consulted.
    if (info.fmspc != sgx.fmspc) continue;
    for (const TdxTcbLevel& level : info.levels) {
      // A level is reached only when the PCESVN, every SGX component and every TDX component are
      // at least the level's. With a pce_svn of 11, a level asking for 13 is passed over and one
      // asking for 11 can match.
      if (sgx.pce_svn < level.pce_svn || !AtLeast(sgx.cpu_svn, level.sgx_components) ||
          !AtLeast(fields.tee_tcb_svn, level.tdx_components)) {
        continue;
      }
      // The first level reached decides, so the result depends on the order of `levels`, which
      // TcbInfoFromJson keeps as in the document. If that level is not UpToDate the platform is
      // refused, without looking at later levels.
      if (level.status != "UpToDate") return Error::New("TCB (" + platform + ") is " + level.status + " in the TCB info");
      return Error();
    }
    return Error::New("TCB (" + platform + ") reaches no level of the TCB info");
  }
  return Error::New("no TCB info for the PCK certificate's FMSPC " + base::HexEncode(sgx.fmspc));
}

// The platform fields of a quote whose signatures verified, with the PCK
// certificate `pck`.
Error CheckTdxPlatform(const hwreport::TdxQuote& quote, X509* pck, const HardwarePolicy& policy) {
  hwreport::TdxQuoteFields fields = hwreport::DecodeTdxQuoteFields(quote);
  hwreport::QeReportFields qe = hwreport::DecodeQeReport(quote.qe_report);
  Result<hwreport::SgxExtension> sgx = hwreport::ReadSgxExtension(pck);
  if (!sgx.ok()) return sgx.error();
  // The PCK certificate stands for one platform at one TCB, so the quote's pce_svn and the QE
  // report's cpu_svn must equal the certificate's values; a higher number is refused just like a
  // lower one.
  if (sgx->pce_svn != fields.pce_svn) {
    return Error::New("pce_svn " + std::to_string(fields.pce_svn) + " differs from the PCK certificate's PCESVN " +
                      std::to_string(sgx->pce_svn));
  }
  if (qe.cpu_svn != sgx->cpu_svn) return Error::New("QE report cpu_svn differs from the PCK certificate's CPUSVN");
  // The PCK signature alone shows that some enclave's report was signed on this platform. The
  // signer, product id, attributes and misc_select checks narrow that to the TD quoting enclave.
  if (base::HexEncode(qe.mrsigner) != hwreport::kTDQEMRSignerHex) {
    return Error::New("QE report mrsigner is not the TD quoting enclave's");
  }
  if (qe.isv_prod_id != hwreport::kTDQEProductId) {
    return Error::New("QE report isv_prod_id " + std::to_string(qe.isv_prod_id) + " is not the TD quoting enclave's");
  }
  // Sixteen hex digits are the first 8 bytes of the attributes, which hold the enclave flags; the
  // remaining bytes are not compared.
  if (qe.misc_select != 0 || base::HexEncode(qe.attributes).substr(0, 16) !=
                                 std::string(hwreport::kTDQEAttributesHex).substr(0, 16)) {
    return Error::New("QE report attributes or misc_select are not the TD quoting enclave's");
  }
  if (qe.isv_svn < policy.tdx_minimum_qe_svn) {
    return Error::New("QE report isv_svn " + std::to_string(qe.isv_svn) + " is below the minimum " +
                      std::to_string(policy.tdx_minimum_qe_svn));
  }
  if (!(fields.td_attributes & hwreport::kTDXAttributeSEPTVEDisable)) {
    return Error::New("td_attributes SEPT_VE_DISABLE (bit 28) is not set");
  }
  // When TCB infos are configured they replace the fixed minimum: the result of CheckTdxTcbLevel
  // is final and tdx_minimum_tee_tcb_svn is not read.
  if (!policy.tdx_tcb_info.empty()) return CheckTdxTcbLevel(fields, *sgx, policy.tdx_tcb_info);
  // Each byte is held to its own minimum: 05 01 against 03 02 is refused at byte 1, although its
  // first byte is higher.
  for (size_t i = 0; i < fields.tee_tcb_svn.size() && i < policy.tdx_minimum_tee_tcb_svn.size(); ++i) {
    if (static_cast<uint8_t>(fields.tee_tcb_svn[i]) < static_cast<uint8_t>(policy.tdx_minimum_tee_tcb_svn[i])) {
      return Error::New("tee_tcb_svn " + base::HexEncode(fields.tee_tcb_svn) + " is below the minimum " +
                        base::HexEncode(policy.tdx_minimum_tee_tcb_svn) + " at byte " + std::to_string(i));
    }
  }
  return Error();
}

}  // namespace

// Works from the outside in: decode the report, order the table's certificates, verify them up to
// `ark_pem`, check the report's signature with the VCEK, and only then judge the platform fields.
// That order matters because fields mean nothing until the signature over them has verified. Each
// error starts with "snp", so a caller can tell which evidence failed.
Result<HardwareClaims> VerifySnp(std::string_view report, std::string_view cert_table, std::string_view ark_pem,
                                 const HardwarePolicy& policy) {
  Result<hwreport::DecodedSnpReport> decoded = hwreport::DecodeSnpReport(report);
  if (!decoded.ok()) return Error::Prefix("snp", decoded.error());
  Result<std::vector<std::string>> chain = SnpChain(cert_table);
  if (!chain.ok()) return Error::Prefix("snp: certificate table", chain.error());
  Result<base::X509Ptr> vcek = VerifyChain(*chain, ark_pem);
  if (!vcek.ok()) return Error::Prefix("snp: VCEK", vcek.error());

  // The key is borrowed from the certificate, so it must not be freed here and is valid only while
  // `vcek` lives.
  EVP_PKEY* key = X509_get0_pubkey(vcek->get());
  if (!key || !hwreport::VerifyEcdsa(key, EVP_sha384(), decoded->signed_bytes, decoded->signature)) {
    base::ClearOpenSslErrors();
    return Error::New("snp: report signature does not verify with the VCEK");
  }
  if (Error error = CheckSnpPlatform(decoded->fields, vcek->get(), policy); !error.ok()) {
    return Error::Prefix("snp", error);
  }
  // A debug policy does not fail the verification: it is reported through `debug`, and
  // `debug_field` holds its text whether or not the bit is set, so the caller must test `debug`
  // first. The report data is moved out last, after the other fields have been read.
  return HardwareClaims{
      .measurement = base::HexEncode(decoded->fields.measurement),
      .debug = (decoded->fields.policy & hwreport::kSNPPolicyDebug) != 0,
      .debug_field = "snp: policy DEBUG (bit 19) is set",
      .report_data = std::move(decoded->fields.report_data),
  };
}

// Follows a chain of signatures: the root vouches for the PCK certificate, the PCK key signs the
// QE report, the QE report's data binds the attestation key, and that key signs the quote's header
// and body. Leaving out a link would let the later ones be made with a key of the sender's
// choosing, so the platform fields are judged only after all have held.
Result<HardwareClaims> VerifyTdx(std::string_view quote_bytes, std::string_view root_pem,
                                 const HardwarePolicy& policy) {
  Result<hwreport::TdxQuote> quote = hwreport::DecodeTdxQuote(quote_bytes);
  if (!quote.ok()) return Error::Prefix("tdx", quote.error());
  Result<std::vector<std::string>> chain = hwreport::DecodeCertificateChainPem(quote->pck_chain_pem);
  if (!chain.ok()) return Error::Prefix("tdx: PCK chain", chain.error());
  Result<base::X509Ptr> pck = VerifyChain(*chain, root_pem);
  if (!pck.ok()) return Error::Prefix("tdx: PCK chain", pck.error());

  EVP_PKEY* pck_key = X509_get0_pubkey(pck->get());
  if (!pck_key || !hwreport::VerifyEcdsa(pck_key, EVP_sha256(), quote->qe_report, quote->qe_report_signature)) {
    base::ClearOpenSslErrors();
    return Error::New("tdx: QE report signature does not verify with the PCK key");
  }
  // The attestation key arrives inside the quote and has no certificate. What vouches for it is
  // the signed QE report, whose report data must equal the value QeReportData computes from the
  // key and the authentication data.
  if (quote->qe_report.substr(hwreport::kQEReportDataOffset) !=
      hwreport::QeReportData(quote->attestation_key, quote->qe_auth_data)) {
    return Error::New("tdx: QE report data does not bind the attestation key");
  }
  Result<base::PkeyPtr> attestation_key = hwreport::P256PublicKey(quote->attestation_key);
  if (!attestation_key.ok()) return Error::Prefix("tdx: attestation key", attestation_key.error());
  if (!hwreport::VerifyEcdsa(attestation_key->get(), EVP_sha256(), quote->header_and_body, quote->signature)) {
    return Error::New("tdx: quote signature does not verify with the attestation key");
  }
  if (Error error = CheckTdxPlatform(*quote, pck->get(), policy); !error.ok()) return Error::Prefix("tdx", error);
  hwreport::TdxQuoteFields fields = hwreport::DecodeTdxQuoteFields(*quote);
  return HardwareClaims{
      .measurement = base::HexEncode(fields.mrtd),
      .debug = (fields.td_attributes & hwreport::kTDXAttributeDebug) != 0,
      .debug_field = "tdx: td_attributes DEBUG (bit 0) is set",
      .report_data = std::move(fields.report_data),
  };
}

namespace {

// Packs the 16 component SVNs into a 16-byte string, one byte each in array order, the form in
// which AtLeast compares them with the platform's values. An SVN of 255 becomes the byte 0xff; 256
// would not fit and is refused.
Result<std::string> ComponentSvns(const base::Json& components) {
  if (!components.is_array() || components.size() != 16) return Error::New("wants 16 components");
  std::string svns;
  for (const base::Json& component : components) {
    // The order of the tests matters: the subscript on a const JSON value requires the member to
    // exist, and get runs only once the value is known to be an unsigned number. A negative or
    // fractional svn is refused.
    if (!component.is_object() || !component.contains("svn") || !component["svn"].is_number_unsigned() ||
        component["svn"].get<uint64_t>() > 0xff) {
      return Error::New("a component's svn is not a number up to 255");
    }
    svns += static_cast<char>(component["svn"].get<uint64_t>());
  }
  return svns;
}

Result<TdxTcbInfo> TcbInfoFromJson(const base::Json& info) {
  if (!info.is_object() || info.value("id", "") != "TDX" || !info.contains("tcbLevels") ||
      !info["tcbLevels"].is_array() || !info.contains("fmspc") || !info["fmspc"].is_string()) {
    return Error::New("not a TDX TCB info with an FMSPC and TCB levels");
  }
  TdxTcbInfo parsed;
  // The FMSPC is turned from hex text into raw bytes because CheckTdxTcbLevel compares it with the
  // bytes read from the PCK certificate.
  TAVRIK_ASSIGN_OR_RETURN(parsed.fmspc, hwreport::ParseHex(info["fmspc"].get<std::string>()));
  for (const base::Json& level : info["tcbLevels"]) {
    if (!level.is_object() || !level.contains("tcb") || !level["tcb"].is_object() ||
        !level["tcb"].contains("pcesvn") || !level["tcb"]["pcesvn"].is_number_unsigned() ||
        !level.contains("tcbStatus") || !level["tcbStatus"].is_string()) {
      return Error::New("a TCB level wants tcb.pcesvn and tcbStatus");
    }
    TdxTcbLevel entry;
    const base::Json& tcb = level["tcb"];
    // A missing component list becomes a null value, which ComponentSvns refuses as not being an
    // array of 16, so a level cannot pass with nothing to compare.
    Result<std::string> sgx = ComponentSvns(tcb.value("sgxtcbcomponents", base::Json()));
    Result<std::string> tdx = ComponentSvns(tcb.value("tdxtcbcomponents", base::Json()));
    if (!sgx.ok()) return Error::Prefix("sgxtcbcomponents", sgx.error());
    if (!tdx.ok()) return Error::Prefix("tdxtcbcomponents", tdx.error());
    entry.sgx_components = std::move(*sgx);
    entry.tdx_components = std::move(*tdx);
    entry.pce_svn = static_cast<uint16_t>(tcb["pcesvn"].get<uint64_t>());
    entry.status = level["tcbStatus"].get<std::string>();
    parsed.levels.push_back(std::move(entry));
  }
  return parsed;
}

}  // namespace

// Verifies the document before interpreting it: cut out the signed text and the signature, verify
// the issuer chain up to `root_pem`, check the signature with the leaf's key, and only then parse
// the JSON.
Result<TdxTcbInfo> ParseTdxTcbInfo(std::string_view body, std::string_view issuer_chain_pem,
                                   std::string_view root_pem) {
  constexpr std::string_view kPrefix = "{\"tcbInfo\":", kSeparator = ",\"signature\":\"";
  // Searching from the end finds the outer signature member even if the same characters occur
  // within the TCB info. The prefix contains no comma, so a match cannot start inside it and the
  // length computed below cannot wrap.
  size_t separator = body.rfind(kSeparator);
  if (!body.starts_with(kPrefix) || separator == std::string_view::npos || !body.ends_with("\"}")) {
    return Error::New("TCB info is not {\"tcbInfo\":...,\"signature\":\"...\"}");
  }
  // The signature covers these exact bytes, so they are cut from the body as text. Parsing first
  // and writing the JSON out again could change spacing or member order and make a good signature
  // fail.
  std::string_view signed_text = body.substr(kPrefix.size(), separator - kPrefix.size());
  size_t signature_at = separator + kSeparator.size();
  Result<std::string> signature = hwreport::ParseHex(body.substr(signature_at, body.size() - 2 - signature_at));
  // The signature is 64 raw bytes, the two 32-byte numbers of a P-256 ECDSA signature, and so 128
  // hex digits in the document.
  if (!signature.ok() || signature->size() != 64) return Error::New("TCB info signature is not 64 bytes of hex");
  Result<std::vector<std::string>> chain = hwreport::DecodeCertificateChainPem(issuer_chain_pem);
  if (!chain.ok()) return Error::Prefix("TCB info issuer chain", chain.error());
  Result<base::X509Ptr> signer = VerifyChain(*chain, root_pem);
  if (!signer.ok()) return Error::Prefix("TCB info issuer chain", signer.error());
  EVP_PKEY* key = X509_get0_pubkey(signer->get());
  if (!key || !hwreport::VerifyEcdsa(key, EVP_sha256(), signed_text, *signature)) {
    base::ClearOpenSslErrors();
    return Error::New("TCB info signature does not verify with the TCB signing certificate");
  }
  Result<base::Json> info = base::ParseJson(signed_text);
  if (!info.ok()) return Error::Prefix("TCB info", info.error());
  Result<TdxTcbInfo> parsed = TcbInfoFromJson(*info);
  if (!parsed.ok()) return Error::Prefix("TCB info", parsed.error());
  return parsed;
}

}  // namespace tavrik::devservice::hardware
