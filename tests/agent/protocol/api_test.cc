// SPDX-License-Identifier: Apache-2.0
// Wire records, report data and associated data.
#include "protocol/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "agent/attest/attest_testing.h"
#include "protocol/report_data.h"
#include "support/error_matchers.h"

namespace tavrik::attest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Hex;
using testing::ToHex;

base::Json Parse(std::string_view text) {
  base::Result<base::Json> parsed = base::ParseJson(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : base::Json();
}

TEST(ReportData, IsSHA512OfNonceTextThenKey) {
  // SHA-512 of empty input.
  EXPECT_EQ(ToHex(ReportData("", "")),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
  std::string key(32, '\x42');
  EXPECT_EQ(ReportData("n-1", key).size(), 64u);
  EXPECT_EQ(ReportData("n-1", key), ReportData("n-1", key));
  // Nothing separates the inputs, and hexadecimal text is hashed as text.
  EXPECT_EQ(ReportData("ab", "cd"), ReportData("a", "bcd"));
  EXPECT_NE(ReportData("4142", key), ReportData(Hex("4142"), key));
  EXPECT_EQ(ReportData("AB", key), ReportData(Hex("4142"), key));
}

TEST(AssociatedData, IsTheLabelAndTheIdsByteForByte) {
  EXPECT_EQ(SealAad("r1"), "tavrik-release:r1");
  EXPECT_EQ(SealAad(""), "tavrik-release:");
  EXPECT_EQ(RenewalAad("abc", "xyz"), "tavrik-renewal:abc:xyz");
  EXPECT_EQ(RenewalAad("a:b", "c"), RenewalAad("a", "b:c"));
  EXPECT_EQ(RenewalAad("id/é", "n\n"), "tavrik-renewal:id/é:n\n");
}

Evidence SampleEvidence() {
  Evidence evidence;
  evidence.tee_type = "sample";
  evidence.report = "{}";
  evidence.report_data = std::string(64, '\x01');
  evidence.runtime_data = {.ephemeral_pub_key = std::string(32, '\x02'), .nonce = "nonce \"1\""};
  return evidence;
}

TEST(EvidenceJson, CompactInFieldOrderWithoutEmptyCertChain) {
  const std::string report_data = base::Base64Encode(std::string(64, '\x01'));
  const std::string public_key = base::Base64Encode(std::string(32, '\x02'));
  const std::string expected_evidence = R"({"teeType":"sample","report":"e30=","reportData":")" + report_data +
                                        R"(","runtimeData":{"ephemeralPubKey":")" + public_key +
                                        R"(","nonce":"nonce \"1\""}})";
  EXPECT_EQ(base::DumpJson(ToJson(SampleEvidence())), expected_evidence);
  EXPECT_EQ(base::DumpJson(ToJson(AttestRequest{SampleEvidence()})), R"({"evidence":)" + expected_evidence + "}");
  EXPECT_EQ(base::DumpJson(ToJson(RenewRequest{SampleEvidence()})), R"({"evidence":)" + expected_evidence + "}");
  EXPECT_EQ(report_data.size(), 88u);
  EXPECT_EQ(public_key.size(), 44u);
}

TEST(EvidenceJson, CertChainHasOneElementPerBlob) {
  Evidence evidence = SampleEvidence();
  evidence.tee_type = "snp";
  evidence.cert_chain = {"aux"};
  std::string text = base::DumpJson(ToJson(evidence));
  EXPECT_THAT(text, ::testing::EndsWith(R"("},"certChain":["YXV4"]})"));

  base::Result<Evidence> read = EvidenceFromJson(Parse(text));
  ASSERT_THAT(read, testsupport::Succeeds());
  EXPECT_EQ(read->tee_type, "snp");
  EXPECT_EQ(read->report_data, evidence.report_data);
  EXPECT_EQ(read->runtime_data.ephemeral_pub_key, evidence.runtime_data.ephemeral_pub_key);
  EXPECT_EQ(read->runtime_data.nonce, evidence.runtime_data.nonce);
  EXPECT_THAT(read->cert_chain, ElementsAre("aux"));
}

