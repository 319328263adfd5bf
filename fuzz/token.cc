// SPDX-License-Identifier: Apache-2.0
// Token claims and the renewal schedule. Input: an issue-time fallback and
// a renewal fraction (8 bytes each), one byte that picks a fraction in
// [0, 1], then the token text.
//
// Properties: a token's issue instant comes before its expiry, also by the
// local clock (with the same lifetime), and a renewal at a fraction in
// [0, 1] of the lifetime falls within it.

#include <bit>
#include <cmath>

#include "fuzz_input.h"
#include "tavrik-attest-agent/token.h"

using tavrik::base::Time;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrik::fuzz::FuzzInput input(data, size);
  const Time fallback = Time::FromUnixNanos(static_cast<int64_t>(input.Word()));
  const double any_fraction = std::bit_cast<double>(input.Word());
  const double fraction = (input.Byte() + 1) / 257.0;
  const std::string_view token = input.Rest();

  auto times = tavrik::agent::ParseTokenTimes(token, fallback);
  if (!times.ok()) return 0;
  FUZZ_CHECK(times->issue.Before(times->expiry));

  // By the local clock the token keeps its lifetime, skewed or not.
  const tavrik::agent::LocalTokenTimes local = tavrik::agent::ToLocal(*times);
  FUZZ_CHECK(local.issue.Before(local.expiry));
  FUZZ_CHECK(local.expiry.Sub(local.issue) == times->expiry.Sub(times->issue));

  const Time renew = tavrik::agent::RenewTime(times->issue, times->expiry, fraction);
  FUZZ_CHECK(!renew.Before(times->issue) && !renew.After(times->expiry));
  (void)tavrik::agent::RenewTime(times->issue, times->expiry, any_fraction);
  (void)tavrik::agent::RenewTime(fallback, times->expiry, any_fraction);
  return 0;
}
