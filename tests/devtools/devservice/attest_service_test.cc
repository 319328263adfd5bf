// SPDX-License-Identifier: Apache-2.0
// The development attest service over HTTP: releases, the evidence checks,
// renewals and answer signatures, as the agent meets them.

#include <functional>

#include "attest/ed25519.h"
#include "attest/pem.h"
#include "attest/respsig.h"
#include "devservice/exchange.h"
#include "devservice_fixture.h"
#include "http/url.h"
#include "support/test_tls.h"
#include "text/base64.h"

namespace tavrik::devservice::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The decoded claims and header of a compact JWT whose signature verifies
// under `public_key`.
struct Jwt {
  base::Json header;
  base::Json claims;
};

// Checks the signature over the still encoded "header.payload" text, then decodes both parts. A
// bad signature is recorded as a failure but the claims are returned all the same, whereas a part
// that does not decode or parse aborts through Must.
Jwt VerifiedJwt(std::string_view token, std::string_view public_key) {
  size_t first = token.find('.');
  // Without any dot, first is npos and first + 1 wraps to 0, so this search also finds nothing and
  // the check below catches both cases.
  size_t second = token.find('.', first + 1);
  EXPECT_NE(second, std::string_view::npos) << token;
  if (second == std::string_view::npos) return {};
  std::string_view signing_input = token.substr(0, second);
  std::string signature = Must(base::Base64UrlDecodeRaw(token.substr(second + 1)));
  EXPECT_TRUE(attest::VerifyEd25519(public_key, signing_input, signature));
  Jwt jwt;
  jwt.header = Must(base::ParseJson(Must(base::Base64UrlDecodeRaw(token.substr(0, first)))));
  // For "aa.bbb.cc" the dots are at 2 and 6, so this takes 6 - 2 - 1 = 3 characters from position
  // 3.
  jwt.claims = Must(base::ParseJson(Must(base::Base64UrlDecodeRaw(token.substr(first + 1, second - first - 1)))));
  return jwt;
}

attest::Envelope SealedOf(const base::Json& answer) { return Must(attest::EnvelopeFromJson(answer["sealed"])); }

// The record the agent verifies an answer's signature against.
attest::ResponseSigningInput SignedValues(std::string kind, std::string id, std::string_view agent_key,
                                          std::string challenge, const base::Json& answer) {
  // Kind, id, key and challenge come from the caller, as values the agent already knows; the
  // envelope and the renewal fields are taken from the answer. A signature therefore verifies only
  // if the service signed for the same request.
  attest::ResponseSigningInput input;
  input.kind = std::move(kind);
  input.id = std::move(id);
  input.ephemeral_pub = std::string(agent_key);
  input.challenge = std::move(challenge);
  input.sealed = SealedOf(answer);
  // An answer that offers no renewal leaves the id empty and renew_until at its default, and the
  // signature must cover the record in that form.
  input.renewal_id = answer.value("renewalId", "");
  if (answer.contains("renewUntil")) input.renew_until = Must(base::ParseRfc3339(answer["renewUntil"].get<std::string>()));
  return input;
}

// An unsigned answer gives an empty string where reading the missing field would throw.
std::string SignatureOf(const base::Json& answer) {
  return answer.contains("signature") ? Must(base::Base64Decode(answer["signature"].get<std::string>())) : "";
}

class AttestServiceTest : public DevServiceTest {
 protected:
  // A successful release of kReleaseId for `key`; returns the answer.
  base::Json ReleaseOk(const attest::X25519PrivateKey& key) {
    // Uses the registered nonce each time; a release may be repeated with it, which several tests
    // rely on to get more than one answer or renewal. The status check does not stop the test, so
    // the body is parsed even after a refusal.
    base::HttpResponse response = PostRelease(kReleaseId, MakeEvidence(kNonce, key.PublicBytes()));
    EXPECT_EQ(response.status, 200) << response.body;
    return JsonOf(response);
  }

