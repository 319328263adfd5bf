// SPDX-License-Identifier: Apache-2.0
#include "support/test_tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace tavrik::testsupport {
namespace {

using base::BioPtr;
using base::PkeyPtr;
using base::X509Ptr;

// Makes ECDSA P-256 certificates in memory with OpenSSL: one self-signed CA, and server
// certificates signed with its key. Both kinds start as an unsigned certificate from
// NewCertificate, then get an issuer name and extensions, and are signed after that, because the
// signature covers what was set before it. The PEM text is taken last, from the signed
// certificate. A failed step ends in Check, which prints the OpenSSL error queue and aborts, so a
// caller never receives a half-built identity.
void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test TLS set-up: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

PkeyPtr NewKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EVP_EC_gen");
  return key;
}

// BIO_get_mem_data only lends a pointer into the BIO's own buffer, so the bytes are copied out
// before the caller's BioPtr frees it. An empty BIO counts as a failure.
std::string ReadAll(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  Check(size > 0 && data != nullptr, "BIO_get_mem_data");
  return std::string(data, static_cast<size_t>(size));
}

std::string CertificatePem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(bio != nullptr && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM_write_bio_X509");
  return ReadAll(bio.get());
}

std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase callback the key is written as unencrypted PEM, so a server
  // can load it without a prompt.
  Check(bio != nullptr && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  return ReadAll(bio.get());
}

// Builds the extension from OpenSSL's text syntax. The context names both certificates because
// "hash" is computed from the subject's public key and "keyid" is read from the issuer, so those
// must be in place before the call.
void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  Check(extension != nullptr, "X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy and -1 appends it; the local extension is still ours and is freed
  // before the result is checked.
  int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  Check(added == 1, "X509_add_ext");
}

// A certificate for `key` named `common_name`, valid from an hour ago for
// a day, not yet signed; the issuer name is set by the caller.
X509Ptr NewCertificate(EVP_PKEY* key, const std::string& common_name) {
  X509Ptr certificate(X509_new());
  Check(certificate != nullptr, "X509_new");
  Check(X509_set_version(certificate.get(), X509_VERSION_3) == 1, "X509_set_version");
  unsigned char serial_bytes[16];
  Check(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "RAND_bytes");
  // Clearing the top bit keeps the serial within 16 bytes of DER: a first byte of 0xFF becomes
  // 0x7F, where 0xFF would need a leading zero byte to stay positive.
  serial_bytes[0] &= 0x7F;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  Check(serial != nullptr, "BN_bin2bn");
  // Writes into the serial that the certificate already owns. The outcome is kept in a bool so
  // that the BIGNUM can be freed before Check.
  bool serial_set = BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate.get())) != nullptr;
  BN_free(serial);
  Check(serial_set, "BN_to_ASN1_INTEGER");
  Check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr, "X509_gmtime_adj");
  Check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600) != nullptr, "X509_gmtime_adj");
  Check(X509_set_pubkey(certificate.get(), key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(certificate.get());
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
        "X509_NAME_add_entry_by_txt");
  return certificate;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::string& common_name) {
  identity_.key = NewKey();
  identity_.certificate = NewCertificate(identity_.key.get(), common_name);
  X509* certificate = identity_.certificate.get();
  // Issuer and subject are the same name, as a self-signed root needs; the subject was filled in
  // by NewCertificate.
  Check(X509_set_issuer_name(certificate, X509_get_subject_name(certificate)) == 1, "X509_set_issuer_name");
  AddExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  // This identifier is what "keyid:always" copies into each issued server certificate; without it
  // on the CA, IssueServer would abort.
  AddExtension(certificate, certificate, NID_subject_key_identifier, "hash");
  Check(X509_sign(certificate, identity_.key.get(), EVP_sha256()) > 0, "X509_sign");
  identity_.certificate_pem = CertificatePem(certificate);
  identity_.key_pem = KeyPem(identity_.key.get());
}

TlsIdentity TestCertificateAuthority::IssueServer(const std::vector<std::string>& dns_names,
                                                  const std::vector<std::string>& ip_addresses) const {
  TlsIdentity server;
  server.key = NewKey();
  // The common name is the first DNS name, or the loopback address when there are none.
  std::string common_name = dns_names.empty() ? "127.0.0.1" : dns_names.front();
  server.certificate = NewCertificate(server.key.get(), common_name);
  X509* certificate = server.certificate.get();
  X509* issuer = identity_.certificate.get();
  Check(X509_set_issuer_name(certificate, X509_get_subject_name(issuer)) == 1, "X509_set_issuer_name");
  std::string alternative_names;
  for (const std::string& dns : dns_names) alternative_names += (alternative_names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const std::string& ip : ip_addresses) alternative_names += (alternative_names.empty() ? "IP:" : ",IP:") + ip;
  AddExtension(certificate, issuer, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(certificate, issuer, NID_key_usage, "critical,digitalSignature");
  AddExtension(certificate, issuer, NID_ext_key_usage, "serverAuth");
  if (!alternative_names.empty()) AddExtension(certificate, issuer, NID_subject_alt_name, alternative_names);
  AddExtension(certificate, issuer, NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, not the server's own, which is what makes the certificate chain to
  // this CA.
  Check(X509_sign(certificate, identity_.key.get(), EVP_sha256()) > 0, "X509_sign");
  server.certificate_pem = CertificatePem(certificate);
  server.key_pem = KeyPem(server.key.get());
  return server;
}

}  // namespace tavrik::testsupport
