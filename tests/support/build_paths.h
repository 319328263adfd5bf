// SPDX-License-Identifier: Apache-2.0
#ifndef TAVRIK_TESTS_SUPPORT_BUILD_PATHS_H_
#define TAVRIK_TESTS_SUPPORT_BUILD_PATHS_H_

// Where the tests find this build's executables, the source tree and the
// test vectors, as the macros TAVRIK_AGENT_PATH, TAVRIK_DEV_PATH,
// TAVRIK_TSM_SIM_PATH (only where the simulator is built), TAVRIK_SOURCE_DIR
// and TAVRIK_VECTORS_DIR. The build includes this header in every test
// source. The values are defined in one source generated into the build
// tree, so that every other test source compiles the same in any checkout
// and the compiler cache serves it to every work tree and clean clone.

namespace tavrik::testsupport::build_paths {

extern const char* const kAgent;
extern const char* const kDev;
extern const char* const kTsmSim;  // empty where the simulator is not built
extern const char* const kSourceDir;
extern const char* const kVectorsDir;

}  // namespace tavrik::testsupport::build_paths

#define TAVRIK_AGENT_PATH (::tavrik::testsupport::build_paths::kAgent)
#define TAVRIK_DEV_PATH (::tavrik::testsupport::build_paths::kDev)
#define TAVRIK_SOURCE_DIR (::tavrik::testsupport::build_paths::kSourceDir)
#define TAVRIK_VECTORS_DIR (::tavrik::testsupport::build_paths::kVectorsDir)
#ifdef TAVRIK_HAVE_TSM_SIM
#define TAVRIK_TSM_SIM_PATH (::tavrik::testsupport::build_paths::kTsmSim)
#endif

#endif  // TAVRIK_TESTS_SUPPORT_BUILD_PATHS_H_