  // A fresh challenge nonce of `renewal_id`.
  std::string Challenge(const std::string& renewal_id) {
    // Each call requests another challenge from the service. The id goes into the path unescaped,
    // here and in PostRenewal, so ids with a slash or blank must be escaped by the caller.
    base::HttpResponse response = Must(Send("GET", "/v1/renewals/" + renewal_id + "/challenge"));
    EXPECT_EQ(response.status, 200) << response.body;
    return JsonOf(response).value("nonce", "");
  }

  base::HttpResponse PostRenewal(const std::string& renewal_id, const attest::Evidence& evidence) {
    return Must(Send("POST", "/v1/renewals/" + renewal_id, Body(evidence)));
  }

  // One key serves a whole test: its public half goes into the evidence and its private half opens
  // the envelope. Renewals must present the same key as the release did.
  attest::X25519PrivateKey key_ = Must(attest::X25519PrivateKey::Generate(base::Env::Default()));
};

TEST_F(AttestServiceTest, ReleaseSealsASignedTokenToTheAgentsKey) {
  base::Json answer = ReleaseOk(key_);
  EXPECT_EQ(answer["releaseId"], "rel-1");

  // The release id is bound in as associated data, so opening proves both the recipient key and
  // the id.
  base::SecretBytes token = Must(attest::Open(key_, SealedOf(answer), attest::SealAad(kReleaseId), base::Env::Default()));
  Jwt jwt = VerifiedJwt(token.view(), service_->TokenPublicKey());
  // Comparing the whole dump also rules out additional header fields.
  EXPECT_EQ(base::DumpJson(jwt.header), R"({"alg":"EdDSA","typ":"JWT"})");
  // The fake clock moves only when a test advances it, so the time claims can be compared exactly;
  // 600 is the fixture's token lifetime of ten minutes in seconds.
  int64_t now = clock_.Now().UnixSeconds();
  EXPECT_EQ(jwt.claims["iss"], "tavrik-attest-dev");
  EXPECT_EQ(jwt.claims["sub"], "rel-1");
  EXPECT_EQ(jwt.claims["iat"], now);
  EXPECT_EQ(jwt.claims["exp"], now + 600);
  EXPECT_FALSE(jwt.claims["jti"].get<std::string>().empty());

  // Renewable for the registered hour, and signed with the primary key over
  // the record the agent builds.
  EXPECT_FALSE(answer["renewalId"].get<std::string>().empty());
  EXPECT_EQ(answer["renewUntil"], base::FormatRfc3339Utc(clock_.Now().Add(base::kHour)));
  // A release has no challenge, so that part of the signed record is empty.
  attest::ResponseSigningInput input = SignedValues("release", "rel-1", key_.PublicBytes(), "", answer);
  EXPECT_TRUE(attest::VerifyResponse(service_->ResponsePublicKey(0), input, SignatureOf(answer)).ok());

  // Each release gets its own token.
  base::Json again = ReleaseOk(key_);
  base::SecretBytes second = Must(attest::Open(key_, SealedOf(again), attest::SealAad(kReleaseId), base::Env::Default()));
  // The clock has not moved between the two releases, so iat and exp cannot tell the tokens apart;
  // jti has to.
  EXPECT_NE(VerifiedJwt(second.view(), service_->TokenPublicKey()).claims["jti"], jwt.claims["jti"]);
}

TEST_F(AttestServiceTest, ReleaseWithoutRenewalPeriodOffersNoRenewal) {
  // A zero renewal period switches renewal off: both renewal fields must be absent from the
  // answer, not present and empty.
  service_->RegisterRelease(Release{"once", "n", base::Duration::zero(), ""});
  base::HttpResponse response = PostRelease("once", MakeEvidence("n", key_.PublicBytes()));
  ASSERT_EQ(response.status, 200) << response.body;
  base::Json answer = JsonOf(response);
  EXPECT_FALSE(answer.contains("renewalId"));
  EXPECT_FALSE(answer.contains("renewUntil"));
  // The signature must still verify when the record carries no renewal values.
  attest::ResponseSigningInput input = SignedValues("release", "once", key_.PublicBytes(), "", answer);
  EXPECT_TRUE(attest::VerifyResponse(service_->ResponsePublicKey(0), input, SignatureOf(answer)).ok());
}

