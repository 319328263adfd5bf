// SPDX-License-Identifier: Apache-2.0
// Certificates as the hardware report formats carry them: DER in the
// SEV-SNP certificate table, a PEM chain in TDX certification data.
//
// Decoding is strict: a certificate must be exactly the DER that OpenSSL
// encodes again, and a PEM chain exactly the canonical text of its
// certificates (each "-----BEGIN CERTIFICATE-----", base64 lines of 64
// characters, "-----END CERTIFICATE-----", every line ending in "\n",
// nothing before, between or after), so that no byte of them goes unjudged.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/ossl.h"
#include "errors/result.h"

namespace tavrik::hwreport {

// The canonical PEM text of one DER certificate.
std::string CertificatePem(std::string_view der);

// The DER of each certificate of a canonical PEM chain, in order. Errors
// name the certificate (counted from 1) that is not canonical PEM, and an
// empty chain.
[[nodiscard]] base::Result<std::vector<std::string>> DecodeCertificateChainPem(std::string_view pem);

// The certificate whose DER is exactly `der`. Errors: not a certificate,
// bytes after it, an encoding other than the one OpenSSL writes back.
[[nodiscard]] base::Result<base::X509Ptr> ParseCertificateDer(std::string_view der);

// The DER of a certificate.
[[nodiscard]] base::Result<std::string> CertificateDer(X509* cert);

}  // namespace tavrik::hwreport
