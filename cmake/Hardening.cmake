# SPDX-License-Identifier: Apache-2.0
# Debian's hardening build flags for every executable: what dpkg-buildflags
# gives with DEB_BUILD_MAINT_OPTIONS=hardening=+all (stack protector strong,
# _FORTIFY_SOURCE=2, format security, full RELRO with BIND_NOW), plus
# control-flow protection where the compiler has it. Executables are
# position-independent as Debian's compiler makes them by default (where it
# does, dpkg-buildflags adds no flag for it). The build type keeps choosing optimisation and debug
# information. On by default in optimised builds without sanitizers (the ci
# preset, scripts/image.sh). The packages get the same flags, and
# -fcf-protection, from dpkg-buildflags through debhelper
# (packaging/debian/rules), with this option off.

set(tavrik_optimised OFF)
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(tavrik_optimised ON)
endif()
set(tavrik_hardening_default OFF)
if(tavrik_optimised AND NOT TAVRIK_SANITIZE AND NOT TAVRIK_FUZZ)
  set(tavrik_hardening_default ON)
endif()
option(TAVRIK_HARDENING "Compile and link with Debian's hardening build flags (dpkg-buildflags, hardening=+all)"
       ${tavrik_hardening_default})
if(NOT TAVRIK_HARDENING)
  return()
endif()
if(NOT tavrik_optimised)
  message(FATAL_ERROR "TAVRIK_HARDENING needs an optimised build type (Release, RelWithDebInfo, MinSizeRel): "
                      "_FORTIFY_SOURCE works only with optimisation")
endif()

find_program(TAVRIK_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT TAVRIK_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "TAVRIK_HARDENING needs dpkg-buildflags (package dpkg-dev), or configure with -DTAVRIK_HARDENING=OFF")
endif()

# Flags of one kind (CPPFLAGS, CXXFLAGS, LDFLAGS) without -O and -g, which
# the build type sets. Run from the source directory, so that the file
# prefix map dpkg-buildflags adds maps the source directory away.
function(tavrik_debian_flags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${TAVRIK_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(O[0-9sgz]*|g[0-9]*)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

tavrik_debian_flags(CPPFLAGS tavrik_cppflags)
tavrik_debian_flags(CXXFLAGS tavrik_cxxflags)
tavrik_debian_flags(LDFLAGS tavrik_ldflags)
add_compile_options(${tavrik_cppflags} ${tavrik_cxxflags})
add_link_options(${tavrik_ldflags})

include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fcf-protection TAVRIK_HAVE_CF_PROTECTION)
if(TAVRIK_HAVE_CF_PROTECTION AND NOT "-fcf-protection" IN_LIST tavrik_cxxflags)
  add_compile_options(-fcf-protection)
endif()
string(JOIN " " tavrik_shown ${tavrik_cppflags} ${tavrik_cxxflags} ${tavrik_ldflags})
message(STATUS "hardening: ${tavrik_shown}")
