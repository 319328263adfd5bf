/*
 * Checks SEV-SNP and TDX evidence with OpenSSL and extracts the claims it carries. VerifySNP and
 * VerifyTDX follow the same path: check sizes and header fields, pull certificates out of the
 * evidence, chain the signing certificate to the caller's root with VerifyChain, check the
 * signature with VerifyECDSA, and only then read claims from the signed bytes. The byte helpers do
 * no bounds checks, so the size checks must come first. ECDSA signatures travel here as R and S
 * side by side, while OpenSSL works with DER, so SignECDSA and VerifyECDSA convert between the
 * two.
 */
#include "devservice/hardware.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/ossl.h"
#include "base/fs.h"

namespace tavrik::devservice::hardware {
namespace {

using base::OpenSSLError;
using base::OpenSSLPtr;
using base::Error;
using base::Result;

using BignumPtr = OpenSSLPtr<BIGNUM, BN_free>;
using EcdsaSigPtr = OpenSSLPtr<ECDSA_SIG, ECDSA_SIG_free>;
using StoreCtxPtr = OpenSSLPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); })>;

Result<base::X509Ptr> ParseDER(std::string_view der) {
  // d2i_X509 advances the pointer it is given, so it gets a local cursor instead of the view's own
  // pointer.
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  base::X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cert) return OpenSSLError("d2i_X509");
  return cert;
}

// Every certificate of a PEM text, in order.
std::vector<base::X509Ptr> ParsePEMChain(std::string_view pem) {
  std::vector<base::X509Ptr> certs;
  // The BIO reads the caller's bytes in place, so `pem` must stay alive during the loop. If no BIO
  // can be made, the result is an empty vector.
  base::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (bio) {
    base::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // The end of the text also shows up as a failed read. Reading stops at the first failure, and
    // callers judge the result by how many certificates it holds.
    if (!cert) break;
    certs.push_back(std::move(cert));
  }
  // The read that ended the loop left an entry in OpenSSL's error queue, which a later, unrelated
  // failure could otherwise report as its own.
  base::ClearOpenSSLErrors();
  return certs;
}

// `leaf` chains through `intermediates` to the one certificate in
// `root_pem`, which is the only trust anchor.
Error VerifyChain(X509* leaf, const std::vector<X509*>& intermediates, std::string_view root_pem) {
  std::vector<base::X509Ptr> roots = ParsePEMChain(root_pem);
  // A second certificate in the text would become a second anchor, so anything but exactly one is
  // refused, including empty text.
  if (roots.size() != 1) return Error::New("the root must be one PEM certificate");
  base::X509StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), roots.front().get()) != 1) return OpenSSLError("X509_STORE_add_cert");
  CertStackPtr untrusted(sk_X509_new_null());
  if (!untrusted) return OpenSSLError("sk_X509_new_null");
  // The intermediates only help to build a path; being in this stack gives them no authority of
  // their own.
  for (X509* cert : intermediates) {
    // CertStackPtr frees each certificate it holds, while the caller keeps its own reference, so
    // each pushed certificate needs an extra one.
    if (sk_X509_push(untrusted.get(), cert) <= 0 || X509_up_ref(cert) != 1) return OpenSSLError("sk_X509_push");
  }
  // The context borrows the store, the leaf and the stack. It is declared after the store and the
  // stack, so it is destroyed before them.
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) {
    return OpenSSLError("X509_STORE_CTX_init");
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    // The reason for a failed verification is kept in the context, not in the error queue, so
    // clearing the queue does not lose it.
    int code = X509_STORE_CTX_get_error(ctx.get());
    base::ClearOpenSSLErrors();
    return Error::New(std::string("certificate chain does not verify: ") + X509_verify_cert_error_string(code));
  }
  return Error();
}

// substr shortens a size that runs past the end but throws when the offset does, so callers check
// bounds before slicing.
std::string_view Slice(std::string_view bytes, size_t offset, size_t size) { return bytes.substr(offset, size); }

}  // namespace