TEST_F(AttestServiceTest, IdWithSlashAndBlankIsOneEscapedSegment) {
  // The last field fixes the renewal id. The fixture leaves it empty, and the service then
  // supplies an id of its own.
  service_->RegisterRelease(Release{"a/b c", "n", base::kHour, "x/y:z"});
  std::string target = "/v1/releases/" + base::EscapePathSegment("a/b c") + "/attest";
  // An unescaped slash would split the id into two segments and the route would no longer match.
  ASSERT_EQ(target, "/v1/releases/a%2Fb%20c/attest");
  base::HttpResponse response = Must(Send("POST", target, Body(MakeEvidence("n", key_.PublicBytes()))));
  ASSERT_EQ(response.status, 200) << response.body;
  // The service records the target as it was sent, still escaped.
  EXPECT_EQ(service_->requests().back().target, target);

  base::Json answer = JsonOf(response);
  // The associated data uses the decoded id, so both sides must bind the plain text and not its
  // path form.
  EXPECT_TRUE(attest::Open(key_, SealedOf(answer), attest::SealAad("a/b c"), base::Env::Default()).ok());
  EXPECT_EQ(answer["renewalId"], "x/y:z");
  std::string challenge_target = "/v1/renewals/" + base::EscapePathSegment("x/y:z") + "/challenge";
  EXPECT_EQ(Must(Send("GET", challenge_target)).status, 200);
  // Only the slash is escaped here; a colon may stand as it is in a path segment.
  EXPECT_EQ(service_->requests().back().target, "/v1/renewals/x%2Fy:z/challenge");
}

// The evidence is built by a function because it needs the running fixture, with its keys and
// clock, and the ephemeral key of the test. Status 400 goes with evidence that is malformed,
// unsupported or inconsistent, 403 with consistent evidence that the settings do not admit.
struct RejectionCase {
  std::string name;
  std::function<attest::Evidence(AttestServiceTest&, std::string_view key)> evidence;
  int status;
  std::string_view reason;
};

TEST_F(AttestServiceTest, RefusesEvidenceThatDoesNotHold) {
  // 64 bytes is the length of a SHA-512 digest, so only the content is wrong. Set as report_data
  // it reaches both the evidence and the signed report, which agree but are not bound to nonce and
  // key; set as signed_report_data it makes the two disagree.
  std::string wrong_data(64, 'x');
  std::vector<RejectionCase> cases = {
      {"bad sample signature",
       [](auto& t, auto key) { return t.MakeEvidence(kNonce, key, {.bad_signature = true}); }, 400,
       reason::kBadSampleSignature},
      {"report data not SHA-512 of nonce and key",
       [&](auto& t, auto key) { return t.MakeEvidence(kNonce, key, {.report_data = wrong_data}); }, 400,
       reason::kReportDataUnbound},
      {"signed report data differs",
       [&](auto& t, auto key) { return t.MakeEvidence(kNonce, key, {.signed_report_data = wrong_data}); }, 400,
       reason::kReportDataMismatch},
      {"wrong nonce", [](auto& t, auto key) { return t.MakeEvidence("nonce-2", key); }, 400,
       reason::kNonceMismatch},
      {"unlisted measurement",
       [](auto& t, auto key) { return t.MakeEvidence(kNonce, key, {.measurement = "other"}); }, 403,
       reason::kMeasurementNotAllowed},
      {"debug", [](auto& t, auto key) { return t.MakeEvidence(kNonce, key, {.debug = true}); }, 403,
       reason::kDebugNotAllowed},
      {"hardware tee", [](auto& t, auto key) { return t.MakeEvidence(kNonce, key, {.tee = "snp"}); }, 400,
       reason::kUnsupportedTee},
      {"report not a signed sample",
       [](auto& t, auto key) {
         attest::Evidence evidence = t.MakeEvidence(kNonce, key);
         evidence.report = "{\"payload\":1}";
         return evidence;
       },
       400, reason::kBadSample},
      {"short ephemeral key", [](auto& t, auto) { return t.MakeEvidence(kNonce, "short"); }, 400, reason::kBadKey},
  };
  for (const RejectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::HttpResponse response = PostRelease(kReleaseId, c.evidence(*this, key_.PublicBytes()));
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(ReasonOf(response), c.reason);
    // Besides the machine-readable reason, each refusal carries a text.
    EXPECT_FALSE(JsonOf(response).value("error", "").empty());
  }
}

