#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures and builds one build tree:
#   scripts/build.sh DIR [cmake options...]              (RelWithDebInfo unless set)
#   scripts/build.sh --preset NAME [cmake options...]    (a preset of CMakePresets.json)
# The build shows its progress as one counter line ("building: 120/415");
# compiler messages and failures are shown in full.
# A lean build (the default; not the dev or demo preset nor -DTAVRIK_LEAN=OFF) first
# makes sure the agent's own OpenSSL and libcurl are in their cache
# (build-aux/openssl.sh, build-aux/libcurl.sh: built once per version). Where that cannot be done because it needs
# root, the build uses the system's shared libcurl and OpenSSL and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --preset ]; then
  preset=$2
  shift 2
  configure=(--preset "$preset")
  build=(--preset "$preset")
else
  dir=$1
  shift
  configure=(-S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  build=("$dir")
fi

if [ "${preset:-}" != dev ] && [ "${preset:-}" != demo ] && [[ " $* " != *" -DTAVRIK_LEAN=OFF "* ]]; then
  lean=$(bash build-aux/lean-options.sh build)
  mapfile -t lean_options <<<"$lean"
  set -- "${lean_options[@]}" "$@"
fi

cmake "${configure[@]}" "$@" >/dev/null

# Ninja's "[done/total] ..." lines become one counter: rewritten in place on
# a terminal, printed at each tenth otherwise (CI logs). Everything else
# (compiler messages, the failing command) passes through.
show_progress() {
  local line finished total tenth=-1 open_line=0 tty=0
  [ -t 2 ] && tty=1
  while IFS= read -r line; do
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]]; then
      finished=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
      if ((tty)); then
        printf '\rbuilding: %d/%d' "$finished" "$total" >&2
        open_line=1
      elif ((finished > 0 && (finished == total || finished * 10 / total > tenth))); then
        tenth=$((finished * 10 / total))
        printf 'building: %d/%d\n' "$finished" "$total" >&2
      fi
    elif [[ $line != "ninja: no work to do." ]]; then
      if ((open_line)); then printf '\n' >&2; open_line=0; fi
      printf '%s\n' "$line" >&2
    fi
  done
  if ((open_line)); then printf '\n' >&2; fi
}
NINJA_STATUS="[%f/%t] " cmake --build "${build[@]}" --parallel "$(nproc)" 2>&1 | show_progress
