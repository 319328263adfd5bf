#include "attest/respsig.h"

#include <cstdint>

#include "attest/ed25519.h"
#include "attest/ossl.h"

namespace tavrik::attest {
namespace {

void AppendItem(std::string& out, std::string_view item) {
  uint64_t size = item.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
  out += item;
}

}  // namespace

std::string message(const ResponseSigningInput& input) {
  std::string renew_until = input.RenewUntil.IsZero() ? std::string() : base::FormatRFC3339UTC(input.RenewUntil);
  std::string encoded;
  encoded.reserve(10 * 8 + kResponseSignatureDomain.size() + input.Kind.size() + input.ID.size() +
                  input.EphemeralPub.size() + input.Challenge.size() + input.Sealed.EphemeralPub.size() +
                  input.Sealed.Nonce.size() + input.Sealed.Ciphertext.size() + input.RenewalID.size() +
                  renew_until.size());
  AppendItem(encoded, kResponseSignatureDomain);
  AppendItem(encoded, input.Kind);
  AppendItem(encoded, input.ID);
  AppendItem(encoded, input.EphemeralPub);
  AppendItem(encoded, input.Challenge);
  AppendItem(encoded, input.Sealed.EphemeralPub);
  AppendItem(encoded, input.Sealed.Nonce);
  AppendItem(encoded, input.Sealed.Ciphertext);
  AppendItem(encoded, input.RenewalID);
  AppendItem(encoded, renew_until);
  return Sha256(encoded);
}

const base::Error& ErrResponseSignature() {
  static const base::Error error = base::Error::New("attest: response signature missing or invalid");
  return error;
}

base::Error VerifyResponse(std::string_view public_key, const ResponseSigningInput& input,
                           std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return ErrResponseSignature();
  }
  if (!VerifyEd25519(public_key, message(input), signature)) return ErrResponseSignature();
  return base::Error();
}

}  // namespace tavrik::attest