uint16_t LoadLE16(std::string_view b, size_t o) {
  // The casts to uint8_t keep a signed char such as 0x80 from being sign-extended over the other
  // byte. Bytes 34 12 give 0x1234. The caller guarantees that o + 2 bytes exist.
  return static_cast<uint16_t>(static_cast<uint8_t>(b[o]) | static_cast<uint8_t>(b[o + 1]) << 8);
}
// The high half is widened before the shift; a plain uint16_t would be promoted to int, and a set
// top bit would be shifted into the sign.
uint32_t LoadLE32(std::string_view b, size_t o) { return LoadLE16(b, o) | uint32_t{LoadLE16(b, o + 2)} << 16; }
// Widening comes first here too, because shifting a 32-bit value by 32 is undefined.
uint64_t LoadLE64(std::string_view b, size_t o) { return LoadLE32(b, o) | uint64_t{LoadLE32(b, o + 4)} << 32; }
void StoreLE16(std::string& b, size_t o, uint16_t v) {
  // Overwrites bytes in place and does not grow the string, so `b` must already reach o + 2. The
  // value 0x1234 is stored as 34 12.
  for (size_t i = 0; i < 2; ++i) b[o + i] = static_cast<char>(v >> (8 * i));
}
void StoreLE32(std::string& b, size_t o, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[o + i] = static_cast<char>(v >> (8 * i));
}
void StoreLE64(std::string& b, size_t o, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[o + i] = static_cast<char>(v >> (8 * i));
}

std::string HexEncode(std::string_view bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Iterating as unsigned char keeps the table index within 0 to 15; the byte 0xaf becomes "af".
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0f];
  }
  return hex;
}

Result<std::string> SignECDSA(EVP_PKEY* key, const EVP_MD* md, std::string_view data, size_t component_size) {
  base::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1) return OpenSSLError("EVP_DigestSignInit");
  size_t der_size = 0;
  const auto* input = reinterpret_cast<const unsigned char*>(data.data());
  // With no output buffer this call only reports the largest size the DER signature can have.
  if (EVP_DigestSign(ctx.get(), nullptr, &der_size, input, data.size()) != 1) return OpenSSLError("EVP_DigestSign");
  std::string der(der_size, '\0');
  // This call sets der_size to the length really written, which can be below the buffer's size
  // because DER drops leading zeros. The parse below therefore uses der_size, not der.size().
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &der_size, input, data.size()) != 1) {
    return OpenSSLError("EVP_DigestSign");
  }
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_size)));
  if (!sig) return OpenSSLError("d2i_ECDSA_SIG");
  std::string raw(2 * component_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // Each number is padded on the left to the fixed width: with 32-byte components, a 31-byte R
  // gets one leading zero byte. A number too large for component_size makes the call fail instead
  // of being cut.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, static_cast<int>(component_size)) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + component_size, static_cast<int>(component_size)) < 0) {
    return OpenSSLError("BN_bn2binpad");
  }
  return raw;
}

bool VerifyECDSA(EVP_PKEY* key, const EVP_MD* md, std::string_view data, std::string_view signature) {
  // An odd length cannot be split into equal halves, and an empty signature holds no numbers.
  if (signature.empty() || signature.size() % 2 != 0) return false;
  size_t half = signature.size() / 2;
  const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
  BignumPtr r(BN_bin2bn(raw, static_cast<int>(half), nullptr));
  BignumPtr s(BN_bin2bn(raw + half, static_cast<int>(half), nullptr));
  EcdsaSigPtr sig(ECDSA_SIG_new());
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    base::ClearOpenSSLErrors();
    return false;
  }
  // ECDSA_SIG_set0 took ownership of both numbers when it succeeded. Without these releases they
  // would be freed twice; on the failure path above they still belong to the two pointers.
  r.release();
  s.release();
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_ECDSA_SIG allocates the buffer itself, so der_owner has to free it
  // with OPENSSL_free.
  int der_size = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_size <= 0) {
    base::ClearOpenSSLErrors();
    return false;
  }
  std::unique_ptr<unsigned char, decltype([](unsigned char* p) { OPENSSL_free(p); })> der_owner(der);
  base::MdCtxPtr ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other errors;
  // comparing with 1 turns both into false.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(der_size),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  base::ClearOpenSSLErrors();
  return ok;
}

