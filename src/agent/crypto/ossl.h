// SPDX-License-Identifier: Apache-2.0
// Ownership of OpenSSL handles and OpenSSL failures as errors.
//
// Every OpenSSL object the agent, its development peers and its tests
// create is held by one of the owners below, whose deleter is the object's
// own free function, so that no path leaks a handle. OpenSslError turns a
// failed call into an Error that names the function and carries the
// reasons from OpenSSL's error queue.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "crypto/unique_handle.h"
#include "errors/error.h"

namespace tavrik::base {

// The owner of an OpenSSL object of type T, freed by the type's own free
// function.
template <typename T, void (*Free)(T*)>
using OpenSslPtr = UniqueHandle<T, Free>;

using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtxPtr = OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using KdfPtr = OpenSslPtr<EVP_KDF, EVP_KDF_free>;
using KdfCtxPtr = OpenSslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free_all>;
using X509Ptr = OpenSslPtr<X509, X509_free>;
using X509StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using Pkcs8InfoPtr = OpenSslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// Memory that OpenSSL allocated for the caller (OPENSSL_malloc), e.g. the
// name, headers and bytes of a PEM block.
inline void FreeOpenSslMemory(void* memory) { OPENSSL_free(memory); }
template <typename T>
using OpenSslMemoryPtr = UniqueHandle<T, FreeOpenSslMemory>;

// The reasons queued in OpenSSL's error queue for this thread, oldest first,
// as "library: reason" texts joined by "; " (empty when the queue is empty).
// Clears the queue.
std::string TakeOpenSslErrors();

// An error for a failed call of the OpenSSL function `function`:
// "<function> failed: <reasons>", or "<function> failed" when OpenSSL queued
// no reason. Clears the queue.
Error OpenSslError(std::string_view function);

// SHA-256 and SHA-512 of `bytes`. These cannot fail for bad input; if the
// crypto library itself cannot compute a digest, the process is beyond
// repair and aborts with a message rather than returning a wrong digest.
std::string Sha256(std::string_view bytes);
std::string Sha512(std::string_view bytes);

// The kind of `key` in words a user recognises: "RSA", "RSA-PSS", "ECDSA",
// "X25519", "X448", "Ed25519", "Ed448", "DSA", "DH", "SM2", otherwise the
// algorithm name OpenSSL gives, or "unknown".
std::string KeyKind(const EVP_PKEY* key);

// Empties this thread's error queue, for a failure that is deliberately
// handled without reporting it.
void ClearOpenSslErrors();

}  // namespace tavrik::base
