// SPDX-License-Identifier: Apache-2.0
// The development attest service and identity broker as a command:
// flags, keys, the server, and the wait for a stop signal.
#pragma once

namespace tavrik::dev {

int Main(int argc, char** argv);

}  // namespace tavrik::dev
