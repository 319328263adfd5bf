// SPDX-License-Identifier: Apache-2.0
#include "crypto/ossl.h"

#include <openssl/err.h>

#include <openssl/sha.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/crypto_init.h"

namespace tavrik::base {

// Drains OpenSSL's error queue into readable text, builds errors from it, computes digests and
// names key kinds. OpenSslError wraps the drained text with the name of the failed call, and
// Digest uses it for its last message before aborting. The queue belongs to the calling thread, so
// the text must be taken on the thread where the call failed and before another OpenSSL call there
// adds to it or clears it.
std::string TakeOpenSslErrors() {
  std::string text;
  if (ERR_peek_error() != 0) LoadOpenSslErrorStrings();
  const char* file = nullptr;
  int line = 0;
  for (unsigned long code = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr); code != 0;
       code = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr)) {
    if (!text.empty()) text += "; ";
    const char* library = ERR_lib_error_string(code);
    const char* reason = ERR_reason_error_string(code);
    if (library != nullptr) {
      text += library;
      text += ": ";
    }
    if (reason != nullptr) {
      text += reason;
    } else {
      // The width of 10 counts the "0x" prefix, so a code of 0x1a is shown as 0x0000001a.
      text += fmt::format("error {:#010x}", code);
    }
  }
  return text;
}

Error OpenSslError(std::string_view function) {
  std::string reasons = TakeOpenSslErrors();
  if (reasons.empty()) return Error::New(fmt::format("{} failed", function));
  return Error::New(fmt::format("{} failed: {}", function, reasons));
}

namespace {

std::string Digest(const char* name, std::string_view bytes, size_t size) {
  std::string digest(size, '\0');
  size_t written = 0;
  // The length written must also equal the size the caller expects, because digest was allocated
  // with exactly that many bytes and is returned whole.
  if (EVP_Q_digest(nullptr, name, nullptr, bytes.data(), bytes.size(),
                   reinterpret_cast<unsigned char*>(digest.data()), &written) != 1 ||
      written != size) {
    std::fprintf(stderr, "fatal: %s\n", OpenSslError(fmt::format("EVP_Q_digest({})", name)).message().c_str());
    std::abort();
  }
  return digest;
}

}  // namespace

std::string Sha256(std::string_view bytes) { return Digest("SHA256", bytes, SHA256_DIGEST_LENGTH); }
std::string Sha512(std::string_view bytes) { return Digest("SHA512", bytes, SHA512_DIGEST_LENGTH); }

std::string KeyKind(const EVP_PKEY* key) {
  struct Kind {
    const char* openssl_name;
    const char* words;
  };
  // Several OpenSSL names may share one word: both DH and DHX give "DH".
  static constexpr Kind kKinds[] = {
      {"RSA", "RSA"},         {"RSA-PSS", "RSA-PSS"}, {"EC", "ECDSA"}, {"X25519", "X25519"},
      {"X448", "X448"},       {"ED25519", "Ed25519"}, {"ED448", "Ed448"}, {"DSA", "DSA"},
      {"DH", "DH"},           {"DHX", "DH"},          {"SM2", "SM2"},
  };
  if (key == nullptr) return "unknown";
  for (const Kind& kind : kKinds) {
    if (EVP_PKEY_is_a(key, kind.openssl_name) == 1) return kind.words;
  }
  // Reached for a type outside the table, such as one that a provider adds.
  const char* name = EVP_PKEY_get0_type_name(key);
  return name != nullptr ? name : "unknown";
}

void ClearOpenSslErrors() { ERR_clear_error(); }

}  // namespace tavrik::base
