// SPDX-License-Identifier: Apache-2.0
// The matchers the agent's tests use, named once for the agent's
// namespace: gMock's, and the error matchers of support/error_matchers.h;
// and the checked settings the flows run on.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/error_matchers.h"
#include "tavrik-attest-agent/settings.h"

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

// `cfg` checked for `purpose` as the entry point checks it; a record that
// fails the check fails the test.
inline Settings Checked(const Config& cfg, Purpose purpose) { return Must(Settings::Check(cfg, purpose)); }

}  // namespace tavrik::agent
