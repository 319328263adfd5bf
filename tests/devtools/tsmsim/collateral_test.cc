// SPDX-License-Identifier: Apache-2.0
// The simulator's collateral, as the development service serves it at the
// vendors' paths: each answer is found by path and parameters, and what it
// holds is signed by the simulator's keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "text/hex.h"
#include "json/json.h"
#include "devservice/collateral.h"
#include "hwreport/bytes.h"
#include "hwreport/certs.h"
#include "hwreport/ecdsa.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"
#include "tsmsim/collateral.h"
#include "tsmsim/keys.h"

namespace tavrik::tsmsim {
namespace {

using testsupport::Must;

// A simulator's keys and the collateral made from them, passed through the manifest text and its
// parser. The tests ask for documents by path and check them against these same keys, so both must
// come from one instance.
struct Served {
  // The time is fixed, so the dates inside the documents do not depend on when the test runs.
  Served() : keys(Must(LoadOrCreateKeys(dir / "state"))) {
    collateral = Must(devservice::Collateral::Parse(Must(MakeCollateralManifest(keys, base::Time::FromUnix(1'800'000'000)))));
  }
  // There are three outcomes: no value if the path is not collateral, a 404 reply if the path is
  // known but its parameters are not, and a 200 reply with the document.
  std::optional<devservice::Reply> Get(std::string target) const {
    return collateral.Answer(devservice::Request{"GET", std::move(target), {}, ""});
  }
  // Members are initialized in the order of declaration, and `keys` is loaded from a path below
  // `dir`, so `dir` has to stay first.
  testsupport::TempDir dir;
  SimKeys keys;
  devservice::Collateral collateral;
};

// Built on first use and shared by the tests of this process, which keeps key generation to one
// run. It is handed out as const because the tests rely on it not changing.
const Served& Shared() {
  static const Served* served = new Served();
  return *served;
}

// The name is compared exactly, including case, and the first match wins. A missing header gives
// an empty string, which the caller's StartsWith check then refuses.
std::string HeaderOf(const devservice::Reply& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers) {
    if (key == name) return value;
  }
  return "";
}

TEST(CollateralTest, TCBInfoAndQEIdentityAreSignedByTheTCBSigningKey) {
  const Served& s = Shared();
  base::X509Ptr signer = Must(hwreport::ParseCertificateDer(s.keys.tcb_signing_der));
  const std::pair<std::string, std::string> documents[] = {
      {"/tdx/certification/v4/tcb?fmspc=00806F050000", "tcbInfo"},  // the parameter in either case
      {"/tdx/certification/v4/qe/identity?update=standard", "enclaveIdentity"}};
  for (const auto& [target, member] : documents) {
    std::optional<devservice::Reply> reply = s.Get(target);
    ASSERT_TRUE(reply.has_value()) << target;
    ASSERT_EQ(reply->status, 200) << target;
    // The body has the form {"tcbInfo":DOCUMENT,"signature":"HEX"}, with the other member name for
    // the QE identity.
    std::string prefix = "{\"" + member + "\":", separator = ",\"signature\":\"";
    ASSERT_TRUE(reply->body.starts_with(prefix)) << reply->body;
    // Searching from the end finds the signature member itself, even if the same text also
    // occurred within the document.
    size_t end = reply->body.rfind(separator);
    // The signature covers the document's exact bytes, so the text is cut out of the body. Parsing
    // and writing it again could change spacing or member order and break the verification.
    std::string signed_text = reply->body.substr(prefix.size(), end - prefix.size());
    // The 2 drops the closing quote and brace after the hex digits.
    std::string signature = Must(hwreport::ParseHex(
        reply->body.substr(end + separator.size(), reply->body.size() - end - separator.size() - 2)));
    EXPECT_TRUE(hwreport::VerifyEcdsa(X509_get0_pubkey(signer.get()), EVP_sha256(), signed_text, signature)) << target;
    // Header values cannot hold line breaks, so the PEM chain is percent-encoded: %20 is a space
    // and %0A a line feed.
    EXPECT_THAT(HeaderOf(*reply, target.find("tcb?") != std::string::npos ? "TCB-Info-Issuer-Chain"
                                                                          : "SGX-Enclave-Identity-Issuer-Chain"),
                ::testing::StartsWith("-----BEGIN%20CERTIFICATE-----%0A"));
  }
  // The same document is asked for with the fmspc in lower case here, in upper case above.
  base::Json tcb_info = Must(base::ParseJson(s.Get("/tdx/certification/v4/tcb?fmspc=00806f050000")->body));
  EXPECT_EQ(tcb_info["tcbInfo"]["tcbLevels"][0]["tcbStatus"], "UpToDate");
  EXPECT_EQ(tcb_info["tcbInfo"]["tcbLevels"][0]["tcb"]["pcesvn"], s.keys.platform.tdx.pce_svn);
}

// A verifier that reads its clock in whole seconds, run in the second the
// collateral was made, must not find it issued in the future.
TEST(CollateralTest, IssuedInWholeSeconds) {
  const Served& s = Shared();
  // The time is one nanosecond short of the next second. Rounding to the nearest second would give
  // 08:00:01, so the expected 08:00:00 shows that the fraction is dropped.
  devservice::Collateral collateral = Must(devservice::Collateral::Parse(
      Must(MakeCollateralManifest(s.keys, base::Time::FromUnix(1'800'000'000, 999'999'999)))));
  for (const std::string target :
       {"/tdx/certification/v4/tcb?fmspc=00806f050000", "/tdx/certification/v4/qe/identity?update=standard"}) {
    base::Json document = Must(base::ParseJson(collateral.Answer(devservice::Request{"GET", target, {}, ""})->body));
    // The two documents have different outer members but the same date fields, so one pair of
    // checks serves both.
    const base::Json& body = document.contains("tcbInfo") ? document["tcbInfo"] : document["enclaveIdentity"];
    EXPECT_EQ(body["issueDate"], "2027-01-15T08:00:00Z") << target;
    // The next update is 30 days after the issue date: January 15 plus 30 days is February 14.
    EXPECT_EQ(body["nextUpdate"], "2027-02-14T08:00:00Z") << target;
  }
}

TEST(CollateralTest, CRLsAreSignedByTheirIssuers) {
  const Served& s = Shared();
  const std::pair<std::string, std::string> crls[] = {
      {"/sgx/certification/v4/pckcrl?ca=processor&encoding=der", s.keys.platform_ca_der},
      {"/sgx/certification/v4/rootcacrl", s.keys.tdx_root_der}};
  for (const auto& [target, issuer_der] : crls) {
    std::optional<devservice::Reply> reply = s.Get(target);
    ASSERT_TRUE(reply.has_value() && reply->status == 200) << target;
    // The root CA's CRL is served as hex text, while the other is asked for with encoding=der and
    // comes as raw bytes.
    std::string der = target.ends_with("rootcacrl") ? Must(hwreport::ParseHex(reply->body)) : reply->body;
    // d2i_X509_CRL moves the pointer it is given past the bytes it reads, so it gets a separate
    // cursor into `der`.
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    base::OpenSslPtr<X509_CRL, X509_CRL_free> crl(d2i_X509_CRL(nullptr, &cursor, static_cast<long>(der.size())));
    ASSERT_NE(crl, nullptr) << target;
    base::X509Ptr issuer = Must(hwreport::ParseCertificateDer(issuer_der));
    // X509_CRL_verify returns 1 for a good signature, 0 for a bad one and a negative number on
    // error, so the result is compared with 1 and not taken as a truth value.
    EXPECT_EQ(X509_CRL_verify(crl.get(), X509_get0_pubkey(issuer.get())), 1) << target;
  }
}

TEST(CollateralTest, SNPCertificatesAreFoundByProductChipAndTCB) {
  const Served& s = Shared();
  std::optional<devservice::Reply> chain = s.Get("/vcek/v1/Genoa/cert_chain");
  ASSERT_TRUE(chain.has_value());
  // The issuing ASK comes first and the root ARK last.
  EXPECT_EQ(chain->body, hwreport::CertificatePem(s.keys.ask_der) + hwreport::CertificatePem(s.keys.ark_der));
  // The chip is named in the path by its hex id, while the TCB levels are query parameters. The
  // values 10, 0, 23 and 84 are those the VCEK was issued for.
  std::string vcek_path = "/vcek/v1/Genoa/" + base::HexEncode(s.keys.platform.snp.chip_id);
  std::optional<devservice::Reply> vcek = s.Get(vcek_path + "?blSPL=10&teeSPL=0&snpSPL=23&ucodeSPL=84");
  ASSERT_TRUE(vcek.has_value());
  EXPECT_EQ(vcek->body, s.keys.vcek_der);
  // A known path with other parameters is not found; other paths are not collateral.
  EXPECT_EQ(s.Get(vcek_path + "?blSPL=9&teeSPL=0&snpSPL=23&ucodeSPL=84")->status, 404);
  EXPECT_EQ(s.Get("/tdx/certification/v4/tcb?fmspc=000000000000")->status, 404);
  EXPECT_FALSE(s.Get("/v1/releases/r/attest").has_value());
}

TEST(CollateralTest, AMalformedManifestIsRefused) {
  EXPECT_THAT(devservice::Collateral::Parse("{}"), testsupport::FailsWith("the collateral manifest is not a JSON array"));
  // Entries are counted from 1 in the message, so the first one, which lacks a body here, is entry
  // 1.
  EXPECT_THAT(devservice::Collateral::Parse(R"([{"path":"/x"}])"),
              testsupport::FailsWith("collateral entry 1: wants \"path\" and \"body\" strings"));
}

}  // namespace
}  // namespace tavrik::tsmsim
