// SPDX-License-Identifier: Apache-2.0
// The development attest service, identity broker and their HTTP(S) server
// on 127.0.0.1, set up for tests: a sample signing key the service trusts,
// one allowed measurement, response-signing keys and a broker that knows
// one service-account token. The devservice tests drive it with a fake
// clock; the end-to-end tests run the agent against it on the system clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "devservice/attest_service.h"
#include "devservice/broker.h"
#include "devservice/keys.h"
#include "devservice/server.h"
#include "errors/result.h"
#include "support/error_matchers.h"
#include "time/clock.h"
#include "time/time.h"

namespace tavrik::testsupport {

inline constexpr std::string_view kSampleMeasurement = "measurement-good";
inline constexpr std::string_view kBrokerToken = "sa-token-1";

struct DevPeersOptions {
  // Gives token times, renewal periods and challenge expiry; null: the
  // system clock. Must outlive the peers.
  base::Clock* clock = nullptr;
  base::Duration token_lifetime = 10 * base::kMinute;
  base::Duration challenge_lifetime = base::kMinute;
  // How many response-signing keys the service holds (it signs with the
  // first); 0: answers are unsigned.
  size_t response_keys = 2;
  // Set: the server speaks HTTPS with these credentials.
  std::optional<devservice::TlsCredentials> tls;
  // Set: the service accepts snp and tdx evidence as these settings say.
  std::optional<devservice::HardwareSettings> hardware;
  // The broker's settings; its token is kBrokerToken unless changed.
  devservice::BrokerSettings broker = DefaultBrokerSettings();

  static devservice::BrokerSettings DefaultBrokerSettings() {
    devservice::BrokerSettings settings;
    settings.token = std::string(kBrokerToken);
    settings.max_hold = 200 * base::kMillisecond;
    return settings;
  }
};

class DevPeers {
 public:
  // Creates the peers and starts the server; a failure ends the test
  // program (nothing can be tested without them).
  explicit DevPeers(DevPeersOptions options = {});
  ~DevPeers();  // stops the server
  DevPeers(const DevPeers&) = delete;
  DevPeers& operator=(const DevPeers&) = delete;

  devservice::AttestService& service() { return *service_; }
  devservice::Broker& broker() { return *broker_; }
  devservice::DevServer& server() { return *server_; }
  // "http://127.0.0.1:<port>" or "https://...".
  std::string url() const { return server_->url(); }

  // The development key that sample reports must be signed with, and
  // another one that the service does not trust.
  const devservice::Ed25519KeyPair& sample_key() const { return sample_key_; }
  const devservice::Ed25519KeyPair& other_key() const { return other_key_; }
  // The sample key as PKCS#8 PEM, the agent's --sample-dev-key format.
  std::string SampleKeyPem() const;
  // Response key `index` as a PEM public key, the agent's
  // --attest-response-pubkey format.
  std::string ResponsePublicKeyPem(size_t index = 0) const;

 private:
  devservice::Ed25519KeyPair sample_key_;
  devservice::Ed25519KeyPair other_key_;
  std::unique_ptr<devservice::AttestService> service_;
  std::unique_ptr<devservice::Broker> broker_;
  std::unique_ptr<devservice::DevServer> server_;
};

}  // namespace tavrik::testsupport
