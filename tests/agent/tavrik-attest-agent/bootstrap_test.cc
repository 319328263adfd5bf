// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_testing.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace tavrik::agent {
namespace {

using identity::BootstrapClient;
using identity::BootstrapError;
using identity::BootstrapResponse;
using testsupport::FakeClock;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TestHttpServer;

constexpr char kNotAttested[] = "session ns/s is not attested: its token comes from bootstrap, not from attestation";

// A record as the command line and the environment would leave it.
Config CommandLineConfig() {
  Config cfg;
  cfg.Mode = "bootstrap";
  cfg.StateDir = "/var/lib/tavrik-attest";
  cfg.RenewAt = 0.8;
  cfg.ReleaseID = "release-from-flag";
  cfg.Nonce = "nonce-from-flag";
  cfg.Out = "/run/tavrik/token";
  cfg.TEE = "auto";
  cfg.MaxWait = 7 * base::kSecond;
  return cfg;
}

BootstrapResponse Adopted(bool attested, std::map<std::string, std::string> env) {
  BootstrapResponse response;
  response.Namespace = "ns";
  response.Session = "s";
  response.Attested = attested;
  response.Env = std::move(env);
  return response;
}

// ---- ApplyBootstrap --------------------------------------------------------------

TEST(ApplyBootstrapTest, UnattestedSessionLeavesTheRecordAlone) {
  Config cfg = CommandLineConfig();
  base::Error error = ApplyBootstrap(
      cfg, Adopted(false, {{"TAVRIK_RELEASE_ID", "r"}, {"TAVRIK_NONCE", "n"}, {"TAVRIK_ATTEST_URL", "http://a"}}));
  EXPECT_EQ(error.message(), kNotAttested);
  EXPECT_EQ(cfg.ReleaseID, "release-from-flag");
  EXPECT_EQ(cfg.Nonce, "nonce-from-flag");
  EXPECT_EQ(cfg.AttestURL, "");
  EXPECT_FALSE(cfg.KeepKey);
}

TEST(ApplyBootstrapTest, BrokerReplacesReleaseAndNonceAndFillsMissingURL) {
  Config cfg = CommandLineConfig();
  ASSERT_TRUE(ApplyBootstrap(cfg, Adopted(true, {{"TAVRIK_RELEASE_ID", "release-from-broker"},
                                                 {"TAVRIK_NONCE", "nonce-from-broker"},
                                                 {"TAVRIK_ATTEST_URL", "http://attest.from.broker"},
                                                 {"TAVRIK_OUT", "/elsewhere"}}))
                  .ok());
  EXPECT_EQ(cfg.ReleaseID, "release-from-broker");
  EXPECT_EQ(cfg.Nonce, "nonce-from-broker");
  EXPECT_EQ(cfg.AttestURL, "http://attest.from.broker");
  EXPECT_TRUE(cfg.KeepKey);
  // Nothing else changes.
  const Config before = CommandLineConfig();
  EXPECT_EQ(cfg.Mode, before.Mode);
  EXPECT_EQ(cfg.StateDir, before.StateDir);
  EXPECT_EQ(cfg.RenewAt, before.RenewAt);
  EXPECT_EQ(cfg.Out, before.Out);
  EXPECT_EQ(cfg.TEE, before.TEE);
  EXPECT_EQ(cfg.MaxWait, before.MaxWait);
}

TEST(ApplyBootstrapTest, CommandLineURLWinsAndMissingKeysGiveEmptyTexts) {
  Config cfg = CommandLineConfig();
  cfg.AttestURL = "http://attest.from.flag";
  // The broker's nonce key is TAVRIK_NONCE; TAVRIK_RELEASE_NONCE is not read.
  ASSERT_TRUE(ApplyBootstrap(cfg, Adopted(true, {{"TAVRIK_RELEASE_NONCE", "ignored"},
                                                 {"TAVRIK_ATTEST_URL", "http://attest.from.broker"}}))
                  .ok());
  EXPECT_EQ(cfg.AttestURL, "http://attest.from.flag");
  EXPECT_EQ(cfg.ReleaseID, "");
  EXPECT_EQ(cfg.Nonce, "");
  EXPECT_TRUE(cfg.KeepKey);

  Config empty_env = CommandLineConfig();
  ASSERT_TRUE(ApplyBootstrap(empty_env, Adopted(true, {})).ok());
  EXPECT_EQ(empty_env.AttestURL, "");
  EXPECT_EQ(empty_env.ReleaseID, "");
  EXPECT_EQ(empty_env.Nonce, "");
}

// ---- RunBootstrap ----------------------------------------------------------------

TEST(RunBootstrapTest, NeedsABrokerURL) {
  base::Context ctx{base::Env::Default()};
  Runtime runtime;
  EXPECT_EQ(RunBootstrap(ctx, nullptr, Checked(CommandLineConfig(), Purpose::kBootstrap), runtime).message(),
            "--mode=bootstrap needs TAVRIK_BOOTSTRAP_URL");
}

// A broker and an attest service on loopback. The attest service refuses
// every request at once, so a release that is attempted fails fast; the
// tests assert that none is.
class RunBootstrapFlowTest : public testing::Test {
 protected:
  RunBootstrapFlowTest() {
    env_.ClearProxies();
    std::filesystem::create_directory(dir_ / "broker");
    std::ofstream(dir_ / "broker/sa-token") << "tok\n";
    attest_.SetHandler([](const httplib::Request&, httplib::Response& response) {
      response.status = 400;
      response.set_content(R"({"error":"unexpected"})", "application/json");
    });
  }

