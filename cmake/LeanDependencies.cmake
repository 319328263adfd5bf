# SPDX-License-Identifier: Apache-2.0
# The lean build: libcurl built by scripts/libcurl.sh with only what the
# agent uses, OpenSSL's static libraries and {fmt} header-only, so that the
# agent needs nothing at run time beyond the C library.

if(NOT TAVRIK_CURL_ROOT)
  execute_process(
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/libcurl.sh --prefix
    OUTPUT_VARIABLE found_root OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE found_result)
  if(NOT found_result EQUAL 0 OR NOT found_root)
    message(FATAL_ERROR
      "The lean build needs the agent's own libcurl: run scripts/libcurl.sh once "
      "(it builds one into a cache outside the work tree), pass -DTAVRIK_CURL_ROOT=<prefix>, "
      "or configure with -DTAVRIK_LEAN=OFF to use the system's shared libcurl and OpenSSL.")
  endif()
  set(TAVRIK_CURL_ROOT "${found_root}" CACHE PATH "Install prefix of the agent's own libcurl (printed by scripts/libcurl.sh)" FORCE)
endif()
if(NOT EXISTS "${TAVRIK_CURL_ROOT}/lib/libcurl.a" OR NOT EXISTS "${TAVRIK_CURL_ROOT}/include/curl/curl.h")
  message(FATAL_ERROR "TAVRIK_CURL_ROOT=${TAVRIK_CURL_ROOT} holds no libcurl build (lib/libcurl.a, include/curl/curl.h)")
endif()
message(STATUS "libcurl: ${TAVRIK_CURL_ROOT}")

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${TAVRIK_CURL_ROOT}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${TAVRIK_CURL_ROOT}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")

set(TAVRIK_FMT fmt::fmt-header-only)

# An executable that carries its C++ runtime and keeps only the shared
# objects it calls into (the sanitizer runtimes need the shared C++
# runtime, so sanitizer builds keep it).
function(tavrik_self_contained target)
  target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,--gc-sections)
  if(NOT TAVRIK_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
