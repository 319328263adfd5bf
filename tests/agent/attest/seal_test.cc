// SPDX-License-Identifier: Apache-2.0
// Opening sealed envelopes: vectors from an independent implementation,
// every failure in the order Open checks them, secret wiping, hostile input.
#include "attest/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "attest_testing.h"
#include "protocol/api.h"
#include "sealing/seal.h"
#include "support/error_matchers.h"
#include "support/wipe_recording_env.h"

namespace tavrik::attest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::FailsWith;
using testsupport::FailsWithSentinel;
using testing::Hex;
using testing::LoadVectors;
using testing::Unbase64;

X25519PrivateKey KeyFromHex(std::string_view hex) {
  base::Result<X25519PrivateKey> key = X25519PrivateKey::FromRaw(Hex(hex));
  EXPECT_THAT(key, testsupport::Succeeds());
  return std::move(key).value();
}

Envelope EnvelopeFromVector(const base::Json& sealed) {
  return Envelope{Unbase64(sealed["ephemeralPub"]), Unbase64(sealed["nonce"]), Unbase64(sealed["ciphertext"])};
}

// True when `error` is the sentinel itself, not merely wrapping it.
bool IsBareSentinel(const base::Error& error) { return error.rep() == ErrOpenEnvelope().rep(); }

TEST(EnvelopeVectors, OpenAndSealMatchTheIndependentImplementation) {
  base::Json vectors = LoadVectors("envelope.json");
  X25519PrivateKey recipient = KeyFromHex(vectors["recipientPrivateHex"].get<std::string>());
  ASSERT_EQ(recipient.PublicBytes(), Hex(vectors["recipientPublicHex"].get<std::string>()));
  ASSERT_EQ(vectors["cases"].size(), 3u);

  for (const base::Json& vector : vectors["cases"]) {
    SCOPED_TRACE(vector["name"].get<std::string>());
    std::string aad = vector.contains("releaseId")
                          ? SealAad(vector["releaseId"].get<std::string>())
                          : RenewalAad(vector["renewalId"].get<std::string>(), vector["challenge"].get<std::string>());
    EXPECT_EQ(aad, vector["aad"].get<std::string>());
    Envelope envelope = EnvelopeFromVector(vector["sealed"]);

    base::Result<base::SecretBytes> opened = Open(recipient, envelope, aad, base::Env::Default());
    ASSERT_THAT(opened, testsupport::Succeeds());
    EXPECT_EQ(opened->view(), vector["plaintext"].get<std::string>());

    // The intermediate values agree too, so a mismatch points at its step.
    X25519PrivateKey ephemeral = KeyFromHex(vector["ephemeralPrivateHex"].get<std::string>());
    ASSERT_EQ(ephemeral.PublicBytes(), envelope.ephemeral_pub);
    base::Result<base::PkeyPtr> peer = ParseX25519Public(envelope.ephemeral_pub);
    ASSERT_TRUE(peer.ok());
    base::Result<base::SecretBytes> shared = X25519SharedSecret(recipient.Pkey().get(), peer->get());
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(shared->view(), Hex(vector["sharedSecretHex"].get<std::string>()));
    base::Result<base::SecretBytes> key = DeriveKey(*shared, envelope.ephemeral_pub, recipient.PublicBytes());
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->view(), Hex(vector["derivedKeyHex"].get<std::string>()));

    // The development service seals to the same bytes given the same
    // one-time key and nonce.
    base::Result<Envelope> resealed = SealWith(ephemeral, envelope.nonce, recipient.PublicBytes(),
                                                           vector["plaintext"].get<std::string>(), aad);
    ASSERT_THAT(resealed, testsupport::Succeeds());
    EXPECT_EQ(*resealed, envelope);
  }
}

// A freshly sealed envelope and its key, for the failure cases.
class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<X25519PrivateKey> key = X25519PrivateKey::Generate(base::Env::Default());
    ASSERT_TRUE(key.ok());
    key_ = std::move(key).value();
    base::Result<Envelope> sealed = Seal(key_.PublicBytes(), "header.claims.signature", SealAad("r1"), base::Env::Default());
    ASSERT_THAT(sealed, testsupport::Succeeds());
    envelope_ = *sealed;
  }

  X25519PrivateKey key_;
  Envelope envelope_;
};

TEST_F(OpenTest, OpensWithTheReleaseItWasSealedFor) {
  base::Result<base::SecretBytes> opened = Open(key_, envelope_, SealAad("r1"), base::Env::Default());
  ASSERT_THAT(opened, testsupport::Succeeds());
  EXPECT_EQ(opened->view(), "header.claims.signature");
}

