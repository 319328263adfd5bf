// SPDX-License-Identifier: Apache-2.0
#include "support/dev_peers.h"
#include "support/error_matchers.h"

#include <utility>

namespace tavrik::testsupport {

// Generates fresh Ed25519 keys, builds the attest service and the broker on one shared clock, and
// starts a server over both. The service and broker are made first because the server is handed a
// reference to one and a raw pointer to the other. A step that fails aborts the process instead of
// throwing.
DevPeers::DevPeers(DevPeersOptions options)
    : sample_key_(Must(devservice::GenerateEd25519())), other_key_(Must(devservice::GenerateEd25519())) {
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::SystemClock();

  devservice::AttestServiceSettings settings;
  settings.sample_public_key = sample_key_.public_key;
  settings.allowed_measurements = {std::string(kSampleMeasurement)};
  for (size_t i = 0; i < options.response_keys; ++i)
    settings.response_keys.push_back(Must(devservice::GenerateEd25519()));
  settings.token_lifetime = options.token_lifetime;
  settings.challenge_lifetime = options.challenge_lifetime;
  settings.hardware = options.hardware;
  service_ = Must(devservice::AttestService::Create(std::move(settings), clock));
  broker_ = std::make_unique<devservice::Broker>(std::move(options.broker), clock);

  devservice::DevServerOptions server_options;
  server_options.tls = std::move(options.tls);
  server_ = std::make_unique<devservice::DevServer>(base::Env::Default(), *service_, broker_.get(), std::move(server_options));
  base::Error started = server_->Start();
  // The expectation only records the failure and lets execution go on, so the abort below is what
  // stops the program.
  EXPECT_THAT(started, Succeeds());
  if (!started.ok()) std::abort();
}

// Stops the server while the broker and service it was given still exist.
DevPeers::~DevPeers() { server_->Stop(); }

std::string DevPeers::SampleKeyPem() const {
  return std::string(Must(devservice::Ed25519PrivatePem(sample_key_.private_key.view())).view());
}

std::string DevPeers::ResponsePublicKeyPem(size_t index) const {
  return Must(devservice::Ed25519PublicPem(service_->ResponsePublicKey(index)));
}

}  // namespace tavrik::testsupport
