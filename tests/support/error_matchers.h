// SPDX-License-Identifier: Apache-2.0
// Matchers for errors: "error with message M", "error whose chain holds X";
// and Must, for a result a test cannot go on without.
// Each accepts a base::Error or a failed base::Result<T>.
#pragma once

#include <gmock/gmock.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "errors/error.h"
#include "errors/result.h"

namespace tavrik::testsupport {

inline const base::Error& ErrorOf(const base::Error& error) { return error; }
template <typename T>
const base::Error& ErrorOf(const base::Result<T>& result) {
  return result.error();
}

// No error (an ok Error, or a Result holding a value); otherwise shows the
// error's message.
MATCHER(Succeeds, "succeeds") {
  const base::Error& error = ErrorOf(arg);
  if (!error.ok()) *result_listener << "error: \"" << error.message() << "\"";
  return error.ok();
}

// An Error or a failed Result whose message is exactly `text`.
MATCHER_P(FailsWith, text, "") {
  const base::Error& error = ErrorOf(arg);
  *result_listener << "error: \"" << error.message() << "\"";
  return !error.ok() && error.message() == text;
}

// An Error or a failed Result whose message matches the string matcher.
MATCHER_P(FailsWithMessage, matcher, "") {
  const base::Error& error = ErrorOf(arg);
  *result_listener << "error: \"" << error.message() << "\" ";
  return !error.ok() && ::testing::ExplainMatchResult(matcher, error.message(), result_listener);
}

// An Error or a failed Result whose chain holds `sentinel` (by identity).
MATCHER_P(FailsWithSentinel, sentinel, "") {
  const base::Error& error = ErrorOf(arg);
  *result_listener << "error: \"" << error.message() << "\"";
  return error.Is(sentinel);
}

// An Error or a failed Result whose chain holds a link of error class T.
template <typename T>
class HoldsClassMatcher {
 public:
  template <typename Value>
  bool MatchAndExplain(const Value& value, ::testing::MatchResultListener* listener) const {
    const base::Error& error = ErrorOf(value);
    *listener << "error: \"" << error.message() << "\"";
    return error.As<T>() != nullptr;
  }
  void DescribeTo(std::ostream* os) const { *os << "is an error whose chain holds the class"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "is not an error whose chain holds the class"; }
};
template <typename T>
::testing::PolymorphicMatcher<HoldsClassMatcher<T>> HoldsClass() {
  return ::testing::MakePolymorphicMatcher(HoldsClassMatcher<T>());
}

// The value of a result the test cannot go on without; a failure is
// reported and ends the test program.
template <typename T>
T Must(base::Result<T> result) {
  EXPECT_THAT(result, Succeeds());
  if (!result.ok()) std::abort();
  return std::move(result).value();
}

}  // namespace tavrik::testsupport
