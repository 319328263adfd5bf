// SPDX-License-Identifier: Apache-2.0
#include "hwreport/ecdsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

#include <memory>

namespace tavrik::hwreport {
namespace {

using base::Error;
using base::OpenSslError;
using base::OpenSslPtr;
using base::Result;

using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;
using EcdsaSigPtr = OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free>;
using ParamBuildPtr = OpenSslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamsPtr = OpenSslPtr<OSSL_PARAM, OSSL_PARAM_free>;

// Bridges the raw number layouts of hardware reports and the encodings OpenSSL works with. Signing
// lets OpenSSL produce a DER signature and unpacks it into two fixed-size halves; verification
// packs such halves back into DER first. Public keys likewise lose or regain the 0x04 byte that
// marks an uncompressed point. Failures that come from OpenSSL are returned as errors, except in
// verification, which answers false and clears the OpenSSL error queue.
constexpr size_t kP256PointSize = 64;

}  // namespace

Result<std::string> SignEcdsa(EVP_PKEY* key, const EVP_MD* md, std::string_view data, size_t component_size) {
  base::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1) return OpenSslError("EVP_DigestSignInit");
  size_t der_size = 0;
  const auto* input = reinterpret_cast<const unsigned char*>(data.data());
  // Without an output buffer this only reports the largest size the DER signature can have.
  if (EVP_DigestSign(ctx.get(), nullptr, &der_size, input, data.size()) != 1) return OpenSslError("EVP_DigestSign");
  std::string der(der_size, '\0');
  // This call sets der_size to the length really written, which can be shorter than the buffer, so
  // the parse below uses der_size and not der.size().
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &der_size, input, data.size()) != 1) {
    return OpenSslError("EVP_DigestSign");
  }
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_size)));
  if (!sig) return OpenSslError("d2i_ECDSA_SIG");
  std::string raw(2 * component_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // The numbers are padded on the left with zeros: a 48-byte R with a component_size of 72 gets 24
  // zero bytes in front. The call fails if a number needs more than component_size bytes, so
  // nothing is cut off.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, static_cast<int>(component_size)) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + component_size, static_cast<int>(component_size)) < 0) {
    return OpenSslError("BN_bn2binpad");
  }
  return raw;
}

bool VerifyEcdsa(EVP_PKEY* key, const EVP_MD* md, std::string_view data, std::string_view signature) {
  // R and S are told apart only by position, so the signature must split into two equal, non-empty
  // halves.
  if (signature.empty() || signature.size() % 2 != 0) return false;
  size_t half = signature.size() / 2;
  const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
  BignumPtr r(BN_bin2bn(raw, static_cast<int>(half), nullptr));
  BignumPtr s(BN_bin2bn(raw + half, static_cast<int>(half), nullptr));
  EcdsaSigPtr sig(ECDSA_SIG_new());
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    base::ClearOpenSslErrors();
    return false;
  }
  // ECDSA_SIG_set0 took ownership of both numbers when it succeeded, so the pointers must let go
  // or they would be freed twice. On the failure path above they still own them.
  r.release();
  s.release();
  unsigned char* der = nullptr;
  // Given a null der, i2d_ECDSA_SIG allocates the buffer itself, and der_owner frees it.
  int der_size = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_size <= 0) {
    base::ClearOpenSslErrors();
    return false;
  }
  base::OpenSslMemoryPtr<unsigned char> der_owner(der);
  base::MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(der_size),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // A signature that does not match can leave entries in OpenSSL's error queue; clearing them
  // keeps them out of the message of a later, unrelated error.
  base::ClearOpenSslErrors();
  return ok;
}

Result<std::string> RawEcPoint(EVP_PKEY* key) {
  size_t size = 0;
  // The first call asks for the size, the second fills the buffer.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &size) != 1) {
    return OpenSslError("EVP_PKEY_get_octet_string_param");
  }
  std::string point(size, '\0');
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      reinterpret_cast<unsigned char*>(point.data()), size, &size) != 1) {
    return OpenSslError("EVP_PKEY_get_octet_string_param");
  }
  // A compressed point starts with 0x02 or 0x03 and carries no Y, so it cannot be returned as X
  // then Y.
  if (size < 1 || point[0] != 0x04) return Error::New("the key is not an uncompressed EC point");
  return point.substr(1, size - 1);
}

Result<base::PkeyPtr> P256PublicKey(std::string_view raw_point) {
  if (raw_point.size() != kP256PointSize) return Error::New("a P-256 point must be 64 bytes");
  // OpenSSL expects the encoded point with its form byte, so 64 bytes become 65.
  std::string encoded = "\x04" + std::string(raw_point);
  ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()) != 1) {
    return OpenSslError("OSSL_PARAM_BLD_push");
  }
  ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  base::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return OpenSslError("EVP_PKEY_fromdata");
  }
  // Ownership is taken before the check, so that a rejected key is freed on the error return.
  base::PkeyPtr owned(key);
  // fromdata does not check that the point lies on the curve.
  base::PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return OpenSslError("EVP_PKEY_public_check");
  return owned;
}

}  // namespace tavrik::hwreport
