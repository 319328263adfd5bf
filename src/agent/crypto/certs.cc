// SPDX-License-Identifier: Apache-2.0
#include "crypto/certs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

#include "crypto/ossl.h"

namespace tavrik::base {
namespace {

// One certificate parsed from DER, or nullptr when the bytes are not
// exactly one certificate.
X509Ptr ParseCertificate(const unsigned char* der, long length) {
  const unsigned char* cursor = der;
  X509Ptr certificate(d2i_X509(nullptr, &cursor, length));
  // d2i_X509 moves cursor past the bytes it consumed, so a cursor short of der + length means data
  // follows the certificate: 900 bytes parsed out of 910 are refused.
  if (certificate == nullptr || cursor != der + length) return nullptr;
  return certificate;
}

}  // namespace

Result<std::string> FilterPemCertificates(std::string_view pem) {
  // The BIO takes its length as an int. A larger size could turn negative in the cast, and the BIO
  // would then look for a terminating NUL that a string_view need not have.
  if (pem.size() > INT_MAX) return Error::New("no PEM certificates");
  BioPtr input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  BioPtr output(BIO_new(BIO_s_mem()));
  if (input == nullptr || output == nullptr) return Error::New("BIO_new: out of memory");

  int kept = 0;
  while (true) {
    size_t before = BIO_ctrl_pending(input.get());
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long length = 0;
    // The three results are handed to owners straight after the call, before any branch, so that
    // every continue, break and return below frees them.
    int read = PEM_read_bio(input.get(), &raw_name, &raw_header, &raw_data, &length);
    OpenSslMemoryPtr<char> name(raw_name);
    OpenSslMemoryPtr<char> header(raw_header);
    OpenSslMemoryPtr<unsigned char> data(raw_data);
    if (read != 1) {
      // No further block, or a broken one (bad base64, missing end line):
      // skip it and go on while the reader still makes progress.
      ERR_clear_error();
      size_t after = BIO_ctrl_pending(input.get());
      // Progress means fewer pending bytes: 500 before and 300 after goes on, while 500 and 500
      // would repeat for ever and ends the loop.
      if (after == 0 || after >= before) break;
      continue;
    }
    // The label must match exactly, so a "TRUSTED CERTIFICATE" block is skipped too.
    if (std::strcmp(name.get(), "CERTIFICATE") != 0 || (header != nullptr && header.get()[0] != '\0')) {
      continue;
    }
    X509Ptr certificate = ParseCertificate(data.get(), length);
    if (certificate == nullptr) {
      ERR_clear_error();
      continue;
    }
    if (PEM_write_bio_X509(output.get(), certificate.get()) != 1) {
      ERR_clear_error();
      return Error::New("PEM_write_bio_X509 failed");
    }
    ++kept;
  }
  if (kept == 0) return Error::New("no PEM certificates");

  char* bytes = nullptr;
  // bytes points into the BIO's own storage, so it is copied into the result before output is
  // freed.
  long size = BIO_get_mem_data(output.get(), &bytes);
  if (size <= 0 || bytes == nullptr) return Error::New("BIO_get_mem_data failed");
  return std::string(bytes, static_cast<size_t>(size));
}

}  // namespace tavrik::base
