// SPDX-License-Identifier: Apache-2.0
// tavrik-tsm-sim as a command: flags, the state directory, the fault
// control file and the mount.
#pragma once

#include <string_view>

namespace tavrik::tsmsim {

// The guest's measurement unless --measurement says otherwise: "tavrik-tsm-sim
// development guest" padded with zeros to 48 bytes, in hex.
inline constexpr std::string_view kDefaultMeasurement =
    "74617672696b2d74736d2d73696d20646576656c6f706d656e7420677565737400000000000000000000000000000000";

int Main(int argc, char** argv);

}  // namespace tavrik::tsmsim
