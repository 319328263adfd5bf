#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Gives every source file of the project its licence identifier as its first
# line (after a "#!" line where there is one):
#   // SPDX-License-Identifier: Apache-2.0   C++ and JavaScript
#   # SPDX-License-Identifier: Apache-2.0    shell, Python, CMake, YAML and
#                                            scripts that start with "#!"
#
#   scripts/spdx.sh           add the line where it is missing (idempotent)
#   scripts/spdx.sh --check   list the files without it; exit 1 if there are any
#
# The files are those git tracks, less data (fuzz corpora and regression
# inputs, JSON, manual pages, unit and settings files, the Debian control files).
set -euo pipefail
cd "$(dirname "$0")/.."
identifier="SPDX-License-Identifier: Apache-2.0"

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/spdx.sh [--check]" >&2; exit 2 ;;
esac

# The comment that starts a line in FILE, or nothing for a file that is no source.
comment_for() {
  local file=$1
  case "$file" in
    fuzz/corpus/* | fuzz/regressions/*) return ;;
    *.cc | *.h | *.hpp | *.mjs | *.js) echo "//" ;;
    *.sh | *.py | *.cmake | */CMakeLists.txt | CMakeLists.txt | *.yaml | *.yml) echo "#" ;;
    *)
      local first
      IFS= read -r first <"$file" || true
      if [[ $first == "#!"* ]]; then echo "#"; fi
      ;;
  esac
}

missing=0
while IFS= read -r -d '' file; do
  [ -f "$file" ] && [ ! -L "$file" ] || continue
  comment=$(comment_for "$file")
  [ -n "$comment" ] || continue
  if head -n 2 "$file" | grep -q "SPDX-License-Identifier:"; then
    continue
  fi
  missing=$((missing + 1))
  if ((check)); then
    echo "$file"
    continue
  fi
  line="$comment $identifier"
  if [ ! -s "$file" ]; then
    printf '%s\n' "$line" >"$file"
  elif head -n 1 "$file" | grep -q '^#!'; then
    sed -i "1a $line" "$file"
  else
    sed -i "1i $line" "$file"
  fi
done < <(git ls-files -z)

if ((check)) && ((missing)); then
  echo "spdx: $missing source files lack '$identifier' in their first lines (scripts/spdx.sh adds it)" >&2
  exit 1
fi
if ((!check)); then echo "spdx: added the identifier to $missing files"; fi