TEST_F(AttestServiceTest, RefusesRequestsItCannotServe) {
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string_view reason;
  };
  // This body would be accepted for rel-1, so where it is refused below the path is the cause.
  std::string good = Body(MakeEvidence(kNonce, key_.PublicBytes()));
  std::vector<Case> cases = {
      {"POST", "/v1/releases/nope/attest", good, 404, reason::kUnknownRelease},
      {"POST", "/v1/releases/rel-1/attest", "not json", 400, reason::kBadRequest},
      {"POST", "/v1/releases/rel-1/attest", R"({"evidence":{"report":"%%%"}})", 400, reason::kBadRequest},
      {"GET", "/v1/releases/rel-1/attest", std::nullopt, 405, reason::kMethodNotAllowed},
      {"GET", "/v1/renewals/nope/challenge", std::nullopt, 404, reason::kUnknownRenewal},
      {"POST", "/v1/renewals/nope", good, 404, reason::kUnknownRenewal},
      {"GET", "/v1/other", std::nullopt, 404, reason::kNotFound},
      {"GET", "/v1/releases/%zz/attest", std::nullopt, 400, reason::kBadPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // A refusal is still a completed exchange, so Must is right here and only a transport failure
    // aborts.
    base::HttpResponse response = Must(Send(c.method, c.target, c.body));
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(ReasonOf(response), c.reason);
  }
}

TEST_F(AttestServiceTest, DebugIsAcceptedWhenAllowed) {
  // A separate service is needed, because settings are fixed at creation and the fixture's service
  // refuses debug evidence with 403.
  AttestServiceSettings settings;
  settings.sample_public_key = sample_key().public_key;
  settings.allowed_measurements = {std::string(kMeasurement)};
  settings.allow_debug = true;
  std::unique_ptr<AttestService> service = Must(AttestService::Create(std::move(settings), clock_));
  service->RegisterRelease(Release{"r", "n", base::Duration::zero(), ""});
  Request request{"POST", "/v1/releases/r/attest", {}, Body(MakeEvidence("n", key_.PublicBytes(), {.debug = true}))};
  // Calls the service directly, with no server or HTTP client in between.
  Reply reply = service->Handle(ctx_, request);
  EXPECT_EQ(reply.status, 200) << reply.body;
  // Without response keys the answer is unsigned.
  EXPECT_FALSE(Must(base::ParseJson(reply.body)).contains("signature"));
}

