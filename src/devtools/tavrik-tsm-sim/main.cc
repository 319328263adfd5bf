// SPDX-License-Identifier: Apache-2.0
#include "tavrik-tsm-sim/sim.h"

// Hands the arguments to Main and returns its exit status.
int main(int argc, char** argv) { return tavrik::tsmsim::Main(argc, argv); }
