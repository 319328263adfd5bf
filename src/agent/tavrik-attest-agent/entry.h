// SPDX-License-Identifier: Apache-2.0
// The agent's entry point: version query, readiness query (`check`), flags over their environment
// defaults, the logger, trust loading, the signal context, mode dispatch
// and the exit status (0 success or help, 1 failure, 2 bad command line).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "flags/flags.h"
#include "http/http_server.h"
#include "tavrik-attest-agent/config.h"

namespace tavrik::agent {

// What the command line and the environment say.
struct CommandLine {
  Config cfg;
  std::string pubkey_path;                             // --attest-response-pubkey
  std::optional<OutOwner> out_owner;                   // --out-owner; absent: the agent's own
  std::optional<base::ListenAddress> metrics_address;  // --metrics-listen; absent: off
};

// Registers the flags over their environment defaults and parses `args`
// (argv[0] first); --out-mode, --out-owner and --metrics-listen are parsed
// into their types by the flag parser. On help or error, `output` holds
// what to print on standard error.
base::FlagSet::Outcome ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string* output);

int Main(int argc, char** argv);

}  // namespace tavrik::agent
