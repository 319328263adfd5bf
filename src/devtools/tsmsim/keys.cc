// SPDX-License-Identifier: Apache-2.0
#include "tsmsim/keys.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "env/fs.h"
#include "hwreport/certs.h"
#include "hwreport/ecdsa.h"
#include "hwreport/vendor_extensions.h"

namespace tavrik::tsmsim {
namespace {

using base::Error;
using base::OpenSslError;
using base::OpenSslPtr;
using base::Result;

// Creates and reloads the simulated key hierarchies of both vendors in a state directory.
// LoadOrCreateKeys calls Generate when a needed file is missing and then reads everything back
// through State, so a first start and a later one take the same path. LoadSnp and LoadTdx fill one
// SimKeys: CA certificates are used as stored, while State::Leaf reissues the VCEK and the PCK
// certificate when they no longer fit the settings. Issue builds the certificates, and files are
// put in place by a rename.
constexpr long kCAValiditySeconds = 25L * 365 * 24 * 3600;
// Years are counted as 365 days: 7 of them make 220,752,000 seconds and the 25 above 788,400,000,
// so both fit a 32-bit long.
constexpr long kLeafValiditySeconds = 7L * 365 * 24 * 3600;
// Issue puts this text into every certificate, so that a dump of one shows its origin despite the
// vendor names in its subject.
constexpr char kComment[] = "tavrik-tsm-sim: simulated certificate for development only; it proves nothing";

using Name = std::vector<std::pair<std::string, std::string>>;

// The order of the pairs is kept in the encoded name, and names with the same fields in another
// order do not compare equal.
Name AmdName(std::string common_name) {
  return {{"OU", "Engineering"}, {"C", "US"},  {"L", "Santa Clara"}, {"ST", "CA"}, {"O", "Advanced Micro Devices"},
          {"CN", std::move(common_name)}};
}

Name IntelName(std::string common_name) {
  return {{"CN", std::move(common_name)}, {"O", "Intel Corporation"}, {"L", "Santa Clara"}, {"ST", "CA"}, {"C", "US"}};
}

// How an issuer signs: ECDSA with a digest, or RSASSA-PSS with SHA-384
// (MGF1 SHA-384, 48-byte salt) as the SEV-SNP ARK and ASK do.
enum class Signing { kECDSASHA256, kECDSASHA384, kRSAPSSSHA384 };

// Both members hold the same certificate: the encoding for storing and exporting, the parsed form
// for use as an issuer.
struct Certificate {
  std::string der;
  base::X509Ptr cert;
};

// `value` is in OpenSSL's configuration syntax. The context supplies the certificates that "hash"
// and "keyid" are worked out from, so the subject's public key must be set before this is called
// for them.
Error AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free> extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so the extension made here is still freed by its owner.
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) return OpenSslError("X509_add_ext");
  return Error();
}

// `signing` has to suit the type of `key`, which is the issuer's key and not necessarily the one
// in the certificate.
Error Sign(X509* cert, EVP_PKEY* key, Signing signing) {
  if (signing != Signing::kRSAPSSSHA384) {
    // X509_sign returns the size of the signature, so failure is a value of 0 or less.
    if (X509_sign(cert, key, signing == Signing::kECDSASHA256 ? EVP_sha256() : EVP_sha384()) <= 0) {
      return OpenSslError("X509_sign");
    }
    return Error();
  }
  // X509_sign would give an RSA key the older PKCS #1 v1.5 padding. PSS has to be set on a digest
  // context, which X509_sign_ctx then uses for both the signature and the algorithm parameters
  // written to the certificate.
  base::MdCtxPtr ctx(EVP_MD_CTX_new());
  // Belongs to `ctx` once initialised and must not be freed separately.
  EVP_PKEY_CTX* pkey_ctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pkey_ctx, EVP_sha384(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pkey_ctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(pkey_ctx, EVP_sha384()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pkey_ctx, 48) <= 0) {
    return OpenSslError("EVP_DigestSignInit");
  }
  if (X509_sign_ctx(cert, ctx.get()) <= 0) return OpenSslError("X509_sign_ctx");
  return Error();
}

