// A development attest service, broker and server on 127.0.0.1 for the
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

#include "attest/api.h"
#include "attest/report_data.h"
#include "attest/sample.h"
#include "attest/seal.h"
#include "base/http.h"
#include "base/json.h"
#include "devservice/attest_service.h"
#include "devservice/broker.h"
#include "devservice/seal.h"
#include "devservice/server.h"
#include "support/fake_clock.h"

namespace tavrik::devservice::testing {

inline constexpr std::string_view kMeasurement = "measurement-good";
inline constexpr std::string_view kReleaseId = "rel-1";
inline constexpr std::string_view kNonce = "nonce-1";
inline constexpr std::string_view kBrokerToken = "sa-token-1";

template <typename T>
T Must(base::Result<T> result) {
  EXPECT_TRUE(result.ok()) << result.error().message();
  if (!result.ok()) std::abort();
  return std::move(result).value();
}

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
    AttestServiceSettings settings;
    settings.sample_public_key = sample_key_.Public;
    settings.allowed_measurements = {std::string(kMeasurement)};
    settings.response_keys.push_back(Must(GenerateEd25519()));
    settings.response_keys.push_back(Must(GenerateEd25519()));
    settings.token_lifetime = 10 * base::kMinute;
    settings.challenge_lifetime = base::kMinute;
    service_ = Must(AttestService::Create(std::move(settings), clock_));
    service_->RegisterRelease(Release{std::string(kReleaseId), std::string(kNonce), base::kHour, ""});

    BrokerSettings broker_settings;
    broker_settings.token = std::string(kBrokerToken);
    broker_settings.max_hold = 200 * base::kMillisecond;
    broker_settings.adoption.Env = {{"TAVRIK_RELEASE_ID", std::string(kReleaseId)},
                                    {"TAVRIK_NONCE", std::string(kNonce)}};
    broker_ = std::make_unique<Broker>(std::move(broker_settings), clock_);

    server_ = std::make_unique<DevServer>(*service_, broker_.get());
    base::Error started = server_->Start();
    ASSERT_TRUE(started.ok()) << started.message();
  }

  void TearDown() override {
    if (server_) server_->Stop();
  }

 public:  // the helpers below also serve tables of cases
  // Sample evidence for `nonce` and `public_key`, signed with the
  // development key, as the agent collects it.
  attest::Evidence MakeEvidence(std::string_view nonce, std::string_view public_key,
                                const SampleOptions& options = {}) {
    attest::Evidence evidence;
    evidence.TEEType = options.tee;
    evidence.ReportData = options.report_data.value_or(attest::ReportData(nonce, public_key));
    evidence.RuntimeData.EphemeralPubKey = std::string(public_key);
    evidence.RuntimeData.Nonce = std::string(nonce);
    attest::SampleReport report;
    report.Measurement = options.measurement;
    report.Debug = options.debug;
    report.ReportData = options.signed_report_data.value_or(evidence.ReportData);
    const Ed25519KeyPair& signer = options.bad_signature ? other_key_ : sample_key_;
    evidence.Report = Must(attest::SignSampleReport(signer.Private.view(), report, clock_));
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

  testsupport::FakeClock clock_;
  Ed25519KeyPair sample_key_ = Must(GenerateEd25519());
  Ed25519KeyPair other_key_ = Must(GenerateEd25519());
  std::unique_ptr<AttestService> service_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<DevServer> server_;
  base::Context ctx_;
  base::HttpClient client_{base::HttpClientOptions{10 * base::kSecond, std::nullopt}};
};

}  // namespace tavrik::devservice::testing