TEST(RequestJson, ReadsByTheAgentsRules) {
  base::Result<AttestRequest> request = AttestRequestFromJson(Parse(
      R"({"EVIDENCE":{"TeeType":"tdx","report":"AQI=","reportData":null,"extra":[1,2],)"
      R"("runtimeData":{"NONCE":"n","ephemeralpubkey":"AA=="},"certChain":null},"other":true})"));
  ASSERT_THAT(request, testsupport::Succeeds());
  EXPECT_EQ(request->evidence.tee_type, "tdx");
  EXPECT_EQ(request->evidence.report, "\x01\x02");
  EXPECT_EQ(request->evidence.report_data, "");
  EXPECT_EQ(request->evidence.runtime_data.nonce, "n");
  EXPECT_EQ(request->evidence.runtime_data.ephemeral_pub_key, std::string(1, '\0'));
  EXPECT_TRUE(request->evidence.cert_chain.empty());

  base::Result<RenewRequest> empty = RenewRequestFromJson(Parse("{}"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->evidence.tee_type, "");
}

TEST(RequestJson, RefusesMalformedFields) {
  for (std::string_view text : {
           R"({"evidence":{"report":"AQI"}})",            // unpadded base64
           R"({"evidence":{"report":"AQI=\n"}})",         // white space in base64
           R"({"evidence":{"teeType":1}})",               // wrong type
           R"({"evidence":{"certChain":"AA=="}})",        // not an array
           R"({"evidence":{"certChain":[1]}})",           // not strings
           R"({"evidence":{"certChain":["A"]}})",         // bad base64 element
           R"({"evidence":{"runtimeData":[]}})",          // not an object
           R"({"evidence":"x"})",
           R"([])",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(AttestRequestFromJson(Parse(text)).ok());
  }
}

TEST(EnvelopeJson, WritesAndReadsTheThreeByteStrings) {
  Envelope envelope{std::string(32, 'e'), std::string(12, 'n'), "ciphertext and tag"};
  std::string text = base::DumpJson(ToJson(envelope));
  EXPECT_EQ(text, R"({"ephemeralPub":")" + base::Base64Encode(envelope.ephemeral_pub) + R"(","nonce":")" +
                      base::Base64Encode(envelope.nonce) + R"(","ciphertext":")" +
                      base::Base64Encode(envelope.ciphertext) + R"("})");
  base::Result<Envelope> read = EnvelopeFromJson(Parse(text));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, envelope);

  base::Result<Envelope> sparse = EnvelopeFromJson(Parse(R"({"Nonce":"AAAA","ephemeralPub":null,"x":1})"));
  ASSERT_TRUE(sparse.ok());
  EXPECT_EQ(*sparse, (Envelope{"", std::string(3, '\0'), ""}));
  base::Result<Envelope> absent = EnvelopeFromJson(base::Json());
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, Envelope());

  base::Result<Envelope> bad = EnvelopeFromJson(Parse(R"({"ciphertext":"@@@@"})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("illegal base64 data"));
}


// The answers as the development service writes them and the agent reads
// them: members in field order, optional ones left out when empty.
TEST(AnswerJson, WritesInFieldOrderAndReadsBack) {
  const Envelope sealed{std::string(32, 'e'), std::string(12, 'n'), "ct"};
  const std::string sealed_text = base::DumpJson(ToJson(sealed));
  const base::Time until = base::Time::FromUnix(1700000000);

  AttestResponse plain{.release_id = "r1", .sealed = sealed};
  EXPECT_EQ(base::DumpJson(ToJson(plain)), R"({"releaseId":"r1","sealed":)" + sealed_text + "}");
  AttestResponse renewable{
      .release_id = "r1", .sealed = sealed, .renewal_id = "rn-1", .renew_until = until, .signature = "sig"};
  std::string text = base::DumpJson(ToJson(renewable));
  EXPECT_EQ(text, R"({"releaseId":"r1","sealed":)" + sealed_text +
                      R"(,"renewalId":"rn-1","renewUntil":"2023-11-14T22:13:20Z","signature":"c2ln"})");
  base::Result<AttestResponse> release = AttestResponseFromJson(Parse(text));
  ASSERT_THAT(release, testsupport::Succeeds());
  EXPECT_EQ(release->release_id, "r1");
  EXPECT_EQ(release->sealed, sealed);
  EXPECT_EQ(release->renewal_id, "rn-1");
  EXPECT_EQ(release->renew_until, until);
  EXPECT_EQ(release->signature, "sig");

  text = base::DumpJson(ToJson(ChallengeResponse{.nonce = "c1", .expires_at = until}));
  EXPECT_EQ(text, R"({"nonce":"c1","expiresAt":"2023-11-14T22:13:20Z"})");
  base::Result<ChallengeResponse> challenge = ChallengeResponseFromJson(Parse(text));
  ASSERT_THAT(challenge, testsupport::Succeeds());
  EXPECT_EQ(challenge->nonce, "c1");
  EXPECT_EQ(challenge->expires_at, until);

  text = base::DumpJson(ToJson(RenewResponse{.renewal_id = "rn-1", .sealed = sealed, .renew_until = until}));
  EXPECT_EQ(text, R"({"renewalId":"rn-1","sealed":)" + sealed_text + R"(,"renewUntil":"2023-11-14T22:13:20Z"})");
  base::Result<RenewResponse> renewal = RenewResponseFromJson(Parse(text));
  ASSERT_THAT(renewal, testsupport::Succeeds());
  EXPECT_EQ(renewal->sealed, sealed);
  EXPECT_EQ(renewal->renew_until, until);
  EXPECT_EQ(renewal->signature, "");

  EXPECT_EQ(base::DumpJson(ToJson(ErrorResponse{.error = "no \"x\"", .reason = "bad_request"})),
            R"({"error":"no \"x\"","reason":"bad_request"})");
}

