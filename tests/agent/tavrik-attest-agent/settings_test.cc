// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "agent_testing.h"

namespace tavrik::agent {
namespace {

constexpr char kReleaseRequired[] = "--attest-url, --release-id and --nonce are required";

// A record whose every check passes.
Config Complete() {
  Config cfg;
  cfg.attest_url = "http://attest.example";
  cfg.release_id = "rel-1";
  cfg.nonce = "n-1";
  cfg.out = "/run/tavrik/token";
  cfg.renew_at = 0.8;
  return cfg;
}

// Each purpose checks what its run needs and nothing more: bootstrap mode
// starts without the release the broker will give, and its flags are
// refused before adoption.
TEST(SettingsCheck, EachPurposeChecksWhatItsRunNeeds) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    Purpose purpose;
    const char* error;  // "" when the record passes
  } cases[] = {
      {"init renews nothing", [](Config& c) { c.renew_at = 0; }, Purpose::kInit, ""},
      {"init without nonce", [](Config& c) { c.nonce = ""; }, Purpose::kInit, kReleaseRequired},
      {"sidecar releases nothing", [](Config& c) { c.release_id = c.nonce = ""; }, Purpose::kSidecar, ""},
      {"bootstrap before the broker's answer",
       [](Config& c) { c.attest_url = c.release_id = c.nonce = c.out = ""; }, Purpose::kBootstrap, ""},
      {"bootstrap renew-at", [](Config& c) { c.renew_at = 1; }, Purpose::kBootstrap,
       "--renew-at must be in (0,1), got 1"},
      {"bootstrap renew-jitter", [](Config& c) { c.renew_jitter = 0.9; }, Purpose::kBootstrap,
       "--renew-jitter must be 0 (off) or in (0,0.8) (below --renew-at), got 0.9"},
      {"adopted without the broker's nonce", [](Config& c) { c.nonce = ""; }, Purpose::kAdopted, kReleaseRequired},
      {"adopted without an attest URL", [](Config& c) { c.attest_url = ""; }, Purpose::kAdopted, kReleaseRequired},
      {"adopted", [](Config&) {}, Purpose::kAdopted, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Complete();
    c.change(cfg);
    base::Result<Settings> settings = Settings::Check(cfg, c.purpose);
    if (*c.error == '\0') {
      EXPECT_THAT(settings, Succeeds());
    } else {
      EXPECT_THAT(settings, FailsWith(c.error));
    }
  }
}

}  // namespace
}  // namespace tavrik::agent
