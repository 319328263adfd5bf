// SPDX-License-Identifier: Apache-2.0
// RFC 3339 instants. Input: a mode byte; even: the rest is text to parse;
// odd: 8 bytes of seconds, 4 of nanoseconds and 2 of offset in minutes.
//
// Properties: an instant written in UTC, or with any offset that keeps the
// wall clock within the years 1 to 9999, parses back to the same instant;
// so does every instant that parses.

#include <string>

#include "fuzz_input.h"
#include "time/time.h"

using tavrik::base::Time;

namespace {

void CheckRoundTrip(Time t, int offset_seconds) {
  auto utc = tavrik::base::ParseRfc3339(tavrik::base::FormatRfc3339Utc(t));
  FUZZ_CHECK(utc.ok() && *utc == t);

  const std::string shifted = tavrik::base::FormatRfc3339(t, offset_seconds);
  auto back = tavrik::base::ParseRfc3339(shifted);
  if (back.ok()) {
    FUZZ_CHECK(*back == t);
  } else {
    // Only a wall clock pushed out of the years 1 to 9999 may fail.
    FUZZ_CHECK(shifted.starts_with("0000-") || shifted.starts_with("10000-"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrik::fuzz::FuzzInput input(data, size);
  const uint8_t mode = input.Byte();
  if (mode % 2 == 0) {
    const std::string_view text = input.Rest();
    auto parsed = tavrik::base::ParseRfc3339(text);
    if (parsed.ok()) CheckRoundTrip(*parsed, 0);
    return 0;
  }
  const auto seconds = static_cast<int64_t>(input.Word());
  const auto nanos = static_cast<int64_t>(static_cast<int32_t>(input.Word() & 0xffffffff));
  const int low = input.Byte();
  const int minutes = (low | input.Byte() << 8) % (24 * 60);
  const int sign = mode & 2 ? -1 : 1;
  CheckRoundTrip(Time::FromUnix(seconds, nanos), sign * minutes * 60);
  return 0;
}
