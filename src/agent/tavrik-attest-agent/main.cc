// SPDX-License-Identifier: Apache-2.0
// tavrik-attest-agent: proves where it runs and writes the workload's
// session token. Everything happens in the agent library; this is the thin
// entry point.
#include "tavrik-attest-agent/entry.h"

int main(int argc, char** argv) { return tavrik::agent::Main(argc, argv); }