TEST_F(AttestServiceTest, RenewalIssuesAFreshTokenAgainstAOneUseChallenge) {
  base::Json released = ReleaseOk(key_);
  std::string renewal_id = released["renewalId"];
  // Moving the clock separates the renewal from the release: the new iat must be five minutes
  // later, while renewUntil must stay where the release put it.
  clock_.Advance(5 * base::kMinute);

  base::HttpResponse challenge_response = Must(Send("GET", "/v1/renewals/" + renewal_id + "/challenge"));
  ASSERT_EQ(challenge_response.status, 200) << challenge_response.body;
  base::Json challenge_answer = JsonOf(challenge_response);
  std::string challenge = challenge_answer["nonce"];
  EXPECT_FALSE(challenge.empty());
  // The expiry is the fixture's challenge lifetime of one minute from now.
  EXPECT_EQ(challenge_answer["expiresAt"], base::FormatRfc3339Utc(clock_.Now().Add(base::kMinute)));

  attest::Evidence evidence = MakeEvidence(challenge, key_.PublicBytes());
  base::HttpResponse response = PostRenewal(renewal_id, evidence);
  ASSERT_EQ(response.status, 200) << response.body;
  base::Json answer = JsonOf(response);
  EXPECT_EQ(answer["renewalId"], renewal_id);
  EXPECT_EQ(answer["renewUntil"], released["renewUntil"]);

  // A renewal envelope is bound to the renewal id and the challenge together, so it opens only for
  // this one exchange.
  base::SecretBytes token = Must(attest::Open(key_, SealedOf(answer), attest::RenewalAad(renewal_id, challenge), base::Env::Default()));
  Jwt jwt = VerifiedJwt(token.view(), service_->TokenPublicKey());
  EXPECT_EQ(jwt.claims["sub"], "rel-1");
  EXPECT_EQ(jwt.claims["iat"], clock_.Now().UnixSeconds());
  // The same envelope must not open under the binding of a release, or one kind of answer could
  // pass for the other.
  EXPECT_FALSE(attest::Open(key_, SealedOf(answer), attest::SealAad(kReleaseId), base::Env::Default()).ok());

  // Unlike a release, the signed record here has its own kind and includes the challenge.
  attest::ResponseSigningInput input = SignedValues("renewal", renewal_id, key_.PublicBytes(), challenge, answer);
  EXPECT_TRUE(attest::VerifyResponse(service_->ResponsePublicKey(0), input, SignatureOf(answer)).ok());

  // The challenge was used up.
  base::HttpResponse replay = PostRenewal(renewal_id, evidence);
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(ReasonOf(replay), reason::kUnknownChallenge);
}

TEST_F(AttestServiceTest, RenewalRefusesForeignChallengesAndKeys) {
  std::string renewal_id = ReleaseOk(key_)["renewalId"];
  attest::X25519PrivateKey other = Must(attest::X25519PrivateKey::Generate(base::Env::Default()));

  // A swapped key, with evidence that is otherwise sound.
  base::HttpResponse swapped = PostRenewal(renewal_id, MakeEvidence(Challenge(renewal_id), other.PublicBytes()));
  EXPECT_EQ(swapped.status, 403);
  EXPECT_EQ(ReasonOf(swapped), reason::kKeyMismatch);
  EXPECT_THAT(JsonOf(swapped)["error"].get<std::string>(), HasSubstr("key mismatch"));

  // A challenge of another renewal of the same release.
  std::string other_renewal = ReleaseOk(key_)["renewalId"];
  // If both releases shared one renewal id, the case below would not test a foreign challenge at
  // all.
  ASSERT_NE(other_renewal, renewal_id);
  base::HttpResponse foreign = PostRenewal(renewal_id, MakeEvidence(Challenge(other_renewal), key_.PublicBytes()));
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(ReasonOf(foreign), reason::kUnknownChallenge);

  // An expired challenge.
  std::string challenge = Challenge(renewal_id);
  // Advances by exactly the challenge lifetime: the instant of expiry itself already counts as
  // expired. The renewal has an hour, so it is still open.
  clock_.Advance(base::kMinute);
  base::HttpResponse expired = PostRenewal(renewal_id, MakeEvidence(challenge, key_.PublicBytes()));
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(ReasonOf(expired), reason::kChallengeExpired);

  // The evidence checks of a release apply.
  base::HttpResponse unlisted =
      PostRenewal(renewal_id, MakeEvidence(Challenge(renewal_id), key_.PublicBytes(), {.measurement = "other"}));
  // This case uses a fresh challenge and the right key, which leaves the measurement as the only
  // ground for refusal.
  EXPECT_EQ(unlisted.status, 403);
  EXPECT_EQ(ReasonOf(unlisted), reason::kMeasurementNotAllowed);
}

