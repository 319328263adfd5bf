// SPDX-License-Identifier: Apache-2.0
// A release against a misbehaving service: transient failures retried,
// final ones not, bad answers refused, and nothing written on failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.h"

namespace tavrik::e2e {
namespace {

using devservice::Endpoint;
using devservice::Fault;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each fault case queues bad answers at the release endpoint, runs the agent once in init mode,
// and checks its retry warnings, request count, exit code and files against the row. A token file
// written beforehand shows whether a failed run touches what was there. The second fixture instead
// runs init several times against the same peers and directories, to follow the release id into
// the URL and to see what each release leaves of the state before it. StartPeers comes first in
// each test, because faults, registered releases and request counts all belong to the running
// peers.
constexpr std::string_view kPreviousToken = "previous-token";

// The agent's error text shows both fields: ErrorBody("overloaded", "busy") sent with status 503
// comes back in the log as: status 503 reason="overloaded": busy.
std::string ErrorBody(std::string_view reason, std::string_view error) {
  return base::DumpJson(base::Json{{"error", error}, {"reason", reason}});
}

// The length of `retries` sets both the number of warnings and, plus one, the number of requests,
// so a row has to list each failed attempt that is followed by another.
struct FaultCase {
  const char* name;
  // One is used up per request, and once they run out the service answers normally: a single 503
  // followed by success needs just one entry. Entries beyond the last attempt stay unused.
  std::vector<Fault> faults;  // answers of the release endpoint, in order
  bool trust_key;             // verify the answers' signatures
  bool succeeds;
  // The "err" of every WARN "attest request failed, retrying" (attempts
  // 1, 2, ...), each a prefix; "{url}" stands for the release URL.
  std::vector<std::string> retries;
  // Read only when `succeeds` is false; rows that succeed leave it empty.
  std::string failure;  // prefix of the "attestation failed" error
  // Passed as --max-wait. Rows that leave it out get 5 s, ample for their single 500 ms back-off;
  // only the deadline row shortens it.
  const char* max_wait = "5s";
};

class ReleaseFaultTest : public AgentTest, public ::testing::WithParamInterface<FaultCase> {};

// The same body serves successes and failures: the retry warnings and the request count are
// checked first, then the files according to `succeeds`.
TEST_P(ReleaseFaultTest, RetriesWhatIsTransientAndWritesNothingOnFailure) {
  const FaultCase& c = GetParam();
  StartPeers();
  RegisterRelease(base::kHour);
  for (const Fault& fault : c.faults) peers_->service().faults(Endpoint::kRelease).Push(fault);
  // A success has to replace this file even though its mode is 0400; a failure has to leave both
  // its content and its mode as they are.
  WriteFile(out_, kPreviousToken, 0400);
  // With a renewable release and the key kept, a success leaves two state files, which gives the
  // empty state directory expected after a failure its meaning.
  std::vector<std::string> flags =
      Plus(Flags("init"), {"--keep-key-for-renewal", std::string("--max-wait=") + c.max_wait});
  if (c.trust_key) flags.push_back("--attest-response-pubkey=" + response_key_file_);
  const std::string url = peers_->url() + "/v1/releases/" + std::string(kReleaseId) + "/attest";
  // The rows are built before any peer is running, so they cannot contain its URL. Only the first
  // "{url}" is replaced; 5 is the length of that placeholder.
  auto expand = [&](std::string text) {
    if (size_t at = text.find("{url}"); at != std::string::npos) text.replace(at, 5, url);
    return text;
  };

  auto start = std::chrono::steady_clock::now();
  ProcessResult result = Run(flags);
  // The waits are the agent's own back-off (500 ms, 1 s, ...), never a
  // delay the service asks for.
  EXPECT_LT(SecondsSince(start), 5.0);

  std::vector<base::Json> retries = RecordsOf(result, "attest request failed, retrying");
  // Fatal on purpose: the loop below indexes c.retries by the position of the logged record, so
  // the two lengths must agree first.
  ASSERT_EQ(retries.size(), c.retries.size()) << result.err;
  // The wait doubles after each failed attempt. A row with more than four retries would need more
  // entries here.
  const char* backoffs[] = {"500ms", "1s", "2s", "4s"};
  for (size_t i = 0; i < retries.size(); ++i) {
    EXPECT_EQ(retries[i]["level"], "WARN");
    base::Json attributes = Attributes(retries[i]);
    // Attempts count from 1: the first warning (i = 0) carries attempt 1 and backoff 500ms, the
    // second attempt 2 and 1s.
    EXPECT_EQ(attributes["attempt"], i + 1);
    EXPECT_EQ(attributes["backoff"], backoffs[i]);
    EXPECT_THAT(attributes["err"].get<std::string>(), StartsWith(expand(c.retries[i])));
  }
  // The last attempt logs no retry warning, hence the extra one: a final 404 makes one request
  // with no warnings, the deadline row three requests with two warnings. This also catches a retry
  // the agent did not log.
  EXPECT_EQ(peers_->service().requests().size(), c.retries.size() + 1);

  if (c.succeeds) {
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::optional<base::Json> claims = TokenClaims();
    ASSERT_TRUE(claims.has_value());
    // The file held plain text before the run, so readable claims with this subject can only come
    // from the new release.
    EXPECT_EQ((*claims)["sub"], kReleaseId);
    EXPECT_THAT(DirEntries(state_dir_), ElementsAre("key", "renewal"));
    EXPECT_TRUE(result.Record("session token released").has_value());
  } else {
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_THAT(FailureOf(result), StartsWith(expand(c.failure)));
    EXPECT_EQ(ReadFileIfAny(out_), kPreviousToken);
    EXPECT_EQ(ModeOf(out_), 0400u);
    EXPECT_THAT(DirEntries(state_dir_), ::testing::IsEmpty());
    EXPECT_FALSE(result.Record("session token released").has_value());
  }
  // No temporary file is left behind.
  EXPECT_THAT(DirEntries(out_dir_), ElementsAre("token"));
}

// Statuses 503 and 429 and broken connections are retried; 404, 410, an oversized body and a bad
// signature end the run at the first attempt. In the deadline row the attempts start at about 0,
// 0.5 and 1.5 s; the next wait of 2 s would go past --max-wait=2s, so the agent gives up after
// three and the fourth queued 503 is never served. Row names become test names, so they must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    ReleaseFaults, ReleaseFaultTest,
    ::testing::Values(FaultCase{"UnavailableThenSuccess",
                                {Fault::Status(503, ErrorBody("overloaded", "busy"))},
                                /*trust_key=*/false,
                                /*succeeds=*/true,
                                {"attest service: status 503 reason=\"overloaded\": busy"},
                                ""},
                      FaultCase{"TooManyRequestsRetriedAfterTheAgentsOwnBackoff",
                                {Fault::Status(429, ErrorBody("slow_down", "later"), "120")},
                                /*trust_key=*/false,
                                /*succeeds=*/true,
                                {"attest service: status 429 reason=\"slow_down\": later"},
                                ""},
                      FaultCase{"DroppedConnectionRetried",
                                {Fault::Drop()},
                                /*trust_key=*/true,
                                /*succeeds=*/true,
                                {"Post \"{url}\": "},
                                ""},
                      FaultCase{"BodyCutShortRetried",
                                {Fault::DropMidBody()},
                                /*trust_key=*/true,
                                /*succeeds=*/true,
                                {"Post \"{url}\": "},
                                ""},
                      FaultCase{"NotFoundIsFinal",
                                {Fault::Status(404, ErrorBody("unknown_release", "no such release"))},
                                /*trust_key=*/false,
                                /*succeeds=*/false,
                                {},
                                "attest service: status 404 reason=\"unknown_release\": no such release"},
                      FaultCase{"GoneIsFinal",
                                {Fault::Status(410, "not json")},
                                /*trust_key=*/false,
                                /*succeeds=*/false,
                                {},
                                "attest service: status 410 reason=\"\": "},
                      FaultCase{"OversizedBodyIsFinal",
                                {Fault::OversizedBody()},
                                /*trust_key=*/false,
                                /*succeeds=*/false,
                                {},
                                "attest service response: unexpected end of JSON input"},
                      FaultCase{"TamperedSignatureRefused",
                                {Fault::TamperedSignature()},
                                /*trust_key=*/true,
                                /*succeeds=*/false,
                                {},
                                "attest response: attest: response signature missing or invalid"},
                      FaultCase{"GivesUpAtTheDeadline",
                                {Fault::Status(503), Fault::Status(503), Fault::Status(503), Fault::Status(503)},
                                /*trust_key=*/false,
                                /*succeeds=*/false,
                                {"attest service: status 503", "attest service: status 503"},
                                "giving up after 3 attempts: attest service: status 503 reason=\"\": ",
                                "2s"}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

class ReleaseModeTest : public AgentTest {};

// The release id is one escaped path segment, exactly as the service
// receives it, and the token is issued for the id itself.
TEST_F(ReleaseModeTest, ReleaseIdReachesTheServiceAsOneEscapedSegment) {
  // The peers stay up for all cases, so their request list keeps growing from one case to the
  // next.
  StartPeers();
  // The ".." row fails if anything on the way normalizes the path, which would turn it into
  // /v1/attest. In the others the slash, space, semicolon and percent sign are escaped, while the
  // colon and the at sign stay as they are.
  struct {
    std::string id;
    std::string target;
  } cases[] = {
      {"..", "/v1/releases/../attest"},
      {"a/b c", "/v1/releases/a%2Fb%20c/attest"},
      {"x:y@z;1%", "/v1/releases/x:y@z%3B1%25/attest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    RegisterRelease(base::Duration{}, c.id);
    size_t before = peers_->service().requests().size();
    ProcessResult result = Run(Plus(Flags("init"), {"--release-id=" + c.id}));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> targets = Targets();
    // Exactly one request per run, which also makes back() below the target of this run and not of
    // an earlier case.
    ASSERT_EQ(targets.size(), before + 1);
    EXPECT_EQ(targets.back(), c.target);
    std::optional<base::Json> claims = TokenClaims();
    ASSERT_TRUE(claims.has_value());
    // The token file of the previous case is still there at the start of a run; the ids differ, so
    // a stale token would fail here.
    EXPECT_EQ((*claims)["sub"], c.id);
    EXPECT_EQ(Attributes(*result.Record("session token released"))["releaseId"], c.id);
  }
}

// A state directory reused by later releases holds only what the latest
// release left: a key of an earlier release never pairs with a later
// renewal id, and a release that is not renewable leaves no renewal state.
TEST_F(ReleaseModeTest, LaterReleasesReplaceTheRenewalState) {
  StartPeers();
  // The second step has to delete the key the first one left, the third writes a new pair, and the
  // fourth removes both files although keeping the key was asked for.
  struct Step {
    bool renewable;
    bool keep_key;
    std::vector<std::string> state;
  } steps[] = {
      {.renewable = true, .keep_key = true, .state = {"key", "renewal"}},
      {.renewable = true, .keep_key = false, .state = {"renewal"}},
      {.renewable = true, .keep_key = true, .state = {"key", "renewal"}},
      {.renewable = false, .keep_key = true, .state = {}},
  };
  // Empty at first, so the comparison in the first step also fails when no token was written.
  std::string previous_token;
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "renewable=" << step.renewable << " keep_key=" << step.keep_key);
    // Registers the same release again with a new renewal period; a zero duration makes it not
    // renewable.
    RegisterRelease(step.renewable ? base::kHour : base::Duration{});
    std::vector<std::string> flags = Flags("init");
    if (step.keep_key) flags.push_back("--keep-key-for-renewal");
    ProcessResult result = Run(flags);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(DirEntries(state_dir_), step.state);
    // Evidence from all steps accumulates, so back() is the one just sent. A key left over from an
    // earlier step would not match its public half.
    if (step.keep_key && step.renewable) {
      EXPECT_EQ(KeptPublicKey(), EvidenceSent("/attest").back().runtime_data.ephemeral_pub_key);
    }
    std::string token = ReadFileIfAny(out_).value_or("");
    EXPECT_NE(token, previous_token);
    EXPECT_TRUE(TokenClaims().has_value());
    previous_token = token;
  }
}

}  // namespace
}  // namespace tavrik::e2e
