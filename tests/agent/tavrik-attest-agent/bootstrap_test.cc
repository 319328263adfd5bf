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
  cfg.mode = "bootstrap";
  cfg.state_dir = "/var/lib/tavrik-attest";
  cfg.renew_at = 0.8;
  cfg.release_id = "release-from-flag";
  cfg.nonce = "nonce-from-flag";
  cfg.out = "/run/tavrik/token";
  cfg.tee = "auto";
  cfg.max_wait = 7 * base::kSecond;
  return cfg;
}

BootstrapResponse Adopted(bool attested, std::map<std::string, std::string> env) {
  BootstrapResponse response;
  response.namespace_name = "ns";
  response.session = "s";
  response.attested = attested;
  response.environment = std::move(env);
  return response;
}

// ---- ApplyBootstrap --------------------------------------------------------------

TEST(ApplyBootstrapTest, UnattestedSessionLeavesTheRecordAlone) {
  Config cfg = CommandLineConfig();
  base::Error error = ApplyBootstrap(
      cfg, Adopted(false, {{"TAVRIK_RELEASE_ID", "r"}, {"TAVRIK_NONCE", "n"}, {"TAVRIK_ATTEST_URL", "http://a"}}));
  EXPECT_EQ(error.message(), kNotAttested);
  EXPECT_EQ(cfg.release_id, "release-from-flag");
  EXPECT_EQ(cfg.nonce, "nonce-from-flag");
  EXPECT_EQ(cfg.attest_url, "");
  EXPECT_FALSE(cfg.keep_key);
}

TEST(ApplyBootstrapTest, BrokerReplacesReleaseAndNonceAndFillsMissingURL) {
  Config cfg = CommandLineConfig();
  ASSERT_TRUE(ApplyBootstrap(cfg, Adopted(true, {{"TAVRIK_RELEASE_ID", "release-from-broker"},
                                                 {"TAVRIK_NONCE", "nonce-from-broker"},
                                                 {"TAVRIK_ATTEST_URL", "http://attest.from.broker"},
                                                 {"TAVRIK_OUT", "/elsewhere"}}))
                  .ok());
  EXPECT_EQ(cfg.release_id, "release-from-broker");
  EXPECT_EQ(cfg.nonce, "nonce-from-broker");
  EXPECT_EQ(cfg.attest_url, "http://attest.from.broker");
  EXPECT_TRUE(cfg.keep_key);
  // Nothing else changes.
  const Config before = CommandLineConfig();
  EXPECT_EQ(cfg.mode, before.mode);
  EXPECT_EQ(cfg.state_dir, before.state_dir);
  EXPECT_EQ(cfg.renew_at, before.renew_at);
  EXPECT_EQ(cfg.out, before.out);
  EXPECT_EQ(cfg.tee, before.tee);
  EXPECT_EQ(cfg.max_wait, before.max_wait);
}

TEST(ApplyBootstrapTest, CommandLineURLWinsAndMissingKeysGiveEmptyTexts) {
  Config cfg = CommandLineConfig();
  cfg.attest_url = "http://attest.from.flag";
  // The broker's nonce key is TAVRIK_NONCE; TAVRIK_RELEASE_NONCE is not read.
  ASSERT_TRUE(ApplyBootstrap(cfg, Adopted(true, {{"TAVRIK_RELEASE_NONCE", "ignored"},
                                                 {"TAVRIK_ATTEST_URL", "http://attest.from.broker"}}))
                  .ok());
  EXPECT_EQ(cfg.attest_url, "http://attest.from.flag");
  EXPECT_EQ(cfg.release_id, "");
  EXPECT_EQ(cfg.nonce, "");
  EXPECT_TRUE(cfg.keep_key);

  Config empty_env = CommandLineConfig();
  ASSERT_TRUE(ApplyBootstrap(empty_env, Adopted(true, {})).ok());
  EXPECT_EQ(empty_env.attest_url, "");
  EXPECT_EQ(empty_env.release_id, "");
  EXPECT_EQ(empty_env.nonce, "");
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
    return BootstrapClient{.url = broker_.url() + "/v1/bootstrap", .directory = dir_ / "broker", .http = nullptr,
                           .poll = base::Duration::zero()};
  }

  Config FlowConfig() const {
    Config cfg = CommandLineConfig();
    cfg.state_dir = dir_ / "state";
    cfg.out = dir_ / "token";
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
  cfg.tee = "sample";
  cfg.sample_key = dir_ / "dev.pem";
  cfg.sample_measurement = "measurement";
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
  EXPECT_EQ(error.As<BootstrapError>()->status, 403);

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