TEST_F(AttestServiceTest, RenewalEndsWithItsPeriod) {
  std::string renewal_id = ReleaseOk(key_)["renewalId"];
  // Taken before the clock moves, since no challenge is handed out once the period has ended.
  std::string challenge = Challenge(renewal_id);
  // Exactly one hour is already too late. By now the challenge has expired as well, yet the reason
  // below is the ended renewal, so that check has to come first.
  clock_.Advance(base::kHour);

  base::HttpResponse challenge_response = Must(Send("GET", "/v1/renewals/" + renewal_id + "/challenge"));
  // An ended renewal answers 410, which sets it apart from an unknown one with 404.
  EXPECT_EQ(challenge_response.status, 410);
  EXPECT_EQ(ReasonOf(challenge_response), reason::kRenewalEnded);
  base::HttpResponse renewal = PostRenewal(renewal_id, MakeEvidence(challenge, key_.PublicBytes()));
  EXPECT_EQ(renewal.status, 410);
  EXPECT_EQ(ReasonOf(renewal), reason::kRenewalEnded);
}

TEST_F(AttestServiceTest, RenewalRegisteredWithoutAReleaseRenewsUntilItsEnd) {
  const base::Time end = clock_.Now().Add(base::kMinute);
  // The key given here is the one that later evidence must carry, just as after a release.
  service_->RegisterRenewal("rn-direct", std::string(kReleaseId), key_.PublicBytes(), end);
  base::HttpResponse renewed = PostRenewal("rn-direct", MakeEvidence(Challenge("rn-direct"), key_.PublicBytes()));
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  // The end is an absolute instant and is reported unchanged; renewing does not extend it.
  EXPECT_EQ(JsonOf(renewed)["renewUntil"], base::FormatRfc3339Utc(end));
  clock_.Advance(base::kMinute);
  EXPECT_EQ(Must(Send("GET", "/v1/renewals/rn-direct/challenge")).status, 410);
}

// Faults that shape one answer: the answer after them is as usual.
TEST_F(AttestServiceTest, AnswerFaultsShapeOneAnswerOnly) {
  // The three faults are used up in this order by the next three releases, and each of those still
  // answers 200, as ReleaseOk expects. Another release put between them would shift the pairing.
  FaultQueue& faults = service_->faults(Endpoint::kRelease);
  // A null value removes the field and any other value replaces it; fields not named stay.
  faults.Push(Fault::EditedAnswer({{"releaseId", "other"}, {"signature", nullptr}}));
  faults.Push(Fault::MisboundEnvelope());
  faults.Push(Fault::TokenWithoutExpiry());
  const std::string aad = attest::SealAad(kReleaseId);

  base::Json edited = ReleaseOk(key_);
  EXPECT_EQ(edited["releaseId"], "other");
  EXPECT_FALSE(edited.contains("signature"));
  EXPECT_TRUE(edited.contains("renewalId"));

  base::Json misbound = ReleaseOk(key_);
  EXPECT_THAT(attest::Open(key_, SealedOf(misbound), aad, base::Env::Default()), testsupport::FailsWithSentinel(attest::ErrOpenEnvelope()));
  // Opening under the other id shows that the envelope is intact and only its binding is wrong.
  EXPECT_THAT(attest::Open(key_, SealedOf(misbound), attest::SealAad("rel-1-other"), base::Env::Default()), testsupport::Succeeds());

  base::SecretBytes without_exp = Must(attest::Open(key_, SealedOf(ReleaseOk(key_)), aad, base::Env::Default()));
  // The token is still properly signed; only its exp claim is missing.
  Jwt jwt = VerifiedJwt(without_exp.view(), service_->TokenPublicKey());
  EXPECT_FALSE(jwt.claims.contains("exp"));
  EXPECT_TRUE(jwt.claims.contains("iat"));

  base::Json usual = ReleaseOk(key_);
  EXPECT_EQ(usual["releaseId"], kReleaseId);
  EXPECT_TRUE(usual.contains("signature"));
  base::SecretBytes token = Must(attest::Open(key_, SealedOf(usual), aad, base::Env::Default()));
  EXPECT_TRUE(VerifiedJwt(token.view(), service_->TokenPublicKey()).claims.contains("exp"));
}

