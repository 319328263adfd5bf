// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/check.h"

#include <cstdint>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "env/env.h"
#include "support/jwt.h"
#include "support/temp_dir.h"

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

}  // namespace
}  // namespace tavrik::agent
