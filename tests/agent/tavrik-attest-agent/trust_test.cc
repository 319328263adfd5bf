// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <memory>
#include <string>

#include "attest/envelope.h"
#include "crypto/ossl.h"
#include "devservice/keys.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"

namespace tavrik::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::FailsWith;
using testsupport::FailsWithMessage;
using testsupport::Succeeds;

// The subject-public-key-info PEM ("PUBLIC KEY") of any OpenSSL key.
std::string PublicPem(EVP_PKEY* key) {
  base::BioPtr bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key), 1);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // BIO_get_mem_data points data into the buffer the BIO owns, and that text has no terminating
  // NUL to rely on. The bytes are therefore copied out by length before bio is destroyed on
  // return.
  return std::string(data, static_cast<size_t>(size));
}

std::string RsaPublicPem() {
  // The key serves as a well-formed public key of the wrong type. Its type alone is meant to get
  // it refused, so its size has no part in the expected errors.
  base::PkeyPtr key(EVP_RSA_gen(1024));
  EXPECT_NE(key, nullptr);
  return PublicPem(key.get());
}

// One public key in two forms: pem is what a test feeds in, raw is what it expects to find in the
// Config or in the parsed list.
struct Ed25519Key {
  std::string raw;  // 32 bytes
  std::string pem;
};

Ed25519Key NewEd25519Key() {
  auto pair = devservice::GenerateEd25519().value();
  // Both forms come from the same public_key bytes, so raw and pem cannot drift apart.
  return {pair.public_key, devservice::Ed25519PublicPem(pair.public_key).value()};
}

// The PEM text with its label replaced.
std::string Relabel(std::string pem, const std::string& from, const std::string& to) {
  // The search starts from the beginning on each pass and stops once from is gone, so to must not
  // contain from or the loop would not end. A PEM block carries its label twice, in the BEGIN and
  // the END line, so one block takes two replacements.
  for (size_t at; (at = pem.find(from)) != std::string::npos;) pem.replace(at, from.size(), to);
  return pem;
}

