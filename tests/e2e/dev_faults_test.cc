// SPDX-License-Identifier: Apache-2.0
// The agent against the built development service, with faults chosen per
// endpoint through the service's admin interface, as a developer would set
// them up for a demo or a manual test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "devservice/keys.h"
#include "http/http.h"
#include "json/json.h"
#include "support/error_matchers.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tavrik {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ChildProcess;
using testsupport::Must;
using testsupport::ProcessResult;

// The built tavrik-attest-dev on a free loopback port, with development
// keys written beside it.
class BuiltDevService {
 public:
  // Returns only once the service has logged that it is serving, so a caller can use url()
  // straight away. The two key pairs are independent: the service gets the public half of the
  // sample key and the private half of the response key, and the agent gets the opposite halves in
  // RunInit.
  explicit BuiltDevService(const testsupport::TempDir& dir) : dir_(dir) {
    auto sample = Must(devservice::GenerateEd25519());
    std::ofstream(dir / "sample.pem") << Must(devservice::Ed25519PrivatePem(sample.private_key.view())).view();
    std::ofstream(dir / "sample-public.pem") << Must(devservice::Ed25519PublicPem(sample.public_key));
    auto response = Must(devservice::GenerateEd25519());
    std::ofstream(dir / "response.pem") << Must(devservice::Ed25519PrivatePem(response.private_key.view())).view();
    std::ofstream(dir / "response-public.pem") << Must(devservice::Ed25519PublicPem(response.public_key));

    // Port 0 lets the kernel pick a free port, so the address is known only from the service's own
    // log and is read back below. The release id, nonce and measurement must match the flags in
    // RunInit.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{TAVRIK_DEV_PATH, "--listen", "127.0.0.1:0", "--sample-public-key",
                                 dir / "sample-public.pem", "--measurement", "c0ffee", "--response-signing-key",
                                 dir / "response.pem", "--release-id", "rel", "--nonce", "n-1", "--renewal-period",
                                 "1m", "--token-lifetime", "1m"},
        std::map<std::string, std::string>{});
    // EXPECT rather than ASSERT, because ASSERT returns from the enclosing function and does not
    // compile in a constructor. After a failed start url_ stays empty, which the test checks.
    EXPECT_TRUE(process_->WaitForErr("\"msg\":\"serving\"", std::chrono::seconds(20))) << process_->ErrSoFar();
    std::string err = process_->ErrSoFar();
    size_t at = err.find("\"url\":\"");
    // The marker is 7 characters long, so at + 7 is the first character of the value and the next
    // quote ends it. With the marker at 100 and the closing quote at 128, substr(107, 21) is
    // taken.
    if (at != std::string::npos) url_ = err.substr(at + 7, err.find('"', at + 7) - at - 7);
  }

  // Stopping the service is a check too: it must exit with status 0 on SIGTERM, so an unclean
  // shutdown fails whichever test used it.
  ~BuiltDevService() {
    process_->Signal(SIGTERM);
    ProcessResult result = process_->Wait(std::chrono::seconds(20));
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }

  const std::string& url() const { return url_; }

  // POSTs `fault` to /admin/faults.
  void Inject(const base::Json& fault) {
    base::HttpClient client(base::HttpClientOptions{10 * base::kSecond, std::nullopt});
    base::Context ctx{base::Env::Default()};
    auto answer = client.Do(ctx, base::HttpRequest{"POST", url_ + "/admin/faults",
                                                   {{"Content-Type", "application/json"}}, base::DumpJson(fault)});
    // A failed ASSERT leaves only this function; the test that called Inject carries on with its
    // failure recorded.
    ASSERT_THAT(answer, testsupport::Succeeds());
    ASSERT_EQ(answer->status, 200) << answer->body;
  }

  // One attestation in init mode, run to its end. The 60 s limit leaves ample room above the
  // agent's own --max-wait of 3 s.
  ProcessResult RunInit(bool trust_signatures) const {
    std::vector<std::string> flags = {"--mode=init",   "--attest-url", url_,        "--release-id",
                                      "rel",           "--nonce",      "n-1",       "--out",
                                      dir_ / "token",  "--state-dir",  dir_ / "st", "--tee",
                                      "sample",        "--sample-dev-key", dir_ / "sample.pem",
                                      "--sample-measurement", "c0ffee", "--max-wait", "3s"};
    // The TamperedSignature case depends on this key: the agent needs it to check the signature on
    // the service's response.
    if (trust_signatures) {
      flags.push_back("--attest-response-pubkey");
      flags.push_back(dir_ / "response-public.pem");
    }
    return testsupport::RunAgent(flags, {}, std::chrono::seconds(60));
  }

 private:
  // Held by reference, so the directory must outlive this object; the test declares it before the
  // service.
  const testsupport::TempDir& dir_;
  std::string url_;
  std::unique_ptr<ChildProcess> process_;
};

struct FaultCase {
  const char* name;
  base::Json fault;
  int exit_code;
  int retries;           // "attest request failed, retrying" records
  const char* err;       // prefix of the "attestation failed" err, when failing
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FaultCase. Failures then show the case's name.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class DevServiceFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DevServiceFaultTest, ReleaseAgainstTheBuiltService) {
  const FaultCase& c = GetParam();
  testsupport::TempDir dir;
  BuiltDevService service(dir);
  // Stops here when no address was found in the log, as Inject would otherwise post to a URL
  // without a host.
  ASSERT_FALSE(service.url().empty());
  // Set before the agent starts, so that its first release request already meets the fault.
  service.Inject(c.fault);

  ProcessResult result = service.RunInit(/*trust_signatures=*/true);
  EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
  int retries = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto& message : result.Messages()) retries += message == "attest request failed, retrying";
  EXPECT_EQ(retries, c.retries) << result.err;
  if (c.exit_code == 0) {
    EXPECT_TRUE(result.Record("session token released").has_value()) << result.err;
  } else {
    auto failed = result.Record("attestation failed");
    ASSERT_TRUE(failed.has_value()) << result.err;
    EXPECT_THAT((*failed)["err"].get<std::string>(), StartsWith(c.err));
    EXPECT_FALSE(std::filesystem::exists(dir / "token"));
  }
}

// All four fields are sent for every kind; the drop and tamperSignature cases leave the status at
// 0.
base::Json Fault(std::string kind, int status = 0, std::string retry_after = "") {
  return base::Json{{"endpoint", "release"}, {"kind", kind}, {"status", status}, {"retryAfter", retry_after}};
}

// The 503, the 429 and the dropped connection are each followed by one retry that succeeds. The
// 410, the 404 and the bad signature end the run at once, with exit status 1 and no retry. Case
// names become part of the test names, so they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Faults, DevServiceFaultTest,
    ::testing::Values(
        FaultCase{"ServiceUnavailableThenSuccess", Fault("status", 503), 0, 1, ""},
        FaultCase{"TooManyRequestsWithRetryAfter", Fault("status", 429, "1"), 0, 1, ""},
        FaultCase{"DroppedConnection", Fault("drop"), 0, 1, ""},
        FaultCase{"Gone", Fault("status", 410), 1, 0, "attest service: status 410 "},
        FaultCase{"NotFound", Fault("status", 404), 1, 0, "attest service: status 404 "},
        FaultCase{"TamperedSignature", Fault("tamperSignature"), 1, 0,
                  "attest response: attest: response signature missing or invalid"}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tavrik
