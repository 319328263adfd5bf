// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/token.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "context/context.h"
#include "support/error_matchers.h"
#include "support/fake_clock.h"
#include "support/jwt.h"
#include "text/base64.h"

namespace tavrik::agent {
namespace {

using base::Time;
using testsupport::UnsignedJwt;

// Checks the path from a JWT to a renewal instant, and the wait that can be cut short.
// ParseTokenTimes reads issue and expiry from the token's second part, with a fallback for the
// issue time. RenewTime places an instant at a fraction of that lifetime, and JitteredRenewTime
// moves it earlier by a random draw passed in by the caller. SleepCtx reports whether a wait ran
// its course or its context was cancelled. Instants are mostly compared as RFC 3339 text, so a
// failure shows readable times.
std::string Rfc(Time t) { return base::FormatRfc3339Utc(t); }

TEST(TokenTimes, ReadsIssueAndExpiryFromTheSecondPart) {
  // Five seconds after the epoch matches no claim in the table, so 00:00:05Z in a result shows
  // that the fallback was used.
  const Time fallback = Time::FromUnix(5);
  // Two rows adjust what the token says. An iat of 300 after an exp of 200 becomes 199, one second
  // before expiry. An exp of 1e15 is cut to the largest time a signed 64-bit nanosecond count can
  // hold.
  struct Case {
    const char* name;
    std::string token;
    const char* issue;
    const char* expiry;
  } cases[] = {
      {"padding appended", UnsignedJwt(R"({"iat":100,"exp":200})", "="), "1970-01-01T00:01:40Z", "1970-01-01T00:03:20Z"},
      {"surrounding blanks", "  \n" + UnsignedJwt(R"({"iat":100,"exp":200})") + "\n", "1970-01-01T00:01:40Z",
       "1970-01-01T00:03:20Z"},
      {"four parts", UnsignedJwt(R"({"iat":100,"exp":200})") + ".more", "1970-01-01T00:01:40Z", "1970-01-01T00:03:20Z"},
      {"two parts", "h." + base::Base64UrlEncodeRaw(R"({"exp":200})"), "1970-01-01T00:00:05Z",
       "1970-01-01T00:03:20Z"},
      {"exp as string", UnsignedJwt(R"({"iat":100,"exp":"200"})"), "1970-01-01T00:01:40Z", "1970-01-01T00:03:20Z"},
      {"fraction", UnsignedJwt(R"({"iat":100,"exp":200.5})"), "1970-01-01T00:01:40Z", "1970-01-01T00:03:20.5Z"},
      {"keys in other case, later wins", UnsignedJwt(R"({"exp":1,"EXP":200,"Iat":100})"), "1970-01-01T00:01:40Z",
       "1970-01-01T00:03:20Z"},
      {"missing iat uses fallback", UnsignedJwt(R"({"exp":200})"), "1970-01-01T00:00:05Z", "1970-01-01T00:03:20Z"},
      {"iat 0 uses fallback", UnsignedJwt(R"({"iat":0,"exp":200})"), "1970-01-01T00:00:05Z", "1970-01-01T00:03:20Z"},
      {"iat negative uses fallback", UnsignedJwt(R"({"iat":-1,"exp":200})"), "1970-01-01T00:00:05Z", "1970-01-01T00:03:20Z"},
      {"iat after exp", UnsignedJwt(R"({"iat":300,"exp":200})"), "1970-01-01T00:03:19Z", "1970-01-01T00:03:20Z"},
      {"beyond 2262 clamps", UnsignedJwt(R"({"iat":100,"exp":1e15})"), "1970-01-01T00:01:40Z",
       "2262-04-11T23:47:16.854775807Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto times = ParseTokenTimes(c.token, fallback);
    ASSERT_THAT(times, testsupport::Succeeds());
    EXPECT_EQ(Rfc(times->issue), c.issue);
    EXPECT_EQ(Rfc(times->expiry), c.expiry);
  }
}

TEST(TokenTimes, Failures) {
  // The prefix tells how far parsing got: no second part at all, a payload that does not decode or
  // has the wrong type, or a readable payload without a usable positive exp. An empty second part,
  // as in "h..s", is a payload error.
  struct Case {
    const char* name;
    std::string token;
    const char* message_prefix;
  } cases[] = {
      {"empty", "", "token is not a JWT"},
      {"one part", "abc", "token is not a JWT"},
      {"standard alphabet", "h.eyJleHAiOjIwMH0+/.s", "token payload: "},
      {"not JSON", UnsignedJwt("not json"), "token payload: "},
      {"empty payload", "h..s", "token payload: "},
      {"array", UnsignedJwt("[1]"), "token payload: "},
      {"exp true", UnsignedJwt(R"({"exp":true})"), "token payload: "},
      {"exp object", UnsignedJwt(R"({"exp":{"v":1}})"), "token payload: "},
      {"exp string without number", UnsignedJwt(R"({"exp":"soon"})"), "token payload: "},
      {"no exp", UnsignedJwt(R"({"iat":100})"), "token has no exp"},
      {"exp null", UnsignedJwt(R"({"exp":null})"), "token has no exp"},
      {"exp 0", UnsignedJwt(R"({"exp":0})"), "token has no exp"},
      {"exp negative", UnsignedJwt(R"({"exp":-1})"), "token has no exp"},
      {"exp out of range", UnsignedJwt(R"({"exp":1e400})"), "token has no exp"},
      {"payload null", UnsignedJwt("null"), "token has no exp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto times = ParseTokenTimes(c.token, Time());
    ASSERT_FALSE(times.ok());
    // Searching backwards from position 0 can match just at the start, so this tests the prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(times.error().message().rfind(c.message_prefix, 0), 0u) << times.error().message();
  }
}

TEST(TokenTimes, TrailingBytesAfterThePayloadObjectAreIgnored) {
  auto times = ParseTokenTimes(UnsignedJwt(R"({"exp":200} trailing)"), Time());
  ASSERT_THAT(times, testsupport::Succeeds());
  EXPECT_EQ(Rfc(times->expiry), "1970-01-01T00:03:20Z");
}

TEST(RenewTime, FractionOfTheLifetime) {
  // The lifetime is 100 s, so 0.8 of it after 100 gives 180 s, or 00:03:00Z.
  EXPECT_EQ(Rfc(RenewTime(Time::FromUnix(100), Time::FromUnix(200), 0.8)), "1970-01-01T00:03:00Z");
  // A missing iat and a file written at the expiry: 200 ms before expiry.
  auto times = ParseTokenTimes(UnsignedJwt(R"({"exp":200})"), Time::FromUnix(250));
  ASSERT_TRUE(times.ok());
  // The fallback of 250 lies after the expiry, so the issue time becomes 199. The lifetime is then
  // 1 s and the instant 199.8.
  EXPECT_EQ(Rfc(RenewTime(times->issue, times->expiry, 0.8)), "1970-01-01T00:03:19.8Z");
  // No file status: the lifetime clamps and the instant lies far in the past.
  auto unknown = ParseTokenTimes(UnsignedJwt(R"({"exp":200})"), Time());
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(RenewTime(unknown->issue, unknown->expiry, 0.8).Before(Time::FromUnix(0)));
}

// Lifetime 100 s, --renew-at 0.8, --renew-jitter 0.3: the instant lies in
// [150 s, 180 s] after issue, never later, whatever the draw.
TEST(JitteredRenewTime, StaysWithinTheJitterBeforeRenewAt) {
  const Time issue = Time::FromUnix(100);
  const Time expiry = Time::FromUnix(200);
  // The draw scales the jitter: 0.5 takes half of 0.3 from 0.8, and 0.65 of 100 s after 100 gives
  // 165 s, or 00:02:45Z. Draws outside 0 to 1 are clamped, and NaN counts as 0.
  struct Case {
    double draw;
    const char* instant;
  } cases[] = {{0, "1970-01-01T00:03:00Z"},  {1, "1970-01-01T00:02:30Z"},  {0.5, "1970-01-01T00:02:45Z"},
               {-1, "1970-01-01T00:03:00Z"}, {2, "1970-01-01T00:02:30Z"}, {std::nan(""), "1970-01-01T00:03:00Z"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.draw);
    EXPECT_EQ(Rfc(JitteredRenewTime(issue, expiry, 0.8, 0.3, c.draw)), c.instant);
  }
  // Draws just below 1 and just above 0, and a lifetime whose fractions
  // round: never after the --renew-at instant, never before its window.
  const Time late_expiry = Time::FromUnix(100, 333'333'333);
  for (double draw : {std::nextafter(1.0, 0.0), std::nextafter(0.0, 1.0), 1e-17, 0.999999999}) {
    for (Time end : {expiry, late_expiry}) {
      // Jitter almost as large as the fraction leaves a window that opens 0.0000001 of the
      // lifetime after issue, so rounding errors would show at either edge.
      Time at = JitteredRenewTime(issue.Add(-base::kSecond), end, 0.7, 0.6999999, draw);
      EXPECT_LE(at, RenewTime(issue.Add(-base::kSecond), end, 0.7));
      // One nanosecond of slack allows for rounding at the lower edge; the upper edge gets none.
      EXPECT_GE(at, RenewTime(issue.Add(-base::kSecond), end, 0.0000001).Add(-base::kNanosecond));
    }
  }
}

TEST(SleepCtx, ReturnsAtOnceForNonPositiveDurationsAndCancellation) {
  base::Context live{base::Env::Default()};
  EXPECT_TRUE(SleepCtx(live, -base::kSecond));
  // With no time to wait, a live context still yields true, meaning that the wait was not
  // cancelled.
  EXPECT_TRUE(SleepCtx(live, base::Duration::zero()));
  base::Context cancelled{base::Env::Default()};
  cancelled.Cancel();
  // Cancellation is reported even when there is nothing to wait for, so a caller's loop stops
  // despite a zero wait.
  EXPECT_FALSE(SleepCtx(cancelled, base::Duration::zero()));
  EXPECT_FALSE(SleepCtx(cancelled, base::kMinute));
}

TEST(SleepCtx, WakesOnCancellationFromAnotherThread) {
  base::Context ctx{base::Env::Default()};
  std::thread canceller([&] {
    // The pause makes it likely that SleepCtx is already waiting when the cancellation comes. If
    // it comes first, the result is still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  // An hour is far longer than the pause, so a prompt return shows that the cancellation woke the
  // sleeper.
  EXPECT_FALSE(SleepCtx(ctx, base::kHour));
  // The thread uses ctx by reference and must finish before ctx is destroyed. Destroying a thread
  // that was not joined would also end the program.
  canceller.join();
}

}  // namespace
}  // namespace tavrik::agent