// The pointers are borrowed and must stay valid until Issue returns. `issuer` and `issuer_key` go
// together: with only the first set, the certificate would name the issuer but be signed with its
// own key.
struct Request {
  EVP_PKEY* key;
  Name subject;
  bool ca = false;
  const Certificate* issuer = nullptr;  // null: self-signed
  EVP_PKEY* issuer_key = nullptr;       // null: self-signed
  // Follows the issuer's key: the VCEK holds a P-384 key, but is signed with RSA-PSS by the ASK.
  Signing signing = Signing::kECDSASHA256;
  // The VCEK and the PCK certificate override this; the TCB signing certificate keeps it, although
  // it is no CA.
  long validity_seconds = kCAValiditySeconds;
  std::function<Error(X509*)> extensions;  // the vendor's, added last
};

// The steps build on each other: the subject comes before the issuer name, the public key before
// the key identifiers, and the signature after everything it covers.
Result<Certificate> Issue(const Request& request) {
  base::X509Ptr cert(X509_new());
  if (!cert) return OpenSslError("X509_new");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return OpenSslError("RAND_bytes");
  // Clearing the top bit keeps the serial within 16 bytes. A first byte of 0x9c becomes 0x1c; left
  // as it was, DER would need a leading zero byte to keep the number positive.
  serial[0] &= 0x7f;
  OpenSslPtr<BIGNUM, BN_free> serial_number(BN_bin2bn(serial, sizeof serial, nullptr));
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The start is set a day back, so that a verifier whose clock runs behind still accepts a new
  // certificate.
  if (!serial_number || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !BN_to_ASN1_INTEGER(serial_number.get(), X509_get_serialNumber(cert.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), request.validity_seconds) ||
      X509_set_pubkey(cert.get(), request.key) != 1) {
    return OpenSslError("X509_set");
  }
  // The length of -1 makes OpenSSL measure the value as a C string, and the position of -1 appends
  // it, which keeps the order of the pairs.
  for (const auto& [field, value] : request.subject) {
    if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) != 1) {
      return OpenSslError("X509_NAME_add_entry_by_txt");
    }
  }
  // A self-signed certificate is its own issuer, so the name copied below is the subject that was
  // just filled in.
  X509* issuer = request.issuer ? request.issuer->cert.get() : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1) {
    return OpenSslError("X509_set_issuer_name");
  }
  TAVRIK_RETURN_IF_ERROR(
      AddExtension(cert.get(), issuer, NID_basic_constraints, request.ca ? "critical,CA:TRUE" : "critical,CA:FALSE"));
  // A CA may sign certificates and CRLs, which EmptyCrl's callers rely on; a leaf may only sign
  // data.
  TAVRIK_RETURN_IF_ERROR(AddExtension(cert.get(), issuer, NID_key_usage,
                                      request.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"));
  TAVRIK_RETURN_IF_ERROR(AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash"));
  // The identifier is copied from the issuer's subject key identifier, which the issuer received
  // when it was itself made here. A self-signed root goes without one.
  if (request.issuer) {
    TAVRIK_RETURN_IF_ERROR(AddExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid"));
  }
  TAVRIK_RETURN_IF_ERROR(AddExtension(cert.get(), issuer, NID_netscape_comment, kComment));
  // The vendor's extensions must be in place before signing, as a later change would break the
  // signature.
  if (request.extensions) TAVRIK_RETURN_IF_ERROR(request.extensions(cert.get()));
  TAVRIK_RETURN_IF_ERROR(Sign(cert.get(), request.issuer_key ? request.issuer_key : request.key, request.signing));
  TAVRIK_ASSIGN_OR_RETURN(std::string der, hwreport::CertificateDer(cert.get()));
  return Certificate{std::move(der), std::move(cert)};
}

Result<std::string> KeyPem(EVP_PKEY* key) {
  base::BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and its file mode is what restricts
  // access to it.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSslError("PEM_write_bio_PrivateKey");
  }
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

Result<base::PkeyPtr> ParseKey(const std::string& pem) {
  // The BIO reads from `pem` without copying it, so the string must outlive the parsing.
  base::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  base::PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return OpenSslError("PEM_read_bio_PrivateKey");
  return key;
}

Error Store(const std::string& path, std::string_view content, unsigned mode) {
  return StoreFile(path, content, mode);
}

// File names in the state directory. The generated ones make a complete
// state; the VCEK and the PCK certificate are issued for the settings.
constexpr std::string_view kARKKeyFile = "snp-ark-key.pem";
constexpr std::string_view kASKKeyFile = "snp-ask-key.pem";
constexpr std::string_view kVCEKKeyFile = "snp-vcek-key.pem";
constexpr std::string_view kARKFile = "snp-ark.pem";
constexpr std::string_view kASKFile = "snp-ask.pem";
constexpr std::string_view kTDXRootKeyFile = "tdx-root-key.pem";
constexpr std::string_view kPlatformCAKeyFile = "tdx-platform-ca-key.pem";
constexpr std::string_view kPCKKeyFile = "tdx-pck-key.pem";
constexpr std::string_view kAttestationKeyFile = "tdx-attestation-key.pem";
constexpr std::string_view kTCBSigningKeyFile = "tdx-tcb-signing-key.pem";
constexpr std::string_view kTDXRootFile = "tdx-root.pem";
constexpr std::string_view kPlatformCAFile = "tdx-platform-ca.pem";
constexpr std::string_view kTCBSigningFile = "tdx-tcb-signing.pem";
// Complete checks this list. A file that is loaded but not listed would make an older directory
// pass as complete and then fail to load; one listed but not written by Generate would bring new
// keys at each start.
constexpr std::string_view kGeneratedFiles[] = {
    kARKKeyFile,     kASKKeyFile,        kVCEKKeyFile,    kARKFile,        kASKFile,
    kTDXRootKeyFile, kPlatformCAKeyFile, kPCKKeyFile,     kAttestationKeyFile, kTCBSigningKeyFile,
    kTDXRootFile,    kPlatformCAFile,    kTCBSigningFile};
// This file and the next are not in the list: when one is missing, Leaf issues it again and the
// rest of the state stays.
constexpr std::string_view kVCEKFile = "snp-vcek.pem";
constexpr std::string_view kPCKFile = "tdx-pck.pem";

// Makes a whole new state and overwrites what is there. Even one missing file thus replaces both
// roots, and a verifier set up with the old ones has to be given the new.
Error Generate(const std::string& dir) {
  // Keys are readable by the owner only, certificates by everyone.
  auto store_key = [&dir](std::string_view name, EVP_PKEY* key) -> Error {
    TAVRIK_ASSIGN_OR_RETURN(std::string pem, KeyPem(key));
    return Store(base::JoinPath(dir, name), pem, 0600);
  };
  auto store_cert = [&dir](std::string_view name, const Certificate& cert) {
    return Store(base::JoinPath(dir, name), hwreport::CertificatePem(cert.der), 0644);
  };
  base::PkeyPtr ark_key(EVP_RSA_gen(4096)), ask_key(EVP_RSA_gen(4096));
  // SEV-SNP reports are signed with ECDSA on P-384, while the TDX side uses P-256 throughout.
  base::PkeyPtr vcek_key(EVP_EC_gen("P-384"));
  base::PkeyPtr root_key(EVP_EC_gen("P-256")), platform_key(EVP_EC_gen("P-256")), pck_key(EVP_EC_gen("P-256"));
  base::PkeyPtr attestation_key(EVP_EC_gen("P-256")), tcb_key(EVP_EC_gen("P-256"));
  if (!ark_key || !ask_key) return OpenSslError("EVP_RSA_gen");
  if (!vcek_key || !root_key || !platform_key || !pck_key || !attestation_key || !tcb_key) {
    return OpenSslError("EVP_EC_gen");
  }
  // With no issuer set, the ARK signs itself. The later requests point at certificates in this
  // function, so the roots have to be issued before what they sign.
  TAVRIK_ASSIGN_OR_RETURN(Certificate ark, Issue({.key = ark_key.get(),
                                                  .subject = AmdName("ARK-" + std::string(kSNPProductName)),
                                                  .ca = true,
                                                  .signing = Signing::kRSAPSSSHA384}));
  TAVRIK_ASSIGN_OR_RETURN(Certificate ask, Issue({.key = ask_key.get(),
                                                  .subject = AmdName("SEV-" + std::string(kSNPProductName)),
                                                  .ca = true,
                                                  .issuer = &ark,
                                                  .issuer_key = ark_key.get(),
                                                  .signing = Signing::kRSAPSSSHA384}));
  TAVRIK_ASSIGN_OR_RETURN(Certificate root,
                          Issue({.key = root_key.get(), .subject = IntelName("Intel SGX Root CA"), .ca = true}));
  TAVRIK_ASSIGN_OR_RETURN(Certificate platform, Issue({.key = platform_key.get(),
                                                       .subject = IntelName("Intel SGX PCK Processor CA"),
                                                       .ca = true,
                                                       .issuer = &root,
                                                       .issuer_key = root_key.get()}));
  // Not a CA: it signs the TCB info and the QE identity, and its key usage is limited to
  // signatures on data.
  TAVRIK_ASSIGN_OR_RETURN(Certificate tcb_signing, Issue({.key = tcb_key.get(),
                                                          .subject = IntelName("Intel SGX TCB Signing"),
                                                          .issuer = &root,
                                                          .issuer_key = root_key.get()}));
  // Writing starts only after all keys and certificates exist, so a failure to make one leaves the
  // directory as it was.
  const std::pair<std::string_view, EVP_PKEY*> keys[] = {
      {kARKKeyFile, ark_key.get()},         {kASKKeyFile, ask_key.get()},
      {kVCEKKeyFile, vcek_key.get()},       {kTDXRootKeyFile, root_key.get()},
      {kPlatformCAKeyFile, platform_key.get()}, {kPCKKeyFile, pck_key.get()},
      {kAttestationKeyFile, attestation_key.get()}, {kTCBSigningKeyFile, tcb_key.get()}};
  for (const auto& [name, key] : keys) TAVRIK_RETURN_IF_ERROR(store_key(name, key));
  const std::pair<std::string_view, const Certificate*> certs[] = {{kASKFile, &ask},
                                                                   {kPlatformCAFile, &platform},
                                                                   {kTCBSigningFile, &tcb_signing},
                                                                   {kARKFile, &ark},
                                                                   {kTDXRootFile, &root}};
  for (const auto& [name, cert] : certs) TAVRIK_RETURN_IF_ERROR(store_cert(name, *cert));
  return Error();
}

// Only looks for the names. A damaged key or CA file still counts as present and makes loading
// fail, which keeps the roots from being replaced unasked.
bool Complete(const std::string& dir) {
  for (std::string_view name : kGeneratedFiles) {
    struct stat info;
    if (::stat(base::JoinPath(dir, name).c_str(), &info) != 0) return false;
  }
  return true;
}

// Reads the files of a state directory.
class State {
 public:
  explicit State(std::string dir) : dir_(std::move(dir)) {}
  Result<base::PkeyPtr> Key(std::string_view name) const {
    TAVRIK_ASSIGN_OR_RETURN(std::string pem, base::ReadFile(Path(name)));
    return ParseKey(pem);
  }
  Result<Certificate> Cert(std::string_view name) const {
    TAVRIK_ASSIGN_OR_RETURN(std::string pem, base::ReadFile(Path(name)));
    TAVRIK_ASSIGN_OR_RETURN(std::vector<std::string> chain, hwreport::DecodeCertificateChainPem(pem));
    // A file with several certificates is refused, since it would be unclear which one is meant.
    // For a leaf, this error just leads to a new one.
    if (chain.size() != 1) return Error::New(std::string(name) + " must hold one certificate");
    TAVRIK_ASSIGN_OR_RETURN(base::X509Ptr cert, hwreport::ParseCertificateDer(chain.front()));
    // The encoding is moved out only after it has been parsed.
    return Certificate{std::move(chain.front()), std::move(cert)};
  }
  // The stored leaf `name` when `still_good` says it was issued by
  // `issuer` for the wanted settings; otherwise `issue`'s, stored.
  Result<Certificate> Leaf(std::string_view name, const Certificate& issuer,
                           const std::function<bool(X509*)>& still_good,
                           const std::function<Result<Certificate>()>& issue) const {
    // An unreadable or malformed leaf is treated like a missing one and replaced.
    Result<Certificate> stored = Cert(name);
    if (stored.ok()) {
      EVP_PKEY* issuer_key = X509_get0_pubkey(issuer.cert.get());
      // The signature check catches a leaf left over from an earlier CA key. It does not look at
      // the dates.
      bool good = issuer_key && X509_verify(stored->cert.get(), issuer_key) == 1 && still_good(stored->cert.get());
      // A failed check leaves entries in OpenSSL's error queue, which would otherwise turn up in
      // the message of a later, unrelated error.
      base::ClearOpenSslErrors();
      if (good) return stored;
    }
    TAVRIK_ASSIGN_OR_RETURN(Certificate fresh, issue());
    TAVRIK_RETURN_IF_ERROR(Store(Path(name), hwreport::CertificatePem(fresh.der), 0644));
    return fresh;
  }

 private:
  std::string Path(std::string_view name) const { return base::JoinPath(dir_, name); }
  std::string dir_;
};

// Fills the SEV-SNP part of `keys`, whose platform settings must already be set.
Error LoadSnp(const State& state, SimKeys& keys) {
  TAVRIK_ASSIGN_OR_RETURN(keys.vcek_key, state.Key(kVCEKKeyFile));
  // Needed only to sign a new VCEK, so it is not kept in `keys`. The ARK's key is not read at all,
  // since it signs nothing after Generate.
  TAVRIK_ASSIGN_OR_RETURN(base::PkeyPtr ask_key, state.Key(kASKKeyFile));
  TAVRIK_ASSIGN_OR_RETURN(Certificate ark, state.Cert(kARKFile));
  TAVRIK_ASSIGN_OR_RETURN(Certificate ask, state.Cert(kASKFile));
  SnpPlatform& snp = keys.platform.snp;
  // Without a chip ID in the settings, one is derived from the VCEK key: SHA-512 gives the 64
  // bytes of a CHIP_ID, and it stays the same for as long as the stored key does. It is written
  // back to `keys`, so that the collateral uses the same value.
  if (snp.chip_id.empty()) {
    TAVRIK_ASSIGN_OR_RETURN(std::string point, hwreport::RawEcPoint(keys.vcek_key.get()));
    snp.chip_id = base::Sha512(point);
  }
  hwreport::VcekExtensions wanted{std::string(kSNPProductName), snp.reported_tcb, snp.chip_id};
  TAVRIK_ASSIGN_OR_RETURN(
      Certificate vcek,
      state.Leaf(
          kVCEKFile, ask,
          [&](X509* cert) {
            Result<hwreport::VcekExtensions> found = hwreport::ReadVcekExtensions(cert);
            EVP_PKEY* key = X509_get0_pubkey(cert);
            // The stored VCEK is kept only if all of this matches. Starting with another TCB or
            // chip ID therefore replaces the file, and going back to the old settings issues a new
            // certificate again.
            return found.ok() && found->product_name == wanted.product_name && found->tcb == wanted.tcb &&
                   found->hwid == wanted.hwid && key && EVP_PKEY_eq(key, keys.vcek_key.get()) == 1;
          },
          [&]() {
            return Issue({.key = keys.vcek_key.get(),
                          .subject = AmdName("SEV-VCEK"),
                          .issuer = &ask,
                          .issuer_key = ask_key.get(),
                          .signing = Signing::kRSAPSSSHA384,
                          .validity_seconds = kLeafValiditySeconds,
                          .extensions = [&wanted](X509* cert) { return hwreport::AddVcekExtensions(cert, wanted); }});
          }));
  keys.ark_der = std::move(ark.der);
  keys.ask_der = std::move(ask.der);
  keys.vcek_der = std::move(vcek.der);
  return Error();
}

// Keeps all TDX private keys in `keys`, unlike the SEV-SNP side, because the root and platform CA
// keys sign revocation lists later and the TCB signing key signs the collateral.
Error LoadTdx(const State& state, SimKeys& keys) {
  TAVRIK_ASSIGN_OR_RETURN(keys.attestation_key, state.Key(kAttestationKeyFile));
  TAVRIK_ASSIGN_OR_RETURN(keys.pck_key, state.Key(kPCKKeyFile));
  TAVRIK_ASSIGN_OR_RETURN(keys.tdx_root_key, state.Key(kTDXRootKeyFile));
  TAVRIK_ASSIGN_OR_RETURN(keys.platform_ca_key, state.Key(kPlatformCAKeyFile));
  TAVRIK_ASSIGN_OR_RETURN(keys.tcb_signing_key, state.Key(kTCBSigningKeyFile));
  TAVRIK_ASSIGN_OR_RETURN(Certificate root, state.Cert(kTDXRootFile));
  TAVRIK_ASSIGN_OR_RETURN(Certificate platform, state.Cert(kPlatformCAFile));
  TAVRIK_ASSIGN_OR_RETURN(Certificate tcb_signing, state.Cert(kTCBSigningFile));
  const TdxPlatform& tdx = keys.platform.tdx;
  TAVRIK_ASSIGN_OR_RETURN(std::string pck_point, hwreport::RawEcPoint(keys.pck_key.get()));
  // The PPID is the first 16 of the 32 bytes of a SHA-256 over the PCK public key, so it is stable
  // across starts and changes with the key.
  hwreport::SgxExtension wanted{.ppid = base::Sha256(pck_point).substr(0, 16),
                                .cpu_svn = tdx.cpu_svn,
                                .pce_svn = tdx.pce_svn,
                                .pce_id = tdx.pce_id,
                                .fmspc = tdx.fmspc,
                                .sgx_type = 0};
  TAVRIK_ASSIGN_OR_RETURN(
      Certificate pck,
      state.Leaf(
          kPCKFile, platform,
          [&](X509* cert) {
            Result<hwreport::SgxExtension> found = hwreport::ReadSgxExtension(cert);
            EVP_PKEY* key = X509_get0_pubkey(cert);
            // Every wanted field but sgx_type is compared, and the key as well, so a change of
            // SVN, PCE ID or FMSPC brings a new certificate.
            return found.ok() && found->ppid == wanted.ppid && found->cpu_svn == wanted.cpu_svn &&
                   found->pce_svn == wanted.pce_svn && found->pce_id == wanted.pce_id &&
                   found->fmspc == wanted.fmspc && key && EVP_PKEY_eq(key, keys.pck_key.get()) == 1;
          },
          [&]() {
            // No signing method is given, so the default, ECDSA with SHA-256, applies and fits the
            // platform CA's P-256 key.
            return Issue({.key = keys.pck_key.get(),
                          .subject = IntelName("Intel SGX PCK Certificate"),
                          .issuer = &platform,
                          .issuer_key = keys.platform_ca_key.get(),
                          .validity_seconds = kLeafValiditySeconds,
                          .extensions = [&wanted](X509* cert) { return hwreport::AddSgxExtension(cert, wanted); }});
          }));
  // Runs from the leaf to the root, the order in which a verifier walks it. It has to be built
  // before the encodings are moved out below.
  keys.pck_chain_pem = hwreport::CertificatePem(pck.der) + hwreport::CertificatePem(platform.der) +
                       hwreport::CertificatePem(root.der);
  keys.tdx_root_der = std::move(root.der);
  keys.platform_ca_der = std::move(platform.der);
  keys.tcb_signing_der = std::move(tcb_signing.der);
  return Error();
}

}  // namespace

Result<SimKeys> LoadOrCreateKeys(const std::string& state_dir, const PlatformSettings& platform) {
  // Only the last directory of the path is created, so its parent must exist. A directory that is
  // already there keeps its mode.
  if (::mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST) return base::PathError("mkdir", state_dir, errno);
  if (!Complete(state_dir)) TAVRIK_RETURN_IF_ERROR(Generate(state_dir));
  State state(state_dir);
  SimKeys keys;
  // Must come before the two loads: they read the settings from `keys`, and LoadSnp may add the
  // chip ID to this copy, which leaves the caller's settings unchanged.
  keys.platform = platform;
  TAVRIK_RETURN_IF_ERROR(LoadSnp(state, keys));
  TAVRIK_RETURN_IF_ERROR(LoadTdx(state, keys));
  return keys;
}

// The temporary file lies beside the target, hence on the same file system, where a rename
// replaces the target in one step. A reader finds the old content or the new, but not a part of
// it.
Error StoreFile(const std::string& path, std::string_view content, unsigned mode) {
  std::string temporary = path + ".tmp";
  TAVRIK_RETURN_IF_ERROR(base::WriteFile(temporary, content, mode));
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return base::PathError("rename", path, errno);
  return Error();
}

// Takes DER and writes PEM, and only the certificate, so the file can be handed to a verifier
// without the key.
Error WriteRoot(const std::string& path, std::string_view der) {
  return Store(path, hwreport::CertificatePem(der), 0644);
}

}  // namespace tavrik::tsmsim
