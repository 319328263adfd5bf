// SPDX-License-Identifier: Apache-2.0
#include "devservice/hardware.h"

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <utility>
#include <vector>

#include "crypto/ossl.h"
#include "hwreport/certs.h"
#include "hwreport/ecdsa.h"
#include "hwreport/snp.h"
#include "hwreport/tdx.h"
#include "text/hex.h"

namespace tavrik::devservice::hardware {
namespace {

using base::Error;
using base::OpenSSLError;
using base::OpenSSLPtr;
using base::Result;

using StoreCtxPtr = OpenSSLPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using CertStackPtr =
    std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); })>;

// The one certificate of a trusted root file, as DER.
Result<std::string> RootDER(std::string_view pem) {
  if (pem.empty()) return Error::New("no root is trusted");
  base::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  base::X509Ptr root(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  base::X509Ptr second(root ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  base::ClearOpenSSLErrors();
  if (!root || second) return Error::New("the root must be one PEM certificate");
  return hwreport::CertificateDER(root.get());
}

// `chain` (DER, leaf first) is exactly the chain that leads from its leaf
// to `root_pem`: its last certificate is the trusted root, byte for byte,
// and the verified path uses every certificate, in the order given.
Result<base::X509Ptr> VerifyChain(const std::vector<std::string>& chain, std::string_view root_pem) {
  TAVRIK_ASSIGN_OR_RETURN(std::string root_der, RootDER(root_pem));
  if (chain.size() < 2 || chain.back() != root_der) return Error::New("the chain does not end in the trusted root");
  std::vector<base::X509Ptr> certs;
  for (size_t i = 0; i < chain.size(); ++i) {
    Result<base::X509Ptr> cert = hwreport::ParseCertificateDER(chain[i]);
    if (!cert.ok()) return Error::Prefix("certificate " + std::to_string(i + 1), cert.error());
    certs.push_back(std::move(*cert));
  }
  base::X509StorePtr store(X509_STORE_new());
  CertStackPtr untrusted(sk_X509_new_null());
  if (!store || !untrusted || X509_STORE_add_cert(store.get(), certs.back().get()) != 1) {
    return OpenSSLError("X509_STORE_add_cert");
  }
  for (size_t i = 1; i + 1 < certs.size(); ++i) {
    if (X509_up_ref(certs[i].get()) != 1) return OpenSSLError("X509_up_ref");
    if (sk_X509_push(untrusted.get(), certs[i].get()) <= 0) {
      X509_free(certs[i].get());
      return OpenSSLError("sk_X509_push");
    }
  }
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), certs.front().get(), untrusted.get()) != 1) {
    return OpenSSLError("X509_STORE_CTX_init");
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(ctx.get());
    base::ClearOpenSSLErrors();
    return Error::New(std::string("certificate chain does not verify: ") + X509_verify_cert_error_string(code));
  }
  STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx.get());
  bool exact = sk_X509_num(path) == static_cast<int>(certs.size());
  for (size_t i = 0; exact && i < certs.size(); ++i) {
    exact = X509_cmp(sk_X509_value(path, static_cast<int>(i)), certs[i].get()) == 0;
  }
  if (!exact) return Error::New("the chain holds certificates it does not use");
  return std::move(certs.front());
}

// The VCEK, ASK and ARK of a certificate table, leaf first.
Result<std::vector<std::string>> SNPChain(std::string_view cert_table) {
  TAVRIK_ASSIGN_OR_RETURN(std::vector<hwreport::CertTableEntry> entries, hwreport::DecodeCertTable(cert_table));
  const hwreport::GUID order[] = {hwreport::kVCEKGUID, hwreport::kASKGUID, hwreport::kARKGUID};
  std::vector<std::string> chain;
  for (const hwreport::GUID& guid : order) {
    for (const hwreport::CertTableEntry& entry : entries) {
      if (entry.guid == guid) chain.push_back(entry.der);
    }
  }
  if (chain.size() != 3 || entries.size() != 3) {
    return Error::New("certificate table must hold exactly the VCEK, the ASK and the ARK");
  }
  return chain;
}

}  // namespace

Result<HardwareClaims> VerifySNP(std::string_view report, std::string_view cert_table, std::string_view ark_pem) {
  Result<hwreport::DecodedSNPReport> decoded = hwreport::DecodeSNPReport(report);
  if (!decoded.ok()) return Error::Prefix("snp", decoded.error());
  Result<std::vector<std::string>> chain = SNPChain(cert_table);
  if (!chain.ok()) return Error::Prefix("snp: certificate table", chain.error());
  Result<base::X509Ptr> vcek = VerifyChain(*chain, ark_pem);
  if (!vcek.ok()) return Error::Prefix("snp: VCEK", vcek.error());

  EVP_PKEY* key = X509_get0_pubkey(vcek->get());
  if (!key || !hwreport::VerifyECDSA(key, EVP_sha384(), decoded->signed_bytes, decoded->signature)) {
    base::ClearOpenSSLErrors();
    return Error::New("snp: report signature does not verify with the VCEK");
  }
  return HardwareClaims{
      .measurement = base::HexEncode(decoded->fields.measurement),
      .debug = (decoded->fields.policy & hwreport::kSNPPolicyDebug) != 0,
      .report_data = std::move(decoded->fields.report_data),
  };
}

Result<HardwareClaims> VerifyTDX(std::string_view quote_bytes, std::string_view root_pem) {
  Result<hwreport::TDXQuote> quote = hwreport::DecodeTDXQuote(quote_bytes);
  if (!quote.ok()) return Error::Prefix("tdx", quote.error());
  Result<std::vector<std::string>> chain = hwreport::DecodeCertificateChainPEM(quote->pck_chain_pem);
  if (!chain.ok()) return Error::Prefix("tdx: PCK chain", chain.error());
  Result<base::X509Ptr> pck = VerifyChain(*chain, root_pem);
  if (!pck.ok()) return Error::Prefix("tdx: PCK chain", pck.error());

  EVP_PKEY* pck_key = X509_get0_pubkey(pck->get());
  if (!pck_key || !hwreport::VerifyECDSA(pck_key, EVP_sha256(), quote->qe_report, quote->qe_report_signature)) {
    base::ClearOpenSSLErrors();
    return Error::New("tdx: QE report signature does not verify with the PCK key");
  }
  if (quote->qe_report.substr(hwreport::kQEReportDataOffset) !=
      hwreport::QEReportData(quote->attestation_key, quote->qe_auth_data)) {
    return Error::New("tdx: QE report data does not bind the attestation key");
  }
  Result<base::PkeyPtr> attestation_key = hwreport::P256PublicKey(quote->attestation_key);
  if (!attestation_key.ok()) return Error::Prefix("tdx: attestation key", attestation_key.error());
  if (!hwreport::VerifyECDSA(attestation_key->get(), EVP_sha256(), quote->header_and_body, quote->signature)) {
    return Error::New("tdx: quote signature does not verify with the attestation key");
  }
  hwreport::TDXQuoteFields fields = hwreport::DecodeTDXQuoteFields(*quote);
  return HardwareClaims{
      .measurement = base::HexEncode(fields.mrtd),
      .debug = (fields.td_attributes & hwreport::kTDXAttributeDebug) != 0,
      .report_data = std::move(fields.report_data),
  };
}

}  // namespace tavrik::devservice::hardware
