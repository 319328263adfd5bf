// SPDX-License-Identifier: Apache-2.0
// The agent with hardware evidence (--tee snp, tdx, auto) read through the
// mounted configfs-tsm simulator, against the development service that
// verifies the reports: release and renewal, the TEE mismatch and every
// injected fault. No case leaves a report entry behind.
#include <chrono>

#include "agent_fixture.h"
#include "support/tsm_sim.h"

namespace tavrik::e2e {
namespace {

using testsupport::TsmSim;

// Fixture for runs against the simulated report tree. Mount must come before the other members are
// used: it fills sim_, which HardwareFlags dereferences, and starts the peers that RegisterRelease
// and the request checks rely on.
class TsmSimTest : public AgentTest {
 protected:
  // Mounts the simulator for `provider` and starts the service trusting
  // its roots; false (with a skip) where FUSE cannot be used.
  bool Mount(const std::string& provider, DevPeersOptions options = {}) {
    // Assigned before the mounted check, so that after a false return MOUNT_OR_SKIP can still ask
    // sim_ for the skip reason.
    sim_ = std::make_unique<TsmSim>(provider);
    if (!sim_->mounted()) return false;
    // The simulator's roots have to be in the options before these are moved into StartPeers; any
    // hardware setting passed in by the caller is overwritten.
    options.hardware = sim_->Hardware();
    StartPeers(std::move(options));
    return true;
  }

  // `tee` is what the agent is asked for, not what the simulator provides, so a test can make the
  // two disagree.
  std::vector<std::string> HardwareFlags(const std::string& mode, const std::string& tee) const {
    return Plus(ReleaseFlags(mode),
                {"--tee=" + tee, "--tsm-root=" + sim_->root(), "--attest-response-pubkey=" + response_key_file_});
  }

