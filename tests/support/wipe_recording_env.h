// SPDX-License-Identifier: Apache-2.0
// A test Env that keeps what each secret wipe left behind.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "crypto/secret.h"
#include "env/env.h"

namespace tavrik::testsupport {

// The real system, whose WipeSecret wipes as the agent's Env does and then
// copies the very bytes that held the secret, before the buffer is
// released: a test sees that they read zero, and which secrets were wiped.
class WipeRecordingEnv : public base::Env {
 public:
  void WipeSecret(std::string_view what, base::SecretBytes& secret) override {
    base::Env::WipeSecret(what, secret);
    wiped[std::string(what)] = std::string(secret.view());
  }

  // The secret's name -> its bytes right after its last wipe.
  std::map<std::string, std::string> wiped;
};

}  // namespace tavrik::testsupport