struct KeyCase {
  const char* name;
  std::function<X25519PrivateKey()> make;
};

TEST_F(OpenTest, RefusesAnAbsentOrForeignKey) {
  const std::vector<KeyCase> cases = {
      {"default-constructed", [] { return X25519PrivateKey(); }},
      {"Ed25519 key", [] { return X25519PrivateKey(base::PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"))); }},
      {"X448 key", [] { return X25519PrivateKey(base::PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "X448"))); }},
      {"P-256 key", [] { return X25519PrivateKey(base::PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"))); }},
      {"X25519 public key only",
       [this] {
         std::string raw = key_.PublicBytes();
         return X25519PrivateKey(base::PkeyPtr(EVP_PKEY_new_raw_public_key(
             EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size())));
       }},
  };
  EXPECT_THAT(Open(nullptr, envelope_, SealAad("r1"), base::Env::Default()),
              FailsWith("attest: cannot open envelope: need an X25519 private key"));
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    X25519PrivateKey key = c.make();
    base::Result<base::SecretBytes> opened = Open(key, envelope_, SealAad("r1"), base::Env::Default());
    EXPECT_THAT(opened, FailsWith("attest: cannot open envelope: need an X25519 private key"));
    EXPECT_THAT(opened, FailsWithSentinel(ErrOpenEnvelope()));
  }
}

struct FailureCase {
  const char* name;
  std::function<void(Envelope&)> mutate;
  std::string aad;
  // Exactly this message, or, when `prefix` is set, a message starting so.
  std::string message;
  bool prefix = false;
  bool bare_sentinel = false;
};

TEST_F(OpenTest, EachFailureInTheOrderChecked) {
  const std::string kEphemeral = "attest: cannot open envelope: ephemeral key: ";
  const std::string kECDH = "attest: cannot open envelope: ecdh: ";
  const std::string kNonce = "attest: cannot open envelope: bad nonce size";
  const std::string kBare = "attest: cannot open envelope";
  auto low_order = [](std::string point) { return [point](Envelope& e) { e.ephemeral_pub = point; }; };
  std::string one(32, '\0');
  one[0] = 1;
  const std::vector<FailureCase> cases = {
      {"empty envelope", [](Envelope& e) { e = Envelope(); }, SealAad("r1"), kEphemeral, true},
      {"ephemeral key 31 bytes", [](Envelope& e) { e.ephemeral_pub.pop_back(); }, SealAad("r1"), kEphemeral, true},
      {"ephemeral key 33 bytes", [](Envelope& e) { e.ephemeral_pub += 'x'; }, SealAad("r1"), kEphemeral, true},
      {"bad key reported before bad nonce",
       [](Envelope& e) {
         e.ephemeral_pub.pop_back();
         e.nonce.pop_back();
       },
       SealAad("r1"), kEphemeral, true},
      {"all-zero ephemeral key", low_order(std::string(32, '\0')), SealAad("r1"), kECDH, true},
      {"low-order point 1", low_order(one), SealAad("r1"), kECDH, true},
      {"nonce 11 bytes", [](Envelope& e) { e.nonce.pop_back(); }, SealAad("r1"), kNonce},
      {"nonce 13 bytes", [](Envelope& e) { e.nonce += 'x'; }, SealAad("r1"), kNonce},
      {"nonce empty", [](Envelope& e) { e.nonce.clear(); }, SealAad("r1"), kNonce},
      {"other release", [](Envelope&) {}, SealAad("r2"), kBare, false, true},
      {"renewal associated data", [](Envelope&) {}, RenewalAad("r1", ""), kBare, false, true},
      {"no associated data", [](Envelope&) {}, "", kBare, false, true},
      {"nonce changed", [](Envelope& e) { e.nonce[0] ^= 1; }, SealAad("r1"), kBare, false, true},
      {"ciphertext changed", [](Envelope& e) { e.ciphertext[0] ^= 1; }, SealAad("r1"), kBare, false, true},
      {"tag changed", [](Envelope& e) { e.ciphertext.back() ^= 0x80; }, SealAad("r1"), kBare, false, true},
      {"ciphertext 15 bytes", [](Envelope& e) { e.ciphertext.resize(15); }, SealAad("r1"), kBare, false, true},
      {"ciphertext empty", [](Envelope& e) { e.ciphertext.clear(); }, SealAad("r1"), kBare, false, true},
      {"tag only", [](Envelope& e) { e.ciphertext.erase(0, e.ciphertext.size() - 16); }, SealAad("r1"), kBare,
       false, true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope envelope = envelope_;
    c.mutate(envelope);
    Envelope before = envelope;
    base::Result<base::SecretBytes> opened = Open(key_, envelope, c.aad, base::Env::Default());
    ASSERT_FALSE(opened.ok());
    if (c.prefix) {
      EXPECT_THAT(opened.error().message(), StartsWith(c.message));
      EXPECT_GT(opened.error().message().size(), c.message.size()) << "the reason follows";
    } else {
      EXPECT_EQ(opened.error().message(), c.message);
    }
    EXPECT_TRUE(opened.error().Is(ErrOpenEnvelope()));
    EXPECT_EQ(IsBareSentinel(opened.error()), c.bare_sentinel);
    EXPECT_EQ(envelope, before) << "Open must not modify the envelope";
  }
}

TEST_F(OpenTest, AnotherRecipientKeyCannotOpen) {
  base::Result<X25519PrivateKey> other = X25519PrivateKey::Generate(base::Env::Default());
  ASSERT_TRUE(other.ok());
  base::Result<base::SecretBytes> opened = Open(*other, envelope_, SealAad("r1"), base::Env::Default());
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(IsBareSentinel(opened.error()));
}

TEST_F(OpenTest, SaltInTheOtherOrderDerivesAnotherKey) {
  base::Result<X25519PrivateKey> ephemeral = X25519PrivateKey::Generate(base::Env::Default());
  ASSERT_TRUE(ephemeral.ok());
  base::Result<base::PkeyPtr> recipient = ParseX25519Public(key_.PublicBytes());
  ASSERT_TRUE(recipient.ok());
  base::Result<base::SecretBytes> shared = X25519SharedSecret(ephemeral->Pkey().get(), recipient->get());
  ASSERT_TRUE(shared.ok());
  // Own public key first: the sender got the salt backwards.
  base::Result<base::SecretBytes> key = DeriveKey(*shared, key_.PublicBytes(), ephemeral->PublicBytes());
  ASSERT_TRUE(key.ok());
  std::string nonce(12, '\x07');
  base::Result<std::string> ciphertext = GcmSeal(*key, nonce, "token", SealAad("r1"));
  ASSERT_TRUE(ciphertext.ok());

  Envelope envelope{ephemeral->PublicBytes(), nonce, *ciphertext};
  base::Result<base::SecretBytes> opened = Open(key_, envelope, SealAad("r1"), base::Env::Default());
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(IsBareSentinel(opened.error()));
}

TEST(Open, DoesNotModifyTheKey) {
  base::Result<X25519PrivateKey> key = X25519PrivateKey::Generate(base::Env::Default());
  ASSERT_TRUE(key.ok());
  base::Result<base::SecretBytes> raw_before = key->RawPrivate();
  ASSERT_TRUE(raw_before.ok());
  std::string public_before = key->PublicBytes();
  base::Result<Envelope> sealed = Seal(key->PublicBytes(), "t", SealAad("r"), base::Env::Default());
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(Open(*key, *sealed, SealAad("r"), base::Env::Default()).ok());
  base::Result<base::SecretBytes> raw_after = key->RawPrivate();
  ASSERT_TRUE(raw_after.ok());
  EXPECT_EQ(raw_after->view(), raw_before->view());
  EXPECT_EQ(key->PublicBytes(), public_before);
}

class WipeTest : public OpenTest {
 protected:

  // Both secrets were wiped, 32 bytes each, and every byte was zero.
  void ExpectBothSecretsWiped() {
    ASSERT_EQ(observed_.size(), 2u);
    std::vector<std::string> kinds;
    for (const auto& [what, bytes] : observed_) {
      kinds.push_back(what);
      EXPECT_EQ(bytes, std::string(32, '\0'));
    }
    EXPECT_THAT(kinds, ::testing::UnorderedElementsAre(SecretName(SecretKind::kSharedSecret),
                                                       SecretName(SecretKind::kDerivedKey)));
  }

  // What each wipe left: the secret's name -> its bytes.
  testsupport::WipeRecordingEnv env_;
  std::map<std::string, std::string>& observed_ = env_.wiped;
};

TEST_F(WipeTest, SecretsAreZeroAfterSuccess) {
  ASSERT_TRUE(Open(key_, envelope_, SealAad("r1"), env_).ok());
  ExpectBothSecretsWiped();
}

TEST_F(WipeTest, SecretsAreZeroAfterAuthenticationFailure) {
  ASSERT_FALSE(Open(key_, envelope_, SealAad("r2"), env_).ok());
  ExpectBothSecretsWiped();
}

TEST_F(WipeTest, SecretsAreZeroAfterBadNonce) {
  envelope_.nonce.pop_back();
  ASSERT_FALSE(Open(key_, envelope_, SealAad("r1"), env_).ok());
  ExpectBothSecretsWiped();
}

TEST_F(WipeTest, NoSecretExistsBeforeKeyAgreement) {
  envelope_.ephemeral_pub.pop_back();
  ASSERT_FALSE(Open(key_, envelope_, SealAad("r1"), env_).ok());
  envelope_.ephemeral_pub = std::string(32, '\0');
  ASSERT_FALSE(Open(key_, envelope_, SealAad("r1"), env_).ok());
  EXPECT_TRUE(observed_.empty());
}

TEST(Zero, OverwritesInPlace) {
  std::string empty;
  Zero(empty);
  EXPECT_TRUE(empty.empty());

  std::string token = "eyJhbGciOiJFZERTQSJ9.payload.signature";
  const char* storage = token.data();
  Zero(token);
  EXPECT_EQ(token, std::string(38, '\0'));
  EXPECT_EQ(token.data(), storage);

  std::vector<uint8_t> key(32, 0xab);
  Zero(std::span<uint8_t>(key));
  EXPECT_EQ(key, std::vector<uint8_t>(32, 0));

  base::SecretBytes secret(std::string_view("secret"));
  Zero(secret);
  EXPECT_EQ(secret.view(), std::string(6, '\0'));
}

TEST(X25519PrivateKey, RawFormRoundTrips) {
  base::Result<X25519PrivateKey> key = X25519PrivateKey::Generate(base::Env::Default());
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(key->IsX25519());
  EXPECT_EQ(key->PublicBytes().size(), 32u);
  base::Result<base::SecretBytes> raw = key->RawPrivate();
  ASSERT_TRUE(raw.ok());
  base::Result<X25519PrivateKey> again = X25519PrivateKey::FromRaw(raw->view());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->PublicBytes(), key->PublicBytes());

  EXPECT_FALSE(X25519PrivateKey::FromRaw(std::string(31, 'k')).ok());
  EXPECT_FALSE(X25519PrivateKey::FromRaw("").ok());
  EXPECT_FALSE(X25519PrivateKey().RawPrivate().ok());
}

TEST(DevServiceSeal, UsesAFreshKeyAndNonceEachTime) {
  base::Result<X25519PrivateKey> key = X25519PrivateKey::Generate(base::Env::Default());
  ASSERT_TRUE(key.ok());
  base::Result<Envelope> first = Seal(key->PublicBytes(), "token", RenewalAad("rn", "c"), base::Env::Default());
  base::Result<Envelope> second = Seal(key->PublicBytes(), "token", RenewalAad("rn", "c"), base::Env::Default());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->ephemeral_pub, second->ephemeral_pub);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_EQ(first->nonce.size(), 12u);
  EXPECT_EQ(first->ciphertext.size(), 5u + 16u);
  EXPECT_FALSE(Seal("short", "token", "", base::Env::Default()).ok());
}

TEST(OpenHostile, LargeEnvelopeFailsCleanly) {
  base::Result<X25519PrivateKey> key = X25519PrivateKey::Generate(base::Env::Default());
  ASSERT_TRUE(key.ok());
  std::string big_token(8 << 20, 't');
  base::Result<Envelope> sealed = Seal(key->PublicBytes(), big_token, SealAad("r"), base::Env::Default());
  ASSERT_TRUE(sealed.ok());
  base::Result<base::SecretBytes> opened = Open(*key, *sealed, SealAad("r"), base::Env::Default());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->view(), big_token);

  sealed->ciphertext[4 << 20] ^= 1;
  opened = Open(*key, *sealed, SealAad("r"), base::Env::Default());
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(IsBareSentinel(opened.error()));
}

TEST(OpenHostile, RandomEnvelopesNeverOpenAndAlwaysNameTheSentinel) {
  base::Result<X25519PrivateKey> key = X25519PrivateKey::Generate(base::Env::Default());
  ASSERT_TRUE(key.ok());
  std::mt19937 random(20240611);
  auto bytes = [&random](size_t size) {
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
  };
  const size_t kSizes[] = {0, 1, 11, 12, 13, 15, 16, 17, 31, 32, 33, 64, 1000};
  for (int round = 0; round < 300; ++round) {
    Envelope envelope{bytes(kSizes[random() % std::size(kSizes)]), bytes(kSizes[random() % std::size(kSizes)]),
                      bytes(kSizes[random() % std::size(kSizes)])};
    base::Result<base::SecretBytes> opened = Open(*key, envelope, bytes(random() % 40), base::Env::Default());
    ASSERT_FALSE(opened.ok());
    ASSERT_TRUE(opened.error().Is(ErrOpenEnvelope())) << opened.error().message();
  }
}

}  // namespace
}  // namespace tavrik::attest