// GoogleTest builds a new fixture object for each test, so a test starts with three new keys, its
// own directory and a default Config, and nothing stored by one test is seen by the next.
class LoadTrustTest : public ::testing::Test {
 protected:
  std::string File(const std::string& text) {
    // The counter gives each call its own path, so a test can hold several files at once, as the
    // case table in FailuresNameTheSourceAndTrustNothing does.
    const std::string path = dir_ / ("key" + std::to_string(files_++) + ".pem");
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // whole text is on disk before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  testsupport::TempDir dir_;
  int files_ = 0;
  Ed25519Key first_ = NewEd25519Key();
  Ed25519Key second_ = NewEd25519Key();
  Ed25519Key third_ = NewEd25519Key();
  Config cfg_;
};

TEST_F(LoadTrustTest, BlocksAreTrustedInOrder) {
  // Text before, between and after the blocks must be skipped, while second_ and third_ follow
  // each other directly. The first block becomes response_pub and the later ones fill
  // response_pub_alt in file order.
  const std::string text = "issued 2024\n" + first_.pem + "\nrotation:\n" + second_.pem + third_.pem + "end\n";
  ASSERT_THAT(LoadTrust(base::Env::Default(), cfg_, File(text), ""), Succeeds());
  EXPECT_EQ(cfg_.response_pub, first_.raw);
  EXPECT_THAT(cfg_.response_pub_alt, ElementsAre(second_.raw, third_.raw));

  // A separate Config, because cfg_ now holds three keys and would hide whether a lone block
  // leaves the alternates empty.
  Config inline_cfg;
  ASSERT_THAT(LoadTrust(base::Env::Default(), inline_cfg, "", first_.pem), Succeeds());
  EXPECT_EQ(inline_cfg.response_pub, first_.raw);
  EXPECT_THAT(inline_cfg.response_pub_alt, IsEmpty());
}

TEST_F(LoadTrustTest, NothingConfiguredTrustsNothing) {
  // Two empty sources count as nothing configured and succeed. Inline text made up of white space
  // is different: it counts as configured and fails with "no PEM block" in the failure table.
  ASSERT_THAT(LoadTrust(base::Env::Default(), cfg_, "", ""), Succeeds());
  EXPECT_TRUE(cfg_.response_pub.empty());
  EXPECT_THAT(cfg_.response_pub_alt, IsEmpty());
}

TEST_F(LoadTrustTest, FileWinsOverInlineText) {
  // The inline text would fail if it were parsed, so success here shows that a given path keeps it
  // from being read at all.
  ASSERT_THAT(LoadTrust(base::Env::Default(), cfg_, File(second_.pem), "not a key at all"), Succeeds());
  EXPECT_EQ(cfg_.response_pub, second_.raw);
  EXPECT_THAT(cfg_.response_pub_alt, IsEmpty());
}

TEST_F(LoadTrustTest, AnyLabelIsAcceptedForAnEd25519Key) {
  // The label changes in both the BEGIN and the END line while the body stays the same, so
  // acceptance has to rest on the decoded key and not on the label.
  const std::string pem = Relabel(first_.pem, "PUBLIC KEY", "CERTIFICATE");
  ASSERT_THAT(LoadTrust(base::Env::Default(), cfg_, "", pem), Succeeds());
  EXPECT_EQ(cfg_.response_pub, first_.raw);
}

TEST_F(LoadTrustTest, FailuresNameTheSourceAndTrustNothing) {
  attest::X25519PrivateKey x25519 = attest::X25519PrivateKey::Generate(base::Env::Default()).value();
  // The PEM framing is well formed, so this block gets past the search for blocks and fails when
  // its body is read as a key.
  const std::string not_a_key = "-----BEGIN PUBLIC KEY-----\nAAECAwQF\n-----END PUBLIC KEY-----\n";
  // A failure in the file is reported under the flag's name, a failure in the inline text under
  // the TAVRIK_ATTEST_RESPONSE_PUBKEY name. The missing and empty file cases also pass a good
  // inline key, which must not be used as a fallback.
  struct Case {
    const char* name;
    std::string path;  // empty: the inline text is the source
    std::string inline_pem;
    std::string error;  // exact, or the prefix when `prefix_only`
    bool prefix_only = false;
  } cases[] = {
      {"missing file", dir_ / "missing.pem", first_.pem,
       "--attest-response-pubkey: open " + dir_ / "missing.pem" + ": no such file or directory"},
      {"empty file", File(""), first_.pem, "--attest-response-pubkey: attest: no PEM block"},
      {"blank inline text", "", " \n\t\n ", "TAVRIK_ATTEST_RESPONSE_PUBKEY: attest: no PEM block"},
      {"Ed25519 then RSA", File(first_.pem + RsaPublicPem()), "",
       "--attest-response-pubkey: attest: key is RSA public key, want ed25519"},
      {"X25519 inline", "", PublicPem(x25519.Pkey().get()),
       "TAVRIK_ATTEST_RESPONSE_PUBKEY: attest: key is X25519 public key, want ed25519"},
      {"not a key structure", File(first_.pem + not_a_key), "", "--attest-response-pubkey: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    // Marker values that a failed load must leave alone. Two cases put a good block ahead of the
    // bad one, so storing keys while still reading would overwrite "previous" and be caught below.
    cfg.response_pub = "previous";
    cfg.response_pub_alt = {"previous alt"};
    base::Error error = LoadTrust(base::Env::Default(), cfg, c.path, c.inline_pem);
    if (c.prefix_only) {
      EXPECT_THAT(error, FailsWithMessage(StartsWith(c.error)));
    } else {
      EXPECT_THAT(error, FailsWith(c.error));
    }
    EXPECT_EQ(cfg.response_pub, "previous");
    EXPECT_THAT(cfg.response_pub_alt, ElementsAre("previous alt"));
  }
}

TEST(ParseResponsePubs, StopsAtTheFirstBadBlock) {
  Ed25519Key key = NewEd25519Key();
  // The bad block sits between two good ones, and the result is an error, not the list of good
  // keys. Called directly, the parser gives the bare message; the source prefix seen in the
  // LoadTrust cases is absent.
  EXPECT_THAT(ParseResponsePubs(key.pem + RsaPublicPem() + key.pem),
              FailsWith("attest: key is RSA public key, want ed25519"));
  // A BEGIN line without its END line does not count as a block, so the error is the same as for
  // text with no block.
  EXPECT_THAT(ParseResponsePubs("-----BEGIN PUBLIC KEY-----\nnot closed\n"), FailsWith("attest: no PEM block"));
  // Duplicates are kept: the same key twice gives two entries.
  auto keys = ParseResponsePubs(key.pem + key.pem);
  ASSERT_THAT(keys, Succeeds());
  EXPECT_THAT(*keys, ElementsAre(key.raw, key.raw));
}

// Either a key or an https scheme in any letter case is enough to keep quiet. Without a key,
// everything else in the table warns, including an empty URL, one that does not parse and a scheme
// that is neither http nor https.
TEST(WarnUnauthenticated, WarnsOnlyWithoutKeyAndWithoutHTTPS) {
  struct Case {
    std::string url;
    bool has_key;
    bool warns;
  } cases[] = {
      {.url = "HTTPS://attest.example", .has_key = false, .warns = false},
      {.url = "https://attest.example/base/", .has_key = false, .warns = false},
      {.url = "http://attest.example", .has_key = false, .warns = true},
      {.url = "HtTp://attest.example", .has_key = false, .warns = true},
      {.url = "://not a url", .has_key = false, .warns = true},
      {.url = "", .has_key = false, .warns = true},
      {.url = "ftp://attest.example", .has_key = false, .warns = true},
      {.url = "http://attest.example", .has_key = true, .warns = false},
      {.url = "://not a url", .has_key = true, .warns = false},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the record count below belongs to this one call.
    testsupport::LogCapture log;
    WarnUnauthenticated(c.url, c.has_key, *log.logger());
    auto records = log.Records();
    if (!c.warns) {
      EXPECT_THAT(records, IsEmpty()) << c.url;
      continue;
    }
    // This has to be an ASSERT, since the lines below index records[0].
    ASSERT_EQ(records.size(), 1u) << c.url;
    EXPECT_EQ(records[0]["level"], "WARN");
    EXPECT_EQ(records[0]["msg"],
              "attest service responses are NOT authenticated (plain http and no --attest-response-pubkey); an "
              "on-path host could substitute the sealed token");
    // The level and msg fields checked above plus one more make three, so an attribute added to
    // the warning would raise the count and fail here.
    EXPECT_EQ(records[0].size(), 3u) << "no attributes: " << records[0];
  }
}

}  // namespace
}  // namespace tavrik::agent
