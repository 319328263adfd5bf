// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/check.h"

#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "env/env.h"
#include "support/fake_clock.h"
#include "support/jwt.h"
#include "support/temp_dir.h"
#include "tavrik-attest-agent/status.h"
#include "tavrik-attest-agent/token.h"

namespace tavrik::agent {
namespace {

using base::Time;

// The "exp" claim becomes an instant truncated toward zero, clamped to what
// a signed 64-bit count of nanoseconds holds.
TEST(CheckToken, ExpiryTruncatesAndClamps) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    const char* payload;
    int64_t expiry_nanos;  // 0: the check refuses the token as expired
  } cases[] = {
      {"whole seconds", R"({"exp":200})", 200'000'000'000},
      {"fraction below a nanosecond", R"({"exp":200.0000000019})", 200'000'000'001},
      {"just below 2^63 ns", R"({"exp":9223372036.854775})", 9'223'372'036'854'774'784},
      {"2^63 ns", R"({"exp":9223372036.854775808})", kMax},
      {"far beyond", R"({"exp":1e300})", kMax},
      {"far before", R"({"exp":-1e300})", 0},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / "token") << testsupport::UnsignedJwt(c.payload);
    auto expiry = CheckToken(base::Env::Default(), dir / "token", Time::FromUnix(100));
    if (c.expiry_nanos == 0) {
      EXPECT_FALSE(expiry.ok());
    } else {
      ASSERT_TRUE(expiry.ok()) << expiry.error().message();
      EXPECT_EQ(expiry->UnixNanos(), c.expiry_nanos);
    }
  }
}

// The readiness check and /readyz read a token's claims as the renewal loop
// does: ready exactly for the tokens the loop accepts and that are
// unexpired, not ready for every token it refuses.
TEST(CheckToken, AgreesWithTheRenewalLoop) {
  struct Case {
    const char* name;
    std::string payload;
    bool ready;
  } cases[] = {
      {"number", R"({"exp":4102444800})", true},
      {"string holding a number", R"({"exp":"4102444800"})", true},
      {"fraction", R"({"exp":4102444800.25})", true},
      {"fraction in a string", R"({"exp":"4102444800.5e0"})", true},
      {"upper-case key", R"({"EXP":4102444800})", true},
      {"mixed-case keys", R"({"Iat":1800000000,"eXp":4102444800})", true},
      {"later occurrence wins", R"({"exp":1700000000,"EXP":4102444800})", true},
      {"later occurrence wins, expired", R"({"exp":4102444800,"exp":1700000000})", false},
      {"later null changes nothing", R"({"exp":4102444800,"Exp":null})", true},
      {"iat a string holding a number", R"({"iat":"100","exp":4102444800})", true},
      {"iat unusable, fallback", R"({"iat":-5,"exp":4102444800})", true},
      {"bytes after the payload's value", std::string(R"({"exp":4102444800})") + " x", true},
      {"expired", R"({"exp":1700000000})", false},
      {"null", R"({"exp":null})", false},
      {"absent", R"({"iat":100})", false},
      {"zero", R"({"exp":0})", false},
      {"negative", R"({"exp":-1})", false},
      {"beyond range", R"({"exp":1e400})", false},
      {"beyond range in a string", R"({"exp":"1e400"})", false},
      {"string holding no number", R"({"exp":"soon"})", false},
      {"iat of another type", R"({"iat":true,"exp":4102444800})", false},
      {"payload null", "null", false},
      {"payload an array", R"([{"exp":4102444800}])", false},
  };
  const Time now = Time::FromUnix(1'800'000'000);
  testsupport::TempDir dir;
  testsupport::FakeClock clock;
  clock.SetNow(now);
  testsupport::ClockEnv env{clock};
  AgentStatus status(BuildLabels{"1.0", "", ""}, dir / "token", std::nullopt, env);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = testsupport::UnsignedJwt(c.payload);
    auto renewal = ParseTokenTimes(token, Time());
    EXPECT_EQ(renewal.ok() && now.Before(renewal->expiry), c.ready);

    std::ofstream(dir / "token", std::ios::trunc) << token;
    auto checked = CheckToken(env, dir / "token", now);
    EXPECT_EQ(checked.ok(), c.ready) << (checked.ok() ? "" : checked.error().message());
    if (checked.ok() && renewal.ok()) {
      EXPECT_EQ(*checked, renewal->expiry);
    }
    base::HttpAnswer readyz = status.Answer("/readyz");
    EXPECT_EQ(readyz.status, c.ready ? 200 : 503) << readyz.body;
  }
}

}  // namespace
}  // namespace tavrik::agent
