// SPDX-License-Identifier: Apache-2.0
// Certificates made at test time: a throw-away certificate authority and
// server certificates it signs. Nothing is committed to the tree.
#pragma once

#include <string>
#include <vector>

#include "crypto/ossl.h"

namespace tavrik::testsupport {

// A certificate with its private key (ECDSA P-256).
struct TlsIdentity {
  base::X509Ptr certificate;
  base::PkeyPtr key;
  std::string certificate_pem;
  std::string key_pem;
};

// A self-signed CA, valid from an hour ago for a day. Aborts the test
// program when OpenSSL fails (the environment is then unusable).
class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& common_name = "tavrik test CA");

  const std::string& certificate_pem() const { return identity_.certificate_pem; }

  // A server certificate for the DNS names and IP addresses given
  // (subjectAltName), signed by this CA.
  TlsIdentity IssueServer(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses = {"127.0.0.1"}) const;

 private:
  TlsIdentity identity_;
};

}  // namespace tavrik::testsupport
