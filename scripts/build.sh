#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh DIR [cmake options...]
# The default (lean) build first makes sure the agent's own libcurl is in
# its cache (scripts/libcurl.sh: built once per curl version); with
# -DTAVRIK_LEAN=OFF the system's shared libcurl and OpenSSL are used.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
if [[ " $* " != *" -DTAVRIK_LEAN=OFF "* ]]; then
  set -- -DTAVRIK_CURL_ROOT="$(bash scripts/libcurl.sh)" "$@"
fi
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