TEST_F(AttestServiceTest, SignsWithTheChosenKeyOrATamperedSignature) {
  // Fits release answers for rel-1 only, since kind, id and the empty challenge are fixed.
  auto verifies = [&](const base::Json& answer, size_t key_index) {
    attest::ResponseSigningInput input = SignedValues("release", "rel-1", key_.PublicBytes(), "", answer);
    return attest::VerifyResponse(service_->ResponsePublicKey(key_index), input, SignatureOf(answer)).ok();
  };

  // The choice of key lasts until it is changed, unlike a queued fault, so it is set back to 0
  // below before the tampered signature is tested.
  service_->SignWith(1);
  base::Json alternate = ReleaseOk(key_);
  EXPECT_TRUE(verifies(alternate, 1));
  EXPECT_FALSE(verifies(alternate, 0));

  service_->SignWith(0);
  service_->faults(Endpoint::kRelease).Push(Fault::TamperedSignature());
  base::Json tampered = ReleaseOk(key_);
  // The length is that of an Ed25519 signature, so the rejection comes from the verification and
  // not from a malformed value.
  EXPECT_EQ(SignatureOf(tampered).size(), 64u);
  EXPECT_FALSE(verifies(tampered, 0));
  // The token itself is sound.
  EXPECT_TRUE(attest::Open(key_, SealedOf(tampered), attest::SealAad(kReleaseId), base::Env::Default()).ok());
  // The fault was spent on one answer, and the next verifies again under the same key.
  EXPECT_TRUE(verifies(ReleaseOk(key_), 0));
}

TEST_F(AttestServiceTest, AdminRegistersReleasesAndPublishesTheTokenKey) {
  base::HttpResponse registered = Must(Send(
      "POST", "/admin/releases", R"({"id":"admin-rel","nonce":"an","renewalPeriodSeconds":60,"renewalId":"ar"})"));
  ASSERT_EQ(registered.status, 200) << registered.body;
  // The release registered over HTTP must work at once and with the nonce given there.
  base::HttpResponse released = PostRelease("admin-rel", MakeEvidence("an", key_.PublicBytes()));
  ASSERT_EQ(released.status, 200) << released.body;
  base::Json answer = JsonOf(released);
  EXPECT_EQ(answer["renewalId"], "ar");
  // The 60 seconds of the request come back as one minute from the fake clock's present.
  EXPECT_EQ(answer["renewUntil"], base::FormatRfc3339Utc(clock_.Now().Add(base::kMinute)));

  base::HttpResponse pem = Must(Send("GET", "/admin/token-public-key"));
  ASSERT_EQ(pem.status, 200);
  // The endpoint serves PEM, and parsing it must give the same raw key that the service reports
  // directly.
  EXPECT_EQ(Must(attest::ParseEd25519PublicPem(pem.body)), service_->TokenPublicKey());

  // A release needs an id, and the body must be an object. A wrong method on a known admin path
  // gives 405, an unknown path 404.
  EXPECT_EQ(Must(Send("POST", "/admin/releases", R"({"nonce":"x"})")).status, 400);
  EXPECT_EQ(Must(Send("POST", "/admin/releases", "[]")).status, 400);
  EXPECT_EQ(Must(Send("GET", "/admin/releases")).status, 405);
  EXPECT_EQ(Must(Send("GET", "/admin/nothing")).status, 404);
  // Admin calls are not service requests.
  for (const Request& request : service_->requests()) EXPECT_FALSE(request.target.starts_with("/admin"));
}

