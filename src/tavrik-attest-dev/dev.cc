/*
 * Placeholder entry point that prints a notice and reports failure.
 */
#include "tavrik-attest-dev/dev.h"

#include <cstdio>

namespace tavrik::dev {

int Main(int, char**) {
  std::fprintf(stderr, "tavrik-attest-dev: not built yet\n");
  return 1;
}

}  // namespace tavrik::dev
