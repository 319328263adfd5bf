// SPDX-License-Identifier: Apache-2.0
#include "tsmsim/keys.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "env/fs.h"
#include "hwreport/certs.h"

namespace tavrik::tsmsim {
namespace {

using base::OpenSSLError;
using base::OpenSSLPtr;
using base::Error;
using base::Result;

constexpr long kValiditySeconds = 20L * 365 * 24 * 3600;

struct Issued {
  base::PkeyPtr key;
  base::X509Ptr cert;
};

Result<base::PkeyPtr> GenerateEC(const char* curve) {
  base::PkeyPtr key(EVP_EC_gen(curve));
  if (!key) return OpenSSLError("EVP_EC_gen");
  return key;
}

Error AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  OpenSSLPtr<X509_EXTENSION, X509_EXTENSION_free> extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) return OpenSSLError("X509_add_ext");
  return Error();
}

// A certificate for a fresh key on `curve`, issued by `issuer` (self-signed
// when null) with `md`.
Result<Issued> Issue(const char* curve, const std::string& common_name, bool ca, const Issued* issuer,
                     const EVP_MD* md) {
  TAVRIK_ASSIGN_OR_RETURN(base::PkeyPtr key, GenerateEC(curve));
  base::X509Ptr cert(X509_new());
  if (!cert) return OpenSSLError("X509_new");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return OpenSSLError("RAND_bytes");
  serial[0] &= 0x7f;
  OpenSSLPtr<BIGNUM, BN_free> serial_number(BN_bin2bn(serial, sizeof serial, nullptr));
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!serial_number || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !BN_to_ASN1_INTEGER(serial_number.get(), X509_get_serialNumber(cert.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("tavrik-tsm-sim (development only)"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer->cert.get()) : name) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return OpenSSLError("X509_set");
  }
  X509* issuer_cert = issuer ? issuer->cert.get() : cert.get();
  TAVRIK_RETURN_IF_ERROR(AddExtension(cert.get(), issuer_cert, NID_basic_constraints,
                                      ca ? "critical,CA:TRUE" : "critical,CA:FALSE"));
  TAVRIK_RETURN_IF_ERROR(AddExtension(cert.get(), issuer_cert, NID_key_usage,
                                      ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"));
  TAVRIK_RETURN_IF_ERROR(AddExtension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash"));
  if (issuer) TAVRIK_RETURN_IF_ERROR(AddExtension(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid"));
  if (X509_sign(cert.get(), issuer ? issuer->key.get() : key.get(), md) <= 0) return OpenSSLError("X509_sign");
  return Issued{std::move(key), std::move(cert)};
}

Result<std::string> KeyPEM(EVP_PKEY* key) {
  base::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSSLError("PEM_write_bio_PrivateKey");
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

Result<base::PkeyPtr> ParseKey(const std::string& pem) {
  base::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  base::PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return OpenSSLError("PEM_read_bio_PrivateKey");
  return key;
}

// Writes through a temporary file and a rename, so that a reader sees the
// whole file or none.
Error Store(const std::string& path, std::string_view content, unsigned mode) {
  std::string temporary = path + ".tmp";
  TAVRIK_RETURN_IF_ERROR(base::WriteFile(temporary, content, mode));
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return base::PathError("rename", path, errno);
  return Error();
}

// File names in the state directory; all of them make a complete state.
constexpr std::string_view kVCEKKeyFile = "snp-vcek-key.pem";
constexpr std::string_view kARKFile = "snp-ark.pem";
constexpr std::string_view kASKFile = "snp-ask.pem";
constexpr std::string_view kVCEKFile = "snp-vcek.pem";
constexpr std::string_view kAttestationKeyFile = "tdx-attestation-key.pem";
constexpr std::string_view kPCKKeyFile = "tdx-pck-key.pem";
constexpr std::string_view kPCKFile = "tdx-pck.pem";
constexpr std::string_view kPlatformCAFile = "tdx-platform-ca.pem";
constexpr std::string_view kTDXRootFile = "tdx-root.pem";
constexpr std::string_view kFiles[] = {kVCEKKeyFile,        kARKFile,    kASKFile, kVCEKFile,       kAttestationKeyFile,
                                       kPCKKeyFile, kPCKFile, kPlatformCAFile, kTDXRootFile};

Result<std::string> CertPEM(X509* cert) {
  TAVRIK_ASSIGN_OR_RETURN(std::string der, hwreport::CertificateDER(cert));
  return hwreport::CertificatePEM(der);
}

Error Generate(const std::string& dir) {
  TAVRIK_ASSIGN_OR_RETURN(Issued ark, Issue("P-384", "Simulated ARK", true, nullptr, EVP_sha384()));
  TAVRIK_ASSIGN_OR_RETURN(Issued ask, Issue("P-384", "Simulated ASK", true, &ark, EVP_sha384()));
  TAVRIK_ASSIGN_OR_RETURN(Issued vcek, Issue("P-384", "Simulated VCEK", false, &ask, EVP_sha384()));
  TAVRIK_ASSIGN_OR_RETURN(Issued root, Issue("P-256", "Simulated TDX root CA", true, nullptr, EVP_sha256()));
  TAVRIK_ASSIGN_OR_RETURN(Issued platform, Issue("P-256", "Simulated PCK platform CA", true, &root, EVP_sha256()));
  TAVRIK_ASSIGN_OR_RETURN(Issued pck, Issue("P-256", "Simulated PCK certificate", false, &platform, EVP_sha256()));
  TAVRIK_ASSIGN_OR_RETURN(base::PkeyPtr attestation, GenerateEC("P-256"));

  const std::pair<std::string_view, EVP_PKEY*> keys[] = {
      {kVCEKKeyFile, vcek.key.get()}, {kAttestationKeyFile, attestation.get()}, {kPCKKeyFile, pck.key.get()}};
  for (const auto& [name, key] : keys) {
    TAVRIK_ASSIGN_OR_RETURN(std::string pem, KeyPEM(key));
    TAVRIK_RETURN_IF_ERROR(Store(base::JoinPath(dir, name), pem, 0600));
  }
  const std::pair<std::string_view, X509*> certs[] = {{kASKFile, ask.cert.get()},       {kVCEKFile, vcek.cert.get()},
                                                      {kPCKFile, pck.cert.get()},       {kPlatformCAFile, platform.cert.get()},
                                                      {kARKFile, ark.cert.get()},       {kTDXRootFile, root.cert.get()}};
  for (const auto& [name, cert] : certs) {
    TAVRIK_ASSIGN_OR_RETURN(std::string pem, CertPEM(cert));
    TAVRIK_RETURN_IF_ERROR(Store(base::JoinPath(dir, name), pem, 0644));
  }
  return Error();
}

bool Complete(const std::string& dir) {
  for (std::string_view name : kFiles) {
    struct stat info;
    if (::stat(base::JoinPath(dir, name).c_str(), &info) != 0) return false;
  }
  return true;
}

}  // namespace

Result<SimKeys> LoadOrCreateKeys(const std::string& state_dir) {
  if (::mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST) return base::PathError("mkdir", state_dir, errno);
  if (!Complete(state_dir)) TAVRIK_RETURN_IF_ERROR(Generate(state_dir));

  auto read = [&](std::string_view name) { return base::ReadFile(base::JoinPath(state_dir, name)); };
  auto key = [&](std::string_view name) -> Result<base::PkeyPtr> {
    TAVRIK_ASSIGN_OR_RETURN(std::string pem, read(name));
    return ParseKey(pem);
  };
  auto der = [&](std::string_view name) -> Result<std::string> {
    TAVRIK_ASSIGN_OR_RETURN(std::string pem, read(name));
    TAVRIK_ASSIGN_OR_RETURN(std::vector<std::string> chain, hwreport::DecodeCertificateChainPEM(pem));
    if (chain.size() != 1) return Error::New(std::string(name) + " must hold one certificate");
    return chain.front();
  };
  SimKeys keys;
  TAVRIK_ASSIGN_OR_RETURN(keys.vcek_key, key(kVCEKKeyFile));
  TAVRIK_ASSIGN_OR_RETURN(keys.attestation_key, key(kAttestationKeyFile));
  TAVRIK_ASSIGN_OR_RETURN(keys.pck_key, key(kPCKKeyFile));
  TAVRIK_ASSIGN_OR_RETURN(keys.ark_der, der(kARKFile));
  TAVRIK_ASSIGN_OR_RETURN(keys.ask_der, der(kASKFile));
  TAVRIK_ASSIGN_OR_RETURN(keys.vcek_der, der(kVCEKFile));
  TAVRIK_ASSIGN_OR_RETURN(keys.tdx_root_der, der(kTDXRootFile));
  TAVRIK_ASSIGN_OR_RETURN(std::string pck, der(kPCKFile));
  TAVRIK_ASSIGN_OR_RETURN(std::string platform, der(kPlatformCAFile));
  keys.pck_chain_pem = hwreport::CertificatePEM(pck) + hwreport::CertificatePEM(platform) +
                       hwreport::CertificatePEM(keys.tdx_root_der);
  return keys;
}

Error WriteRoot(const std::string& path, std::string_view der) {
  return Store(path, hwreport::CertificatePEM(der), 0644);
}

}  // namespace tavrik::tsmsim
