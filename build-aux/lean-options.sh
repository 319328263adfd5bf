#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prints, one a line, the CMake options of a lean build: the install
# prefixes of the agent's own libcurl and OpenSSL (build-aux/libcurl.sh builds
# both into their cache, once per version). Where they cannot be built for
# want of root, prints -DTAVRIK_LEAN=OFF instead, so that the build uses the
# system's shared libcurl and OpenSSL, and says so on standard error as NAME.
#
#   build-aux/lean-options.sh NAME
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-lean-options}
status=0
curl_root=$(bash build-aux/libcurl.sh) || status=$?
case $status in
  0)
    echo "-DTAVRIK_OPENSSL_ROOT=$(bash build-aux/openssl.sh)"
    echo "-DTAVRIK_CURL_ROOT=$curl_root"
    ;;
  3)
    echo "$name: note: building against the system's shared libcurl and OpenSSL (-DTAVRIK_LEAN=OFF), not the lean agent that ships" >&2
    echo "-DTAVRIK_LEAN=OFF"
    ;;
  *) exit "$status" ;;
esac
