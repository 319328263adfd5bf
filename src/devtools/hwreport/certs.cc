// SPDX-License-Identifier: Apache-2.0
#include "hwreport/certs.h"

#include "text/base64.h"

namespace tavrik::hwreport {
namespace {

using base::Error;
using base::Result;

// Converts certificates between DER, PEM text and OpenSSL objects, and checks decoded input by
// encoding it again and comparing. The PEM decoder relies on CertificatePem for that comparison
// and the DER parser on CertificateDer, so a change to either encoder also changes what is
// accepted.
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----\n";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----\n";
constexpr size_t kLineLength = 64;

}  // namespace

std::string CertificatePem(std::string_view der) {
  std::string body = base::Base64Encode(der);
  std::string pem(kBegin);
  // 54 bytes of DER make 72 base64 characters, written as one line of 64 and one of 8.
  for (size_t at = 0; at < body.size(); at += kLineLength) {
    pem += body.substr(at, kLineLength);
    pem += '\n';
  }
  pem += kEnd;
  return pem;
}

Result<std::vector<std::string>> DecodeCertificateChainPem(std::string_view pem) {
  std::vector<std::string> chain;
  while (!pem.empty()) {
    std::string number = std::to_string(chain.size() + 1);
    size_t end = pem.find(kEnd);
    // Each pass expects a block right at the front of what is left, so text between two
    // certificates fails here on the next pass.
    if (!pem.starts_with(kBegin) || end == std::string_view::npos) {
      return Error::New("certificate " + number + " is not a PEM certificate");
    }
    std::string body;
    for (char c : pem.substr(kBegin.size(), end - kBegin.size())) {
      if (c != '\n') body += c;
    }
    Result<std::string> der = base::Base64Decode(body);
    std::string_view block = pem.substr(0, end + kEnd.size());
    // Dropping newlines above accepts any line length; this comparison is what rejects wrong
    // wrapping or blank lines.
    if (!der.ok() || der->empty() || CertificatePem(*der) != block) {
      return Error::New("certificate " + number + " is not in canonical PEM form");
    }
    chain.push_back(std::move(*der));
    pem.remove_prefix(block.size());
  }
  if (chain.empty()) return Error::New("the chain holds no certificate");
  return chain;
}

Result<base::X509Ptr> ParseCertificateDer(std::string_view der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  base::X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cert) return base::OpenSslError("d2i_X509");
  // d2i_X509 moves cursor past what it parsed and does not itself object to trailing bytes.
  if (cursor != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    return Error::New("bytes follow the certificate");
  }
  TAVRIK_ASSIGN_OR_RETURN(std::string again, CertificateDer(cert.get()));
  if (again != der) return Error::New("the certificate is not in DER form");
  return cert;
}

Result<std::string> CertificateDer(X509* cert) {
  // With a null output the call only returns the size. The second call writes through out and
  // advances it, which is why out is a separate pointer.
  int size = i2d_X509(cert, nullptr);
  if (size <= 0) return base::OpenSslError("i2d_X509");
  std::string der(static_cast<size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &out) != size) return base::OpenSslError("i2d_X509");
  return der;
}

}  // namespace tavrik::hwreport
