// tavrik-attest-agent: proves where it runs and writes the workload's
// session token. Everything happens in the agent library; this is the thin
// entry point.
#include <cstdio>
#include <string_view>

#include "buildinfo/metadata.h"

int main(int argc, char** argv) {
  if (argc == 2) {
    std::string_view arg = argv[1];
    if (arg == "--version" || arg == "-version" || arg == "version") {
      std::printf("%s\n", tavrik::buildinfo::kVersionStamp);
      return 0;
    }
  }
  std::fprintf(stderr, "not implemented yet\n");
  return 1;
}