TEST(SplitPath, DecodesEachSegmentOnItsOwn) {
  // The path is split before it is decoded, so %2F becomes a slash inside its segment. The query
  // is cut off first and adds nothing.
  EXPECT_THAT(Must(SplitPath("/v1/a%2Fb%20c/x?y=%2F")), ElementsAre("v1", "a/b c", "x"));
  EXPECT_THAT(Must(SplitPath("/")), ElementsAre(""));
  // Empty segments are kept, also at the end: the slashes after the leading one separate four
  // segments.
  EXPECT_THAT(Must(SplitPath("/a//b/")), ElementsAre("a", "", "b", ""));
  // Hex digits may be of either case, and a plus stays a plus instead of turning into a blank.
  EXPECT_THAT(Must(SplitPath("/%e2%82%AC+")), ElementsAre("\xe2\x82\xac+"));
  // A path must begin with a slash, and each percent sign needs two hex digits after it.
  for (std::string_view bad : {"", "v1/x", "/%zz", "/%4", "/a%"}) {
    EXPECT_FALSE(SplitPath(bad).ok()) << bad;
  }
}

TEST(DevServerTls, ServesOverHttpsWithTheGivenCertificate) {
  testsupport::TestCertificateAuthority authority;
  testsupport::TlsIdentity identity = authority.IssueServer({"localhost"});
  AttestServiceSettings settings;
  // Only the length matters here, because no evidence is checked in this test.
  settings.sample_public_key = std::string(32, 'k');
  std::unique_ptr<AttestService> service = Must(AttestService::Create(std::move(settings)));
  DevServerOptions options;
  options.tls = TlsCredentials{identity.certificate_pem, identity.key_pem};
  DevServer server(base::Env::Default(), *service, nullptr, options);
  ASSERT_TRUE(server.Start().ok());
  ASSERT_TRUE(server.url().starts_with("https://127.0.0.1:"));

  base::Context ctx{base::Env::Default()};
  base::HttpClient client(base::HttpClientOptions{10 * base::kSecond, authority.certificate_pem()});
  base::HttpResponse response = Must(client.Do(ctx, {"GET", server.url() + "/v1/renewals/r/challenge", {}, {}}));
  // Nothing is registered, so the service's own 404 is the expected answer; together with the
  // request count it shows that the call passed through TLS to the service.
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(service->requests().size(), 1u);

  DevServerOptions broken;
  // The key is valid and only the certificate is not: Start must report it and not come up without
  // TLS.
  broken.tls = TlsCredentials{"not a certificate", identity.key_pem};
  DevServer refused(base::Env::Default(), *service, nullptr, broken);
  EXPECT_FALSE(refused.Start().ok());
}

// A second server on a port that one already serves fails to start, where
// a shared port would hand it every other connection.
TEST(DevServer, SecondServerOnTheSamePortIsRefused) {
  AttestServiceSettings settings;
  settings.sample_public_key = std::string(32, 'k');
  std::unique_ptr<AttestService> service = Must(AttestService::Create(std::move(settings)));
  DevServer first(base::Env::Default(), *service, nullptr, DevServerOptions{});
  ASSERT_TRUE(first.Start().ok());
  const std::string port = first.url().substr(first.url().rfind(':') + 1);
  DevServerOptions same_port;
  same_port.port = std::stoi(port);
  // The first server must still be listening at this point, so it is not stopped before the end of
  // the test.
  DevServer second(base::Env::Default(), *service, nullptr, same_port);
  base::Error error = second.Start();
  EXPECT_EQ(error.message(), "devservice: cannot listen on 127.0.0.1:" + port + ": address in use");
}

}  // namespace
}  // namespace tavrik::devservice::testing
