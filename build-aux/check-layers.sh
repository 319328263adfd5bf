#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks every #include of the tree against the modules of src/ and the
# layers they form, which CMakeLists.txt declares in one place
# (TAVRIK_MODULES) and writes to MODULES_FILE, one module a line:
# "module: used-module used-module ...".
#
#   build-aux/check-layers.sh MODULES_FILE [SOURCE_DIR]
#
# A module is a folder of src/agent (what the shipped agent is built from)
# or of src/devtools (the development tools), included by its folder's name
# ("errors/error.h"). A file of a module may include its own module's
# headers and the public headers of the modules it uses, directly or through
# other modules; anything else climbs a layer or crosses to a module beside
# it. No module of src/agent may use one of src/devtools. A header whose
# name ends in "_internal.h" is private to its module: only that module and
# its own tests (tests/<part>/<module>) may include it. The tests and the
# fuzz targets sit above every module and may include any public header.
# Each fault is printed as "file:line: ..."; the exit status is 1 when there
# is one. The arrows themselves must form no circle.
set -euo pipefail
shopt -s inherit_errexit
modules_file=$1
root=${2:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

declare -A uses=() part=()
while IFS= read -r line; do
  [ -z "$line" ] && continue
  module=${line%%:*}
  uses[$module]=${line#*:}
  if [ -d "src/agent/$module" ]; then
    part[$module]=agent
  elif [ -d "src/devtools/$module" ]; then
    part[$module]=devtools
  else
    echo "layering: module $module has no folder src/agent/$module or src/devtools/$module" >&2
    exit 1
  fi
done <"$modules_file"

# Every module reachable from MODULE, each followed by a space; a module
# reachable from itself is a circle.
reachable() {
  local module=$1 path=$2 found="" used
  for used in ${uses[$module]}; do
    if [ -z "${uses[$used]+set}" ]; then
      echo "layering: module $module uses $used, which is not a module" >&2
      exit 1
    fi
    if [[ " $path " == *" $used "* ]]; then
      echo "layering: the modules form a circle: $path $used" >&2
      exit 1
    fi
    found+="$used $(reachable "$used" "$path $used")"
  done
  printf '%s' "$found"
}

faults=0
fault() {
  echo "$1: $2" >&2
  faults=$((faults + 1))
}

declare -A allowed=()
for module in "${!uses[@]}"; do
  reached=$(reachable "$module" "$module")
  allowed[$module]=" $(printf '%s\n' "$module" $reached | awk '!seen[$0]++' | tr '\n' ' ')"
  if [ "${part[$module]}" = agent ]; then
    for used in $reached; do
      if [ "${part[$used]}" = devtools ]; then
        fault "$modules_file" "module $module of the agent uses $used, a development tool's module"
        break
      fi
    done
  fi
done

while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  number=${rest%%:*}
  header=${rest#*\"}
  header=${header%%\"*}
  target=${header%%/*}
  [ "$target" = "$header" ] && target=""
  case "$file" in
    src/agent/* | src/devtools/*)
      module=${file#src/*/}
      module=${module%%/*}
      where=${file#src/}
      where=${where%%/*}
      if [ -z "${uses[$module]+set}" ] || [ "${part[$module]}" != "$where" ]; then
        fault "$file:$number" "src/$where/$module is not a module of TAVRIK_MODULES"
      elif [ -z "$target" ] || [ -z "${uses[$target]+set}" ]; then
        fault "$file:$number" "includes \"$header\", which is no module's header"
      elif [[ ${allowed[$module]} != *" $target "* ]]; then
        reached=${allowed[$module]# $module }
        fault "$file:$number" "$module may not include \"$header\" (it uses: ${reached% })"
      elif [ "$target" != "$module" ] && [[ $header == *_internal.h ]]; then
        fault "$file:$number" "\"$header\" is private to $target"
      fi
      ;;
    src/*)
      fault "$file:$number" "$file is in no module: src/ holds src/agent/<module> and src/devtools/<module>"
      ;;
    tests/* | fuzz/*)
      [ -z "$target" ] || [ -z "${uses[$target]+set}" ] && continue
      own=${file#tests/*/}
      own=${own%%/*}
      if [[ $header == *_internal.h ]] && [ "$file" = "${file#tests/}" -o "$own" != "$target" ]; then
        fault "$file:$number" "\"$header\" is private to $target"
      fi
      ;;
  esac
done < <(grep -rnE --include='*.h' --include='*.cc' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src tests fuzz)

if [ "$faults" -gt 0 ]; then
  echo "layering: $faults fault(s) against the modules of CMakeLists.txt (TAVRIK_MODULES)" >&2
  exit 1
fi
