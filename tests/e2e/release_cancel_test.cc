// SPDX-License-Identifier: Apache-2.0
// SIGTERM in the middle of a release request ends the agent at once, at
// whatever stage the transfer stands, long before its 20 s time-out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "support/test_raw_servers.h"
#include "support/test_tls.h"

namespace tavrik::e2e {
namespace {

using ::testing::HasSubstr;
using testsupport::RawServer;

struct StallCase {
  const char* name;
  RawServer::Mode mode;
  const char* scheme;
  // Whether the transfer has reached the stage that stalls.
  bool (*stalled)(const RawServer& server);
};

class ReleaseCancelTest : public AgentTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(ReleaseCancelTest, SigtermEndsAStalledTransferAtOnce) {
  const StallCase& c = GetParam();
  RawServer server(c.mode);
  testsupport::TestCertificateAuthority authority;
  WriteFile(dir_ / "keys/ca.pem", authority.certificate_pem());
  StartPeers();  // only for the sample key; the agent talks to the raw server
  WriteFile(out_, "previous-token", 0400);

  auto agent = StartAgent(Plus(
      Flags("init"), {"--attest-url=" + server.url(c.scheme), "--ca-file=" + dir_ / "keys/ca.pem", "--max-wait=60s"}));
  ASSERT_TRUE(WaitFor([&] { return c.stalled(server); })) << agent->ErrSoFar();
  ProcessResult result = ExpectCancelledBySigterm(*agent);
  // The cancelled attempt is reported like any failed one, then the
  // cancellation ends the retries.
  std::vector<base::Json> retries = RecordsOf(result, "attest request failed, retrying");
  ASSERT_EQ(retries.size(), 1u) << result.err;
  EXPECT_THAT(retries[0]["err"].get<std::string>(), HasSubstr("context canceled"));
  EXPECT_EQ(ReadFileIfAny(out_), "previous-token");
  EXPECT_THAT(DirEntries(state_dir_), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(TransferStages, ReleaseCancelTest,
                         ::testing::Values(
                             // The client hello arrived; the server never answers it.
                             StallCase{"TlsHandshake", RawServer::Mode::kSilent, "https",
                                       [](const RawServer& server) { return server.received() > 0; }},
                             // The request arrived; no header ever comes back.
                             StallCase{"WaitingForHeaders", RawServer::Mode::kSilent, "http",
                                       [](const RawServer& server) { return server.received() > 0; }},
                             // The headers and a few bytes of the body came back; the rest never does.
                             StallCase{"ReadingTheBody", RawServer::Mode::kAnswerThenStall, "http",
                                       [](const RawServer& server) { return server.answered() > 0; }}),
                         [](const ::testing::TestParamInfo<StallCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace tavrik::e2e
