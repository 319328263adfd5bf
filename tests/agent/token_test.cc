/*
 * Exercises the chain from a JWT to the moment of its renewal, and the interruptible wait.
 * tokenTimes reads the issue and expiry instants out of the payload, with a caller-supplied
 * fallback for the issue, and renewTime places an instant at a fraction of the span between them.
 * Instants are mostly compared as RFC 3339 text, so an expected value shows seconds and fractions
 * directly. sleepCtx is tested on its own, with real time and a real thread.
 */
#include "tavrik-attest-agent/token.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/context.h"
#include "support/fake_clock.h"

namespace tavrik::agent {
namespace {

using base::Time;

// The suffix lands right behind the encoded payload and before the last dot, so "=" yields a
// padded second part. Header and signature are constant, because these tests vary only the
// payload.
std::string Jwt(std::string_view payload, std::string_view suffix = "") {
  return "eyJhbGciOiJFZERTQSJ9." + base::Base64URLEncodeRaw(payload) + std::string(suffix) + ".c2ln";
}

std::string Rfc(Time t) { return base::FormatRFC3339UTC(t); }

TEST(TokenTimes, ReadsIssueAndExpiryFromTheSecondPart) {
  // Five seconds after the epoch is unlike any iat in the table, so 00:00:05Z in a result shows
  // that the fallback was taken. With iat 300 and exp 200 neither is used: the issue becomes one
  // second before expiry, 199 s or 00:03:19Z.
  const Time fallback = Time::FromUnix(5);
  struct Case {
    const char* name;
    std::string token;
    const char* issue;
    const char* expiry;
  } cases[] = {
      {"padding appended", Jwt(R"({"iat":100,"exp":200})", "="), "1970-01-01T00:01:40Z", "1970-01-01T00:03:20Z"},
      {"surrounding blanks", "  \n" + Jwt(R"({"iat":100,"exp":200})") + "\n", "1970-01-01T00:01:40Z",
       "1970-01-01T00:03:20Z"},
      {"four parts", Jwt(R"({"iat":100,"exp":200})") + ".more", "1970-01-01T00:01:40Z", "1970-01-01T00:03:20Z"},
      {"two parts", "h." + base::Base64URLEncodeRaw(R"({"exp":200})"), "1970-01-01T00:00:05Z",
       "1970-01-01T00:03:20Z"},
      {"exp as string", Jwt(R"({"iat":100,"exp":"200"})"), "1970-01-01T00:01:40Z", "1970-01-01T00:03:20Z"},
      {"fraction", Jwt(R"({"iat":100,"exp":200.5})"), "1970-01-01T00:01:40Z", "1970-01-01T00:03:20.5Z"},
      {"keys in other case, later wins", Jwt(R"({"exp":1,"EXP":200,"Iat":100})"), "1970-01-01T00:01:40Z",
       "1970-01-01T00:03:20Z"},
      {"missing iat uses fallback", Jwt(R"({"exp":200})"), "1970-01-01T00:00:05Z", "1970-01-01T00:03:20Z"},
      {"iat 0 uses fallback", Jwt(R"({"iat":0,"exp":200})"), "1970-01-01T00:00:05Z", "1970-01-01T00:03:20Z"},
      {"iat negative uses fallback", Jwt(R"({"iat":-1,"exp":200})"), "1970-01-01T00:00:05Z", "1970-01-01T00:03:20Z"},
      {"iat after exp", Jwt(R"({"iat":300,"exp":200})"), "1970-01-01T00:03:19Z", "1970-01-01T00:03:20Z"},
      {"beyond 2262 clamps", Jwt(R"({"iat":100,"exp":1e15})"), "1970-01-01T00:01:40Z",
       "2262-04-11T23:47:16.854775807Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto times = tokenTimes(c.token, fallback);
    // ASSERT leaves the whole test at the first bad row, before the result is dereferenced below.
    ASSERT_TRUE(times.ok()) << times.error().message();
    EXPECT_EQ(Rfc(times->issue), c.issue);
    EXPECT_EQ(Rfc(times->expiry), c.expiry);
  }
}

TEST(TokenTimes, Failures) {
  struct Case {
    const char* name;
    std::string token;
    const char* message_prefix;
  } cases[] = {
      {"empty", "", "token is not a JWT"},
      {"one part", "abc", "token is not a JWT"},
      {"standard alphabet", "h.eyJleHAiOjIwMH0+/.s", "token payload: "},
      {"not JSON", Jwt("not json"), "token payload: "},
      {"empty payload", "h..s", "token payload: "},
      {"array", Jwt("[1]"), "token payload: "},
      {"exp true", Jwt(R"({"exp":true})"), "token payload: "},
      {"exp object", Jwt(R"({"exp":{"v":1}})"), "token payload: "},
      {"exp string without number", Jwt(R"({"exp":"soon"})"), "token payload: "},
      {"no exp", Jwt(R"({"iat":100})"), "token has no exp"},
      {"exp null", Jwt(R"({"exp":null})"), "token has no exp"},
      {"exp 0", Jwt(R"({"exp":0})"), "token has no exp"},
      {"exp negative", Jwt(R"({"exp":-1})"), "token has no exp"},
      {"exp out of range", Jwt(R"({"exp":1e400})"), "token has no exp"},
      {"payload null", Jwt("null"), "token has no exp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto times = tokenTimes(c.token, Time());
    ASSERT_FALSE(times.ok());
    // With a start position of 0, rfind can match only at the front, so it returns 0 exactly when
    // the message begins with the prefix.
    EXPECT_EQ(times.error().message().rfind(c.message_prefix, 0), 0u) << times.error().message();
  }
}

TEST(TokenTimes, TrailingBytesAfterThePayloadObjectAreIgnored) {
  // The blank and the word sit inside the encoded part, so they reach the JSON reader, which must
  // stop after the first value.
  auto times = tokenTimes(Jwt(R"({"exp":200} trailing)"), Time());
  ASSERT_TRUE(times.ok()) << times.error().message();
  EXPECT_EQ(Rfc(times->expiry), "1970-01-01T00:03:20Z");
}

TEST(RenewTime, FractionOfTheLifetime) {
  // 100 s plus 0.8 of the 100 s lifetime is 180 s, or 00:03:00Z.
  EXPECT_EQ(Rfc(renewTime(Time::FromUnix(100), Time::FromUnix(200), 0.8)), "1970-01-01T00:03:00Z");
  // A missing iat and a file written at the expiry: 200 ms before expiry.
  auto times = tokenTimes(Jwt(R"({"exp":200})"), Time::FromUnix(250));
  ASSERT_TRUE(times.ok());
  // The fallback of 250 s lies past expiry, so the issue is moved to 199 s; 199 + 0.8 * 1 gives
  // 199.8 s.
  EXPECT_EQ(Rfc(renewTime(times->issue, times->expiry, 0.8)), "1970-01-01T00:03:19.8Z");
  // No file status: the lifetime clamps and the instant lies far in the past.
  auto unknown = tokenTimes(Jwt(R"({"exp":200})"), Time());
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(renewTime(unknown->issue, unknown->expiry, 0.8).Before(Time::FromUnix(0)));
}

TEST(SleepCtx, ReturnsAtOnceForNonPositiveDurationsAndCancellation) {
  base::Context live;
  EXPECT_TRUE(sleepCtx(live, -base::kSecond));
  EXPECT_TRUE(sleepCtx(live, base::Duration::zero()));
  base::Context cancelled;
  cancelled.Cancel();
  // Cancellation takes precedence over a duration that has already run out: the same zero returns
  // true on the live context above.
  EXPECT_FALSE(sleepCtx(cancelled, base::Duration::zero()));
  EXPECT_FALSE(sleepCtx(cancelled, base::kMinute));
}

TEST(SleepCtx, WakesOnCancellationFromAnotherThread) {
  base::Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  // The result is the same if the cancel lands before the wait begins, so the 50 ms need not be
  // exact. EXPECT lets the test go on to the join, without which destroying the thread would
  // terminate the process.
  EXPECT_FALSE(sleepCtx(ctx, base::kHour));
  canceller.join();
}

}  // namespace
}  // namespace tavrik::agent
