// tavrik-tsm-sim as a command: flags, the state directory, the fault
// control file and the mount.
#pragma once

namespace tavrik::tsmsim {

int Main(int argc, char** argv);

}  // namespace tavrik::tsmsim