TEST(AnswerJson, RefusesMalformedMembersNamingTheRecord) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  for (const Case& c : {
           Case{R"({"releaseId":1})", "AttestResponse.releaseId"},
           Case{R"({"sealed":{"nonce":"@@"}})", "illegal base64 data"},
           Case{R"({"renewUntil":"tomorrow"})", "AttestResponse.renewUntil"},
       }) {
    base::Result<AttestResponse> read = AttestResponseFromJson(Parse(c.text));
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_THAT(read.error().message(), HasSubstr(c.error)) << c.text;
  }
  base::Result<ChallengeResponse> challenge = ChallengeResponseFromJson(Parse(R"({"nonce":5})"));
  ASSERT_FALSE(challenge.ok());
  EXPECT_THAT(challenge.error().message(), HasSubstr("ChallengeResponse.nonce"));
  base::Result<RenewResponse> renewal = RenewResponseFromJson(Parse(R"({"signature":"%"})"));
  ASSERT_FALSE(renewal.ok());
}

// The error body is read as far as it goes: whatever fails stays empty.
TEST(ErrorResponseBody, KeepsWhatDecodes) {
  struct Case {
    std::string_view body;
    std::string_view error;
    std::string_view reason;
  };
  for (const Case& c : {
           Case{R"({"error":"gone","reason":"renewal_ended"})", "gone", "renewal_ended"},
           Case{R"({"ERROR":"gone","reason":7})", "gone", ""},
           Case{"{\"error\":\"caf\xe9\",\"reason\":\"r\"}", "caf\xef\xbf\xbd", "r"},
           Case{"<html>busy</html>", "", ""},
           Case{"[1]", "", ""},
           Case{"", "", ""},
       }) {
    ErrorResponse read = ErrorResponseFromBody(c.body);
    EXPECT_EQ(read.error, c.error) << c.body;
    EXPECT_EQ(read.reason, c.reason) << c.body;
  }
}

}  // namespace
}  // namespace tavrik::attest
