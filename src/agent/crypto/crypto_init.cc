// SPDX-License-Identifier: Apache-2.0
#include "crypto/crypto_init.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace tavrik::base {

void EnsureOpenSslInitialized() {
  static const bool done = [] {
    // A failure surfaces later as a failing call with its own error.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
    return true;
  }();
  (void)done;
}

void LoadOpenSslErrorStrings() {
  static const bool done = [] {
    EnsureOpenSslInitialized();
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    return true;
  }();
  (void)done;
}

}  // namespace tavrik::base