  // Null until Mount runs.
  std::unique_ptr<TsmSim> sim_;
};

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would end
// only the helper, and the test would go on without peers. The variadic arguments let a call omit
// the options.
#define MOUNT_OR_SKIP(...)                                        \
  do {                                                            \
    if (!Mount(__VA_ARGS__)) GTEST_SKIP() << sim_->skip_reason(); \
  } while (0)

// `tee` is the flag's value and `evidence_tee` the type the evidence must carry; they differ only
// for "auto", where the provider decides, as with sev_guest giving "snp".
struct TeeCase {
  std::string provider;
  std::string tee;
  std::string evidence_tee;
};

class TsmSimReleaseTest : public TsmSimTest, public ::testing::WithParamInterface<TeeCase> {};

TEST_P(TsmSimReleaseTest, ReleasesAndRenewsWithHardwareEvidence) {
  const TeeCase& c = GetParam();
  DevPeersOptions options;
  // With --renew-at=0.5 below, a 1 s token is due 0.5 s after issue, inside the 1.5 s renewal
  // period. The end of that period lets the sidecar exit by itself, so Run needs no signal.
  options.token_lifetime = base::kSecond;
  MOUNT_OR_SKIP(c.provider, std::move(options));
  RegisterRelease(1500 * base::kMillisecond);

  ProcessResult init = Run(Plus(HardwareFlags("init", c.tee), {"--keep-key-for-renewal"}));
  ASSERT_EQ(init.exit_code, 0) << init.err << sim_->Log();
  ASSERT_TRUE(TokenClaims().has_value());
  EXPECT_THAT(sim_->Entries(), ::testing::IsEmpty());

  ProcessResult sidecar = Run(Plus(HardwareFlags("sidecar", c.tee), {"--renew-at=0.5"}));
  ASSERT_EQ(sidecar.exit_code, 0) << sidecar.err << sim_->Log();
  EXPECT_GE(RecordsOf(sidecar, "session token renewed").size(), 1u) << sidecar.err;
  EXPECT_TRUE(TokenClaims().has_value());
  EXPECT_THAT(sim_->Entries(), ::testing::IsEmpty());

  std::vector<attest::Evidence> sent = EvidenceSent("/attest");
  std::vector<attest::Evidence> renewals = EvidenceSent(std::string("/") + std::string(kRenewalId));
  ASSERT_EQ(sent.size(), 1u);
  // Without this check the loop below could pass on the release's evidence alone.
  ASSERT_FALSE(renewals.empty());
  sent.insert(sent.end(), renewals.begin(), renewals.end());
  for (const attest::Evidence& evidence : sent) {
    EXPECT_EQ(evidence.tee_type, c.evidence_tee);
    // SNP evidence carries one chain entry, TDX evidence none.
    EXPECT_EQ(evidence.cert_chain.size(), c.evidence_tee == "snp" ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Tees, TsmSimReleaseTest,
                         ::testing::Values(TeeCase{"sev_guest", "snp", "snp"}, TeeCase{"tdx_guest", "tdx", "tdx"},
                                           TeeCase{"sev_guest", "auto", "snp"},
                                           TeeCase{"tdx_guest", "auto", "tdx"}),
                         [](const ::testing::TestParamInfo<TeeCase>& param) {
                           // The provider is part of the name because "auto" occurs twice and test
                           // names must be unique: auto_on_sev_guest, auto_on_tdx_guest.
                           return param.param.tee + "_on_" + param.param.provider;
                         });

TEST_F(TsmSimTest, TdxRequestedOnAnSevGuestSendsNothing) {
  MOUNT_OR_SKIP("sev_guest");
  RegisterRelease(base::Duration::zero());
  ProcessResult result = Run(HardwareFlags("init", "tdx"));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(FailureOf(result), "attest: requested tee \"tdx\" but tsm provider is \"sev_guest\"");
  // The mismatch is found before the agent contacts the service, so not even a challenge request
  // is recorded.
  EXPECT_THAT(peers_->service().requests(), ::testing::IsEmpty());
  EXPECT_THAT(sim_->Entries(), ::testing::IsEmpty());
}

// One injected fault and the outcome of a single init run. An empty `failure` also selects which
// checks apply, so it must go with exit code 0.
struct FaultCase {
  std::string name;
  std::string faults;
  int exit_code;
  std::string failure;  // a part of the final error; empty on success
  double min_seconds = 0;  // the run takes at least this long
};

class TsmSimFaultTest : public TsmSimTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(TsmSimFaultTest, FailsOrRecoversAndLeavesNoEntry) {
  const FaultCase& c = GetParam();
  MOUNT_OR_SKIP("sev_guest");
  RegisterRelease(base::Duration::zero());
  // Queued after the mount and before the run, so that the agent's own accesses meet the fault.
  sim_->QueueFaults(c.faults);

  auto start = std::chrono::steady_clock::now();
  ProcessResult result = Run(HardwareFlags("init", "snp"));
  double seconds = SecondsSince(start);
  EXPECT_EQ(result.exit_code, c.exit_code) << result.err << sim_->Log();
  if (c.failure.empty()) {
    EXPECT_TRUE(TokenClaims().has_value());
  } else {
    EXPECT_THAT(FailureOf(result), ::testing::HasSubstr(c.failure));
    EXPECT_THAT(peers_->service().requests(), ::testing::IsEmpty());
  }
  // Only a lower bound: it matters for the Delay case, which must take 1 s, and holds trivially
  // for cases left at 0.
  EXPECT_GE(seconds, c.min_seconds);
  EXPECT_THAT(sim_->Entries(), ::testing::IsEmpty());
  // A recovered run looks like one without a fault, so the log has to show that the simulator
  // accepted the queued one.
  EXPECT_TRUE(sim_->LogShows("\"msg\":\"fault queued\"")) << sim_->Log();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TsmSimFaultTest,
    ::testing::Values(
        FaultCase{"BusyInblob", "ebusy\n", 1, "attest: write inblob: write "},
        FaultCase{"IoErrorOnOutblob", "eio\n", 1, "attest: read outblob: read "},
        FaultCase{"IoErrorOnProvider", "eio provider\n", 1, "attest: read tsm provider: "},
        FaultCase{"InterruptedOutblobReadIsRetried", "eintr\n", 0, ""},
        FaultCase{"InterruptedMkdirIsRetried", "eintr mkdir\n", 0, ""},
        FaultCase{"EmptyOutblob", "empty-outblob\n", 1, "attest: empty outblob"},
        FaultCase{"GenerationRaisedBeforeOutblobRead", "generation-race\n", 1,
                  "attest: tsm report entry modified concurrently (generation 1 -> 2)"},
        FaultCase{"FailingMkdir", "fail-mkdir\n", 1, "attest: create tsm report entry: mkdir "},
        FaultCase{"Delay", "delay\n", 0, "", 1.0}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return param.param.name; });

}  // namespace
}  // namespace tavrik::e2e
