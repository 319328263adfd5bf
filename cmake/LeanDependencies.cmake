# SPDX-License-Identifier: Apache-2.0
# The lean build: the agent's own OpenSSL (build-aux/openssl.sh) and libcurl
# (build-aux/libcurl.sh), built with only what the agent uses, and {fmt}
# compiled once, so that the agent needs nothing at run time beyond the C
# library. The development tools and the test executables keep the system's
# shared OpenSSL (cpp-httplib is linked against it, and one process must not
# hold two OpenSSL builds); only executables marked by tavrik_self_contained
# link the agent's own.

# The install prefix printed by SCRIPT --prefix, into the cache variable VAR.
function(tavrik_cached_prefix var script library what)
  if(NOT ${var})
    execute_process(
      COMMAND bash ${CMAKE_SOURCE_DIR}/build-aux/${script} --prefix
      OUTPUT_VARIABLE found_root OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET RESULT_VARIABLE found_result)
    if(NOT found_result EQUAL 0 OR NOT found_root)
      message(FATAL_ERROR
        "The lean build needs the agent's own ${what}: run build-aux/${script} once "
        "(it builds one into a cache outside the work tree), pass -D${var}=<prefix>, "
        "or configure with -DTAVRIK_LEAN=OFF to use the system's shared libcurl and OpenSSL.")
    endif()
    set(${var} "${found_root}" CACHE PATH "Install prefix of the agent's own ${what} (printed by build-aux/${script})" FORCE)
  endif()
  if(NOT EXISTS "${${var}}/lib/${library}")
    message(FATAL_ERROR "${var}=${${var}} holds no ${what} build (lib/${library})")
  endif()
  message(STATUS "${what}: ${${var}}")
endfunction()

tavrik_cached_prefix(TAVRIK_OPENSSL_ROOT openssl.sh libcrypto.a OpenSSL)
tavrik_cached_prefix(TAVRIK_CURL_ROOT libcurl.sh libcurl.a libcurl)

add_library(tavrik_own_crypto STATIC IMPORTED)
set_target_properties(tavrik_own_crypto PROPERTIES
  IMPORTED_LOCATION "${TAVRIK_OPENSSL_ROOT}/lib/libcrypto.a"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS}")
add_library(tavrik_own_ssl STATIC IMPORTED)
set_target_properties(tavrik_own_ssl PROPERTIES
  IMPORTED_LOCATION "${TAVRIK_OPENSSL_ROOT}/lib/libssl.a"
  INTERFACE_LINK_LIBRARIES tavrik_own_crypto)

# Everything compiles against the agent's OpenSSL headers (the same 3.0
# interface as the system's); each executable links the agent's libraries
# when its TAVRIK_OWN_OPENSSL property is set, else the system's.
find_package(OpenSSL 3 REQUIRED)
add_library(tavrik_openssl INTERFACE)
target_include_directories(tavrik_openssl SYSTEM INTERFACE "${TAVRIK_OPENSSL_ROOT}/include")
set(own "$<BOOL:$<TARGET_PROPERTY:TAVRIK_OWN_OPENSSL>>")
target_link_libraries(tavrik_openssl INTERFACE
  "$<${own}:tavrik_own_ssl>" "$<${own}:tavrik_own_crypto>"
  "$<$<NOT:${own}>:OpenSSL::SSL>" "$<$<NOT:${own}>:OpenSSL::Crypto>")
set(TAVRIK_OPENSSL tavrik_openssl)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${TAVRIK_CURL_ROOT}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${TAVRIK_CURL_ROOT}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "tavrik_openssl;Threads::Threads")

# {fmt}'s headers without FMT_HEADER_ONLY, and its out-of-line code once.
get_target_property(tavrik_fmt_includes fmt::fmt INTERFACE_INCLUDE_DIRECTORIES)
add_library(tavrik_fmt STATIC ${CMAKE_SOURCE_DIR}/cmake/fmt_compiled.cc)
target_include_directories(tavrik_fmt SYSTEM PUBLIC ${tavrik_fmt_includes})
set(TAVRIK_FMT tavrik_fmt)

# An executable that carries its C++ runtime and the agent's own OpenSSL,
# keeps only the shared objects it calls into, and packs its relative
# relocations (DT_RELR: a few kB of table instead of half a megabyte, and
# less start-up work). The sanitizer runtimes need the shared C++ runtime,
# so sanitizer builds keep it.
function(tavrik_self_contained target)
  set_target_properties(${target} PROPERTIES TAVRIK_OWN_OPENSSL ON)
  target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,--gc-sections -Wl,-z,pack-relative-relocs)
  if(NOT TAVRIK_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
