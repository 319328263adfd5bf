// SPDX-License-Identifier: Apache-2.0
// tavrik-attest-dev: a development attest service and identity broker.
#include "tavrik-attest-dev/dev.h"

int main(int argc, char** argv) { return tavrik::dev::Main(argc, argv); }
