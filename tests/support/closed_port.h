// SPDX-License-Identifier: Apache-2.0
// A loopback port that nothing listens on, for tests of refused connections.
#pragma once

namespace tavrik::testsupport {

// A port on 127.0.0.1 that the kernel just handed out and that is closed
// again: connecting to it is refused (unless another process happens to
// bind it meanwhile).
int ClosedLoopbackPort();

}  // namespace tavrik::testsupport