Result<std::string> RawECPoint(EVP_PKEY* key) {
  size_t size = 0;
  // The first call only asks for the size, the second fills the buffer.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &size) != 1) {
    return OpenSSLError("EVP_PKEY_get_octet_string_param");
  }
  std::string point(size, '\0');
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      reinterpret_cast<unsigned char*>(point.data()), size, &size) != 1) {
    return OpenSSLError("EVP_PKEY_get_octet_string_param");
  }
  // The size test protects point[0]. Compressed points start with 0x02 or 0x03 and are refused. A
  // P-256 key gives 65 bytes here and 64 after the prefix is removed.
  if (size < 1 || point[0] != 0x04) return Error::New("the key is not an uncompressed EC point");
  return point.substr(1, size - 1);
}

Result<HardwareRoots> ReadSimulatorRoots(const std::string& state_dir) {
  HardwareRoots roots;
  // Caps each file at 1 MiB. The first file that cannot be read ends the call with its error.
  constexpr size_t kMaxRootFile = 1 << 20;
  TAVRIK_ASSIGN_OR_RETURN(roots.snp_ark, base::ReadFileUpTo(base::JoinPath(state_dir, kSNPRootFile), kMaxRootFile));
  TAVRIK_ASSIGN_OR_RETURN(roots.tdx_root, base::ReadFileUpTo(base::JoinPath(state_dir, kTDXRootFile), kMaxRootFile));
  return roots;
}

Result<HardwareClaims> VerifySNP(std::string_view report, std::string_view cert_table, std::string_view ark_pem) {
  // With the exact size established, every fixed report offset used below is in range.
  if (report.size() != kSNPReportSize) {
    return Error::New("snp: report must be " + std::to_string(kSNPReportSize) + " bytes, got " +
                      std::to_string(report.size()));
  }
  if (LoadLE32(report, kSNPSignatureAlgoOffset) != kSNPSignatureAlgoECDSAP384) {
    return Error::New("snp: unsupported signature algorithm");
  }

  base::X509Ptr ask, vcek;
  // Walks the 24-byte entries until the all-zero one. With three certificates the entries sit at
  // 0, 24 and 48 and the end entry at 72. A table that runs out first is refused, and when a GUID
  // repeats, the later certificate replaces the earlier.
  for (size_t at = 0;; at += kCertTableEntrySize) {
    if (at + kCertTableEntrySize > cert_table.size()) return Error::New("snp: certificate table has no end entry");
    GUID guid;
    std::copy_n(cert_table.begin() + static_cast<ptrdiff_t>(at), guid.size(), guid.begin());
    uint32_t offset = LoadLE32(cert_table, at + 16), length = LoadLE32(cert_table, at + 20);
    if (guid == GUID{} && offset == 0 && length == 0) break;
    // The subtraction avoids 32-bit wrap-around: offset 0xfffffff0 plus length 0x20 would come out
    // as 0x10 and look in range. The first test keeps the subtraction itself from going below
    // zero.
    if (offset > cert_table.size() || length > cert_table.size() - offset) {
      return Error::New("snp: certificate table entry out of bounds");
    }
    base::X509Ptr* slot = guid == kASKGUID ? &ask : guid == kVCEKGUID ? &vcek : nullptr;
    if (!slot) continue;  // the ARK in the table is not trusted; the given one is
    auto cert = ParseDER(Slice(cert_table, offset, length));
    if (!cert.ok()) return Error::Prefix("snp: certificate table", cert.error());
    *slot = std::move(*cert);
  }
  if (!ask || !vcek) return Error::New("snp: certificate table lacks the ASK or the VCEK");
  if (Error error = VerifyChain(vcek.get(), {ask.get()}, ark_pem)) return Error::Prefix("snp: VCEK", error);

  std::string signature;
  // Reversing each 72-byte component on its own keeps R before S and gives the big-endian halves
  // VerifyECDSA expects. P-384 numbers need 48 bytes, so the other 24 become leading zeros that do
  // not change the value.
  for (size_t part = 0; part < 2; ++part) {
    std::string component(Slice(report, kSNPSignatureOffset + part * kSNPSignatureComponentSize,
                                kSNPSignatureComponentSize));
    std::reverse(component.begin(), component.end());  // little-endian in the report
    signature += component;
  }
  EVP_PKEY* key = X509_get0_pubkey(vcek.get());
  if (!key || !VerifyECDSA(key, EVP_sha384(), Slice(report, 0, kSNPSignedSize), signature)) {
    return Error::New("snp: report signature does not verify with the VCEK");
  }
  // The policy, report data and measurement all lie below kSNPSignedSize, so the signature checked
  // above covers every claim returned.
  return HardwareClaims{
      .measurement = HexEncode(Slice(report, kSNPMeasurementOffset, kSNPMeasurementSize)),
      .debug = (LoadLE64(report, kSNPPolicyOffset) & kSNPPolicyDebug) != 0,
      .report_data = std::string(Slice(report, kSNPReportDataOffset, 64)),
  };
}

