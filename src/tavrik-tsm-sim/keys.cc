/*
 * Creates and loads the simulator's development keys and certificates: a three-level P-384 chain
 * (ARK, ASK, VCEK) and a two-level P-256 chain for TDX. LoadOrCreateKeys generates the set only
 * when the TDX root file is absent, then reads everything back from disk, so a first start and a
 * later one go through the same loading code. Generation issues each chain from the root down,
 * encodes all results and only then writes them. The private keys of the two roots and of the ASK
 * are not stored, so a kept chain cannot be extended later.
 */
#include "tavrik-tsm-sim/keys.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/fs.h"
#include "devservice/hardware.h"

namespace tavrik::tsmsim {
namespace {

using base::OpenSSLError;
using base::OpenSSLPtr;
using base::Error;
using base::Result;

// 7300 days, or 630,720,000 seconds: leap days are not counted, and the value still fits a 32-bit
// long.
constexpr long kValiditySeconds = 20L * 365 * 24 * 3600;

// A certificate with its private key. Issue borrows one as the issuer, for its name, its key
// identifier and its signing key.
struct Issued {
  base::PkeyPtr key;
  base::X509Ptr cert;
};

Result<base::PkeyPtr> GenerateEC(const char* curve) {
  base::PkeyPtr key(EVP_EC_gen(curve));
  if (!key) return OpenSSLError("EVP_EC_gen");
  return key;
}

// The context has no configuration database, so `value` must be complete in itself and cannot name
// a section. It does carry both certificates, because "hash" is computed from the subject's key
// and "keyid" is taken from the issuer. X509_add_ext stores a copy, so the local extension is
// still freed here.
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
  // Clearing the top bit keeps the serial within 16 bytes: a first byte of 0xff becomes 0x7f,
  // while a DER integer starting with 0xff would need a leading zero byte to stay positive.
  serial[0] &= 0x7f;
  OpenSSLPtr<BIGNUM, BN_free> serial_number(BN_bin2bn(serial, sizeof serial, nullptr));
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The order matters for a self-signed certificate: `name` points into the certificate itself, so
  // O and CN must be added before it is copied as the issuer name. Both dates are relative to now;
  // starting a day early tolerates a verifier whose clock is somewhat behind.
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
  // Hashes the subject's public key, so it must follow X509_set_pubkey. Certificates issued under
  // this one take their "keyid" from it.
  TAVRIK_RETURN_IF_ERROR(AddExtension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash"));
  if (issuer) TAVRIK_RETURN_IF_ERROR(AddExtension(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid"));
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above. X509_sign returns the signature's size, hence the test for a positive value.
  if (X509_sign(cert.get(), issuer ? issuer->key.get() : key.get(), md) <= 0) return OpenSSLError("X509_sign");
  return Issued{std::move(key), std::move(cert)};
}

Result<std::string> CertPEM(X509* cert) {
  base::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return OpenSSLError("PEM_write_bio_X509");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  return std::string(data, static_cast<size_t>(size));
}

// The first call only measures, the second writes. i2d_X509 advances the pointer it is given, so
// it gets a separate variable and `der` keeps its start.
Result<std::string> CertDER(X509* cert) {
  int size = i2d_X509(cert, nullptr);
  if (size <= 0) return OpenSSLError("i2d_X509");
  std::string der(static_cast<size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &out) != size) return OpenSSLError("i2d_X509");
  return der;
}

Result<std::string> KeyPEM(EVP_PKEY* key) {
  base::BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher the key is written unencrypted, so ParseKey needs no passphrase; Generate
  // stores the result with mode 0600.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSSLError("PEM_write_bio_PrivateKey");
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

Result<base::PkeyPtr> ParseKey(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so the string must outlive the BIO.
  base::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  base::PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return OpenSSLError("PEM_read_bio_PrivateKey");
  return key;
}

Result<base::X509Ptr> ParseCert(const std::string& pem) {
  base::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  base::X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return OpenSSLError("PEM_read_bio_X509");
  return cert;
}

// Writes through a temporary file and a rename, so that a reader sees the
// whole file or none.
Error Store(const std::string& dir, std::string_view name, std::string_view content, unsigned mode) {
  std::string path = base::JoinPath(dir, name);
  // The temporary name lies beside the target ("snp-ask.pem.tmp" for "snp-ask.pem"), because a
  // rename replaces a file atomically only within one file system.
  std::string temporary = path + ".tmp";
  TAVRIK_RETURN_IF_ERROR(base::WriteFile(temporary, content, mode));
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return base::PathError("rename", path, errno);
  return Error();
}

// File names in the state directory. The roots are stored last: their
// presence marks a complete state.
constexpr std::string_view kVCEKKeyFile = "snp-vcek-key.pem";
constexpr std::string_view kASKFile = "snp-ask.pem";
constexpr std::string_view kVCEKFile = "snp-vcek.pem";
constexpr std::string_view kAttestationKeyFile = "tdx-attestation-key.pem";
constexpr std::string_view kAttestationCertFile = "tdx-attestation.pem";

Error Generate(const std::string& dir) {
  // Each issuer must exist before what it signs. The digest matches the curve's strength: SHA-384
  // with P-384, SHA-256 with P-256.
  TAVRIK_ASSIGN_OR_RETURN(Issued ark, Issue("P-384", "Simulated ARK", true, nullptr, EVP_sha384()));
  TAVRIK_ASSIGN_OR_RETURN(Issued ask, Issue("P-384", "Simulated ASK", true, &ark, EVP_sha384()));
  TAVRIK_ASSIGN_OR_RETURN(Issued vcek, Issue("P-384", "Simulated VCEK", false, &ask, EVP_sha384()));
  TAVRIK_ASSIGN_OR_RETURN(Issued root, Issue("P-256", "Simulated TDX root", true, nullptr, EVP_sha256()));
  TAVRIK_ASSIGN_OR_RETURN(Issued attestation,
                          Issue("P-256", "Simulated TDX attestation key", false, &root, EVP_sha256()));

  // Everything is encoded before the first Store, so a failure up to there leaves the directory's
  // files as they were.
  TAVRIK_ASSIGN_OR_RETURN(std::string vcek_key, KeyPEM(vcek.key.get()));
  TAVRIK_ASSIGN_OR_RETURN(std::string attestation_key, KeyPEM(attestation.key.get()));
  TAVRIK_ASSIGN_OR_RETURN(std::string ask_pem, CertPEM(ask.cert.get()));
  TAVRIK_ASSIGN_OR_RETURN(std::string vcek_pem, CertPEM(vcek.cert.get()));
  TAVRIK_ASSIGN_OR_RETURN(std::string attestation_pem, CertPEM(attestation.cert.get()));
  TAVRIK_ASSIGN_OR_RETURN(std::string ark_pem, CertPEM(ark.cert.get()));
  TAVRIK_ASSIGN_OR_RETURN(std::string root_pem, CertPEM(root.cert.get()));
  TAVRIK_RETURN_IF_ERROR(Store(dir, kVCEKKeyFile, vcek_key, 0600));
  TAVRIK_RETURN_IF_ERROR(Store(dir, kAttestationKeyFile, attestation_key, 0600));
  TAVRIK_RETURN_IF_ERROR(Store(dir, kASKFile, ask_pem, 0644));
  TAVRIK_RETURN_IF_ERROR(Store(dir, kVCEKFile, vcek_pem, 0644));
  TAVRIK_RETURN_IF_ERROR(Store(dir, kAttestationCertFile, attestation_pem, 0644));
  TAVRIK_RETURN_IF_ERROR(Store(dir, devservice::hardware::kSNPRootFile, ark_pem, 0644));
  // The file LoadOrCreateKeys looks for. If the process stops earlier, say after the VCEK
  // certificate, the next start finds no TDX root and replaces the whole set, so keys and
  // certificates of two runs are not mixed.
  return Store(dir, devservice::hardware::kTDXRootFile, root_pem, 0644);
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

Result<SimKeys> LoadOrCreateKeys(const std::string& state_dir) {
  // Creates the last path element only; its parent must exist. A directory that is already there
  // keeps its mode.
  if (::mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST) return base::PathError("mkdir", state_dir, errno);
  auto path = [&](std::string_view name) { return base::JoinPath(state_dir, name); };
  if (!Exists(path(devservice::hardware::kTDXRootFile))) TAVRIK_RETURN_IF_ERROR(Generate(state_dir));

  SimKeys keys;
  auto read = [&](std::string_view name) { return base::ReadFile(path(name)); };
  // Certificates are kept as PEM on disk but handed out as DER, so each one is parsed and encoded
  // again; a damaged file fails here.
  auto der = [&](std::string_view name) -> Result<std::string> {
    TAVRIK_ASSIGN_OR_RETURN(std::string pem, read(name));
    TAVRIK_ASSIGN_OR_RETURN(base::X509Ptr cert, ParseCert(pem));
    return CertDER(cert.get());
  };
  TAVRIK_ASSIGN_OR_RETURN(std::string vcek_key, read(kVCEKKeyFile));
  TAVRIK_ASSIGN_OR_RETURN(keys.vcek_key, ParseKey(vcek_key));
  TAVRIK_ASSIGN_OR_RETURN(std::string attestation_key, read(kAttestationKeyFile));
  TAVRIK_ASSIGN_OR_RETURN(keys.attestation_key, ParseKey(attestation_key));
  TAVRIK_ASSIGN_OR_RETURN(keys.ark_der, der(devservice::hardware::kSNPRootFile));
  TAVRIK_ASSIGN_OR_RETURN(keys.ask_der, der(kASKFile));
  TAVRIK_ASSIGN_OR_RETURN(keys.vcek_der, der(kVCEKFile));
  TAVRIK_ASSIGN_OR_RETURN(std::string attestation_pem, read(kAttestationCertFile));
  TAVRIK_ASSIGN_OR_RETURN(std::string root_pem, read(devservice::hardware::kTDXRootFile));
  // The TDX chain stays PEM, leaf first and root last. Each PEM text ends with a line end, so
  // plain joining keeps the blocks apart.
  keys.tdx_chain_pem = attestation_pem + root_pem;
  return keys;
}

}  // namespace tavrik::tsmsim
