// SPDX-License-Identifier: Apache-2.0
// The agent's command line. Input: NUL-separated arguments (the program
// name is added in front).
//
// Properties: parsing hands back text to print exactly when it does not
// succeed.

#include <string>
#include <vector>

#include "fuzz_input.h"
#include "tavrik-attest-agent/entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrik::fuzz::FuzzInput input(data, size);
  std::vector<std::string> args{"tavrik-attest-agent"};
  while (!input.empty() && args.size() < 64) args.emplace_back(input.Field());

  tavrik::agent::CommandLine command_line;
  std::string output;
  const auto outcome = tavrik::agent::ParseCommandLine(args, command_line, &output);
  FUZZ_CHECK((outcome == tavrik::base::FlagSet::Outcome::kParsed) == output.empty());
  return 0;
}
