// SPDX-License-Identifier: Apache-2.0
// Durations. Input: a mode byte; even: the rest is text to parse; odd: two
// 8-byte values for formatting and saturating arithmetic.
//
// Properties: a duration that parses, and any duration written by
// FormatDuration, parses back to the same value; AddSaturating and
// MulSaturating give the exact result clamped to the range.

#include <limits>

#include "fuzz_input.h"
#include "time/time.h"

using tavrik::base::Duration;

namespace {

__extension__ typedef __int128 Wide;

Wide Clamp(Wide value) {
  const Wide low = std::numeric_limits<int64_t>::min();
  const Wide high = std::numeric_limits<int64_t>::max();
  return value < low ? low : value > high ? high : value;
}

void CheckRoundTrip(Duration d) {
  auto back = tavrik::base::ParseDuration(tavrik::base::FormatDuration(d));
  FUZZ_CHECK(back.ok() && *back == d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrik::fuzz::FuzzInput input(data, size);
  const uint8_t mode = input.Byte();
  if (mode % 2 == 0) {
    auto parsed = tavrik::base::ParseDuration(input.Rest());
    if (parsed.ok()) CheckRoundTrip(*parsed);
    return 0;
  }
  const auto a = static_cast<int64_t>(input.Word());
  const auto b = static_cast<int64_t>(input.Word());
  CheckRoundTrip(Duration(a));
  FUZZ_CHECK(tavrik::base::AddSaturating(Duration(a), Duration(b)).count() == Clamp(Wide{a} + b));
  FUZZ_CHECK(tavrik::base::MulSaturating(Duration(a), b).count() == Clamp(Wide{a} * b));
  return 0;
}
