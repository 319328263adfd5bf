// SPDX-License-Identifier: Apache-2.0
// The matchers the agent's tests use, named once for the agent's
// namespace: gMock's, and the error matchers of support/error_matchers.h.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/error_matchers.h"

namespace tavrik::agent {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::FailsWith;
using testsupport::FailsWithMessage;
using testsupport::FailsWithSentinel;
using testsupport::HoldsClass;
using testsupport::Must;
using testsupport::Succeeds;

}  // namespace tavrik::agent
