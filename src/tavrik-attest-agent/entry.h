// The agent's entry point: version query, flags over their environment
// defaults, the logger, trust loading, the signal context, mode dispatch
// and the exit status (0 success or help, 1 failure, 2 bad command line).
#pragma once

namespace tavrik::agent {

int Main(int argc, char** argv);

}  // namespace tavrik::agent
