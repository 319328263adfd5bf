// SPDX-License-Identifier: Apache-2.0
// The development peers (support/dev_peers.h) on a fake clock for the
// devservice tests, with helpers that build sample evidence the way the
// agent does and talk to the server with the agent's HTTP client.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attest/envelope.h"
#include "attest/sample.h"
#include "devservice/attest_service.h"
#include "devservice/broker.h"
#include "devservice/keys.h"
#include "devservice/server.h"
#include "http/http.h"
#include "json/json.h"
#include "protocol/api.h"
#include "protocol/report_data.h"
#include "support/dev_peers.h"
#include "support/fake_clock.h"

namespace tavrik::devservice::testing {

using testsupport::Must;

inline constexpr std::string_view kMeasurement = testsupport::kSampleMeasurement;
inline constexpr std::string_view kReleaseId = "rel-1";
inline constexpr std::string_view kNonce = "nonce-1";
inline constexpr std::string_view kBrokerToken = testsupport::kBrokerToken;

// How a sample evidence deviates from a correct one.
struct SampleOptions {
  std::string tee = "sample";
  std::string measurement = std::string(kMeasurement);
  bool debug = false;
  std::optional<std::string> report_data;         // evidence and signed report; default: bound
  std::optional<std::string> signed_report_data;  // signed report only; default: as the evidence
  bool bad_signature = false;                     // sign with another development key
};

class DevServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::DevPeersOptions options;
    options.clock = &clock_;
    options.broker.adoption.env = {{"TAVRIK_RELEASE_ID", std::string(kReleaseId)},
                                   {"TAVRIK_NONCE", std::string(kNonce)}};
    peers_ = std::make_unique<testsupport::DevPeers>(std::move(options));
    service_ = &peers_->service();
    broker_ = &peers_->broker();
    server_ = &peers_->server();
    service_->RegisterRelease(Release{std::string(kReleaseId), std::string(kNonce), base::kHour, ""});
  }

  void TearDown() override { peers_.reset(); }

 public:  // the helpers below also serve tables of cases
  // Sample evidence for `nonce` and `public_key`, signed with the
  // development key, as the agent collects it.
  attest::Evidence MakeEvidence(std::string_view nonce, std::string_view public_key,
                                const SampleOptions& options = {}) {
    attest::Evidence evidence;
    evidence.tee_type = options.tee;
    evidence.report_data = options.report_data.value_or(attest::ReportData(nonce, public_key));
    evidence.runtime_data.ephemeral_pub_key = std::string(public_key);
    evidence.runtime_data.nonce = std::string(nonce);
    attest::SampleReport report;
    report.measurement = options.measurement;
    report.debug = options.debug;
    report.report_data = options.signed_report_data.value_or(evidence.report_data);
    const Ed25519KeyPair& signer = options.bad_signature ? peers_->other_key() : peers_->sample_key();
    evidence.report = Must(attest::SignSampleReport(signer.private_key.view(), report, clock_));
    return evidence;
  }

  static std::string Body(const attest::Evidence& evidence) {
    return base::DumpJson(attest::ToJson(attest::AttestRequest{evidence}));
  }

  base::Result<base::HttpResponse> Send(std::string method, std::string_view target,
                                        std::optional<std::string> body = std::nullopt,
                                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    base::HttpRequest request;
    request.method = std::move(method);
    request.url = server_->url() + std::string(target);
    request.headers = std::move(headers);
    if (body) request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    return client_.Do(ctx_, request);
  }

  // POSTs a release request with correct evidence for `key` (or the
  // evidence given) and returns the answer.
  base::HttpResponse PostRelease(std::string_view escaped_id, const attest::Evidence& evidence) {
    return Must(Send("POST", "/v1/releases/" + std::string(escaped_id) + "/attest", Body(evidence)));
  }

  static base::Json JsonOf(const base::HttpResponse& response) {
    base::Result<base::Json> json = base::ParseJson(response.body);
    EXPECT_TRUE(json.ok()) << response.body;
    return json.ok() ? *json : base::Json();
  }

  // The "reason" of an error answer.
  static std::string ReasonOf(const base::HttpResponse& response) {
    base::Json json = JsonOf(response);
    return json.contains("reason") ? json["reason"].get<std::string>() : "";
  }

  const Ed25519KeyPair& sample_key() const { return peers_->sample_key(); }

  testsupport::FakeClock clock_;
  std::unique_ptr<testsupport::DevPeers> peers_;
  AttestService* service_ = nullptr;
  Broker* broker_ = nullptr;
  DevServer* server_ = nullptr;
  base::Context ctx_{base::Env::Default()};
  base::HttpClient client_{base::HttpClientOptions{10 * base::kSecond, std::nullopt}};
};

}  // namespace tavrik::devservice::testing
