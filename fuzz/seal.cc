// SPDX-License-Identifier: Apache-2.0
// The sealed envelope, opened with a fixed X25519 key, and the answer
// signature over it. Input: a mode byte, then
//   0: lengths of the one-time key, nonce and associated data (a byte
//      each), those bytes, then the ciphertext: an envelope as received;
//   1: a 32-byte one-time scalar, a 12-byte nonce, an 8-byte position,
//      the associated data up to NUL, then the token: sealed here;
//   2: an envelope's JSON text, as a service sends it;
//   3: an 8-byte position, NUL-separated fields of a signed answer.
//
// Properties: what is sealed to the key opens to the same token, and any
// single changed bit makes opening fail; a signed answer verifies, and no
// longer does once any bit of its signature changes.

#include <string>

#include "attest/envelope.h"
#include "attest/respsig.h"
#include "devservice/keys.h"
#include "env/env.h"
#include "fuzz_input.h"
#include "json/json.h"
#include "sealing/seal.h"
#include "sealing/sign.h"

using tavrik::attest::Envelope;
using tavrik::attest::X25519PrivateKey;

namespace {

const X25519PrivateKey& FixedKey() {
  static const X25519PrivateKey key = [] {
    auto made = X25519PrivateKey::FromRaw(std::string(32, '\x5a'));
    FUZZ_CHECK(made.ok());
    return std::move(made).value();
  }();
  return key;
}

void FlipBit(Envelope& envelope, uint64_t position) {
  std::string* parts[] = {&envelope.ephemeral_pub, &envelope.nonce, &envelope.ciphertext};
  const size_t bits = 8 * (envelope.ephemeral_pub.size() + envelope.nonce.size() + envelope.ciphertext.size());
  position %= bits;
  for (std::string* part : parts) {
    if (position < 8 * part->size()) {
      (*part)[position / 8] = static_cast<char>((*part)[position / 8] ^ (1 << (position % 8)));
      return;
    }
    position -= 8 * part->size();
  }
}

void SealAndOpen(tavrik::fuzz::FuzzInput& input) {
  std::string scalar(input.Bytes(32));
  scalar.resize(32, '\0');
  std::string nonce(input.Bytes(tavrik::attest::kGCMNonceSize));
  nonce.resize(tavrik::attest::kGCMNonceSize, '\0');
  const uint64_t position = input.Word();
  const std::string_view aad = input.Field();
  const std::string_view token = input.Rest();

  auto one_time = X25519PrivateKey::FromRaw(scalar);
  FUZZ_CHECK(one_time.ok());
  auto sealed =
      tavrik::attest::SealWith(*one_time, nonce, FixedKey().PublicBytes(), token, aad);
  if (!sealed.ok()) return;  // a low-order one-time key has no shared secret
  auto opened = tavrik::attest::Open(FixedKey(), *sealed, aad, tavrik::base::Env::Default());
  FUZZ_CHECK(opened.ok() && opened->view() == token);

  FlipBit(*sealed, position);
  FUZZ_CHECK(!tavrik::attest::Open(FixedKey(), *sealed, aad, tavrik::base::Env::Default()).ok());
}

void SignAndVerify(tavrik::fuzz::FuzzInput& input) {
  static const auto signer = [] {
    auto pair = tavrik::devservice::Ed25519FromSeed(std::string(32, '\x17'));
    FUZZ_CHECK(pair.ok());
    return std::move(pair).value();
  }();
  const uint64_t position = input.Word();
  tavrik::attest::ResponseSigningInput answer;
  answer.kind = input.Field();
  answer.id = input.Field();
  answer.ephemeral_pub = input.Field();
  answer.challenge = input.Field();
  answer.sealed.ephemeral_pub = input.Field();
  answer.sealed.nonce = input.Field();
  answer.sealed.ciphertext = input.Field();
  answer.renewal_id = input.Field();
  answer.renew_until = tavrik::base::Time::FromUnixNanos(static_cast<int64_t>(input.Word()));

  auto signature = tavrik::attest::SignResponse(signer.private_key.view(), answer);
  FUZZ_CHECK(signature.ok());
  FUZZ_CHECK(tavrik::attest::VerifyResponse(signer.public_key, answer, *signature).ok());
  std::string forged = *signature;
  const size_t bit = position % (8 * forged.size());
  forged[bit / 8] = static_cast<char>(forged[bit / 8] ^ (1 << (bit % 8)));
  FUZZ_CHECK(!tavrik::attest::VerifyResponse(signer.public_key, answer, forged).ok());
  (void)tavrik::attest::VerifyResponse(signer.public_key, answer, input.Rest());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrik::fuzz::FuzzInput input(data, size);
  switch (input.Byte() % 4) {
    case 0: {
      const size_t key_size = input.Byte();
      const size_t nonce_size = input.Byte();
      const size_t aad_size = input.Byte();
      Envelope envelope;
      envelope.ephemeral_pub = input.Bytes(key_size);
      envelope.nonce = input.Bytes(nonce_size);
      const std::string_view aad = input.Bytes(aad_size);
      envelope.ciphertext = input.Rest();
      (void)tavrik::attest::Open(FixedKey(), envelope, aad, tavrik::base::Env::Default());
      break;
    }
    case 1:
      SealAndOpen(input);
      break;
    case 2:
      if (auto json = tavrik::base::ParseJson(input.Rest()); json.ok()) {
        if (auto envelope = tavrik::attest::EnvelopeFromJson(*json); envelope.ok()) {
          (void)tavrik::attest::Open(FixedKey(), *envelope, "tavrik-release:r1", tavrik::base::Env::Default());
        }
      }
      break;
    default:
      SignAndVerify(input);
      break;
  }
  return 0;
}