  void BrokerAnswers(int status, std::string body) {
    broker_.SetHandler([status, body](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(body, "application/json");
    });
  }

  BootstrapClient Client() const {
    return BootstrapClient{.URL = broker_.url() + "/v1/bootstrap", .Dir = dir_ / "broker", .HTTP = nullptr,
                           .Poll = base::Duration::zero()};
  }

  Config FlowConfig() const {
    Config cfg = CommandLineConfig();
    cfg.StateDir = dir_ / "state";
    cfg.Out = dir_ / "token";
    return cfg;
  }

  // The env of an adoption that names the attest service.
  std::string AdoptionBody(bool attested, bool with_nonce) const {
    return std::string(R"({"namespace":"ns","session":"s","agent":"a","attested":)") +
           (attested ? "true" : "false") + R"(,"env":{"TAVRIK_RELEASE_ID":"r1",)" +
           (with_nonce ? R"("TAVRIK_NONCE":"n1",)" : "") + R"("TAVRIK_ATTEST_URL":")" + attest_.url() + R"("}})";
  }

  ScopedEnv env_;
  TempDir dir_;
  TestHttpServer broker_;
  TestHttpServer attest_;
  Runtime runtime_;
};

TEST_F(RunBootstrapFlowTest, UnattestedSessionEndsBeforeAnyRelease) {
  BrokerAnswers(200, AdoptionBody(/*attested=*/false, /*with_nonce=*/true));
  BootstrapClient client = Client();
  base::Context ctx{base::Env::Default()};
  EXPECT_EQ(RunBootstrap(ctx, &client, Checked(FlowConfig(), Purpose::kBootstrap), runtime_).message(), kNotAttested);
  EXPECT_EQ(broker_.request_count(), 1u);
  EXPECT_EQ(attest_.request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "token"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state"));
}

TEST_F(RunBootstrapFlowTest, ReleaseSeesTheBrokersParameters) {
  // The flag's nonce is replaced by the broker's missing one.
  BrokerAnswers(200, AdoptionBody(/*attested=*/true, /*with_nonce=*/false));
  BootstrapClient client = Client();
  base::Context ctx{base::Env::Default()};
  EXPECT_EQ(RunBootstrap(ctx, &client, Checked(FlowConfig(), Purpose::kBootstrap), runtime_).message(),
            "--attest-url, --release-id and --nonce are required");
  EXPECT_EQ(attest_.request_count(), 0u);
}

TEST_F(RunBootstrapFlowTest, AttestedSessionReleasesWithTheBrokersParameters) {
  constexpr char kDevKey[] =
      "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIBtqYhrExICLox6NCnkis0mKSvKwpbymiC/GbDh+mcg8\n"
      "-----END PRIVATE KEY-----\n";
  std::ofstream(dir_ / "dev.pem") << kDevKey;
  Config cfg = FlowConfig();
  cfg.TEE = "sample";
  cfg.SampleKey = dir_ / "dev.pem";
  cfg.SampleMeasurement = "measurement";
  BrokerAnswers(200, AdoptionBody(/*attested=*/true, /*with_nonce=*/true));
  BootstrapClient client = Client();
  base::Context ctx{base::Env::Default()};
  // The attest service refuses the release, which ends the mode before the
  // renewal loop.
  EXPECT_FALSE(RunBootstrap(ctx, &client, Checked(cfg, Purpose::kBootstrap), runtime_).ok());
  std::vector<TestHttpServer::Recorded> releases = attest_.requests();
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].method, "POST");
  EXPECT_EQ(releases[0].target, "/v1/releases/r1/attest");
  EXPECT_THAT(releases[0].body, testing::HasSubstr(R"("nonce":"n1")"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "token"));
}

TEST_F(RunBootstrapFlowTest, BrokerErrorsAndCancellationEndTheMode) {
  BootstrapClient client = Client();

  BrokerAnswers(403, R"({"error":"forbidden","error_description":"not in this pool"})");
  base::Context ctx{base::Env::Default()};
  base::Error error = RunBootstrap(ctx, &client, Checked(FlowConfig(), Purpose::kBootstrap), runtime_);
  EXPECT_EQ(error.message(), "bootstrap: HTTP 403 forbidden: not in this pool");
  ASSERT_NE(error.As<BootstrapError>(), nullptr);
  EXPECT_EQ(error.As<BootstrapError>()->Status, 403);

  BrokerAnswers(425, "");
  FakeClock clock;
  testsupport::ClockEnv clock_env(clock);
  base::Context waiting(clock_env);
  clock.OnSleep([&](base::Duration) { waiting.Cancel(); });
  error = RunBootstrap(waiting, &client, Checked(FlowConfig(), Purpose::kBootstrap), runtime_);
  EXPECT_EQ(error.message(), "context canceled");
  EXPECT_TRUE(error.Is(base::ErrCanceled()));
  EXPECT_EQ(attest_.request_count(), 0u);
}

}  // namespace
}  // namespace tavrik::agent