Result<HardwareClaims> VerifyTDX(std::string_view quote, std::string_view root_pem) {
  // The smallest quote reaches through the certification type and size: 764 + 6 = 770 bytes. This
  // keeps the fixed-offset reads in range and the size subtractions below from wrapping.
  if (quote.size() < kTDXCertificationOffset + 6) return Error::New("tdx: quote too short");
  if (LoadLE16(quote, 0) != kTDXQuoteVersion) return Error::New("tdx: quote version is not 4");
  if (LoadLE16(quote, 2) != kTDXAttestationKeyECDSAP256) return Error::New("tdx: attestation key type is not ECDSA P-256");
  if (LoadLE32(quote, kTDXTeeTypeOffset) != kTDXTeeType) return Error::New("tdx: tee type is not TDX");
  uint32_t signature_data_size = LoadLE32(quote, kTDXSignedSize);
  // Both lengths must match exactly, which leaves no room for trailing bytes. A 1770-byte quote
  // needs 1770 - 636 = 1134 here and 1770 - 770 = 1000 for the certification data.
  if (signature_data_size != quote.size() - kTDXSignatureDataOffset) {
    return Error::New("tdx: signature data length does not match the quote");
  }
  if (LoadLE16(quote, kTDXCertificationOffset) != kTDXCertificationPEMChain) {
    return Error::New("tdx: unsupported certification data type");
  }
  uint32_t cert_size = LoadLE32(quote, kTDXCertificationOffset + 2);
  if (cert_size != quote.size() - kTDXCertificationOffset - 6) {
    return Error::New("tdx: certification data length does not match the quote");
  }
  std::vector<base::X509Ptr> chain = ParsePEMChain(Slice(quote, kTDXCertificationOffset + 6, cert_size));
  if (chain.empty()) return Error::New("tdx: certification data holds no certificate");
  // These pointers are borrowed from `chain`, which must stay alive until VerifyChain returns.
  // Index 0 is the leaf and is passed separately.
  std::vector<X509*> intermediates;
  for (size_t i = 1; i < chain.size(); ++i) intermediates.push_back(chain[i].get());
  if (Error error = VerifyChain(chain.front().get(), intermediates, root_pem)) {
    return Error::Prefix("tdx: attestation key certificate", error);
  }
  EVP_PKEY* key = X509_get0_pubkey(chain.front().get());
  if (!key) return Error::New("tdx: attestation key certificate has no usable key");
  auto point = RawECPoint(key);
  // Ties the key written in the quote to the certified one. The key follows the 64-byte signature;
  // a leaf key that is not an EC key, or is on a curve of another size, ends in the same error.
  if (!point.ok() || *point != Slice(quote, kTDXSignatureDataOffset + 64, 64)) {
    return Error::New("tdx: attestation key differs from the certified key");
  }
  // The signature covers the 632 bytes of header and body, not the length, key or certificates
  // after them. Those are held by the size checks, the key comparison and the chain.
  if (!VerifyECDSA(key, EVP_sha256(), Slice(quote, 0, kTDXSignedSize), Slice(quote, kTDXSignatureDataOffset, 64))) {
    return Error::New("tdx: quote signature does not verify with the attestation key");
  }
  // Every claim comes from the signed 632 bytes; the report data, at 568 to 631, is the last field
  // in them.
  return HardwareClaims{
      .measurement = HexEncode(Slice(quote, kTDXMRTDOffset, kTDXMRTDSize)),
      .debug = (LoadLE64(quote, kTDXTDAttributesOffset) & kTDXAttributeDebug) != 0,
      .report_data = std::string(Slice(quote, kTDXReportDataOffset, 64)),
  };
}

}  // namespace tavrik::devservice::hardware
