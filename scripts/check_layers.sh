#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks every #include of the tree against the rooms of src/ and the arrows
# between them, which CMakeLists.txt declares in one place (TAVRIK_ROOMS) and
# writes to ROOMS_FILE, one room a line: "room: used-room used-room ...".
#
#   scripts/check_layers.sh ROOMS_FILE [SOURCE_DIR]
#
# A file of src/<room> may include its own room's headers and the public
# headers of the rooms its room uses, directly or through other rooms;
# anything else climbs a floor or crosses to a room beside it. A header whose
# name ends in "_internal.h" is private to its room: only that room and its
# own tests (tests/<room>) may include it. The tests and the fuzz targets sit
# above every room and may include any public header. Each fault is printed
# as "file:line: ..."; the exit status is 1 when there is one. The arrows
# themselves must form no circle.
set -euo pipefail
shopt -s inherit_errexit
rooms_file=$1
root=${2:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

declare -A uses=()
while IFS= read -r line; do
  [ -z "$line" ] && continue
  room=${line%%:*}
  uses[$room]=${line#*:}
done <"$rooms_file"

# Every room reachable from ROOM, each followed by a space; a room reachable
# from itself is a circle.
reachable() {
  local room=$1 path=$2 found="" used
  for used in ${uses[$room]}; do
    if [ -z "${uses[$used]+set}" ]; then
      echo "layering: room $room uses $used, which is not a room" >&2
      exit 1
    fi
    if [[ " $path " == *" $used "* ]]; then
      echo "layering: the rooms form a circle: $path $used" >&2
      exit 1
    fi
    found+="$used $(reachable "$used" "$path $used")"
  done
  printf '%s' "$found"
}
declare -A allowed=()
for room in "${!uses[@]}"; do
  reached=$(reachable "$room" "$room")
  allowed[$room]=" $(printf '%s\n' "$room" $reached | awk '!seen[$0]++' | tr '\n' ' ')"
done

faults=0
fault() {
  echo "$1: $2" >&2
  faults=$((faults + 1))
}

while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  number=${rest%%:*}
  header=${rest#*\"}
  header=${header%%\"*}
  target=${header%%/*}
  [ "$target" = "$header" ] && target=""
  case "$file" in
    src/*)
      room=${file#src/}
      room=${room%%/*}
      if [ -z "${uses[$room]+set}" ]; then
        fault "$file:$number" "src/$room is not a room of TAVRIK_ROOMS"
      elif [ -z "$target" ] || [ -z "${uses[$target]+set}" ]; then
        fault "$file:$number" "includes \"$header\", which is no room's header"
      elif [[ ${allowed[$room]} != *" $target "* ]]; then
        reached=${allowed[$room]# $room }
        fault "$file:$number" "$room may not include \"$header\" (it uses: ${reached% })"
      elif [ "$target" != "$room" ] && [[ $header == *_internal.h ]]; then
        fault "$file:$number" "\"$header\" is private to $target"
      fi
      ;;
    tests/* | fuzz/*)
      [ -z "$target" ] || [ -z "${uses[$target]+set}" ] && continue
      own=${file#tests/}
      own=${own%%/*}
      if [[ $header == *_internal.h ]] && [ "$file" = "${file#tests/}" -o "$own" != "$target" ]; then
        fault "$file:$number" "\"$header\" is private to $target"
      fi
      ;;
  esac
done < <(grep -rnE --include='*.h' --include='*.cc' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src tests fuzz)

if [ "$faults" -gt 0 ]; then
  echo "layering: $faults include(s) against the rooms of CMakeLists.txt (TAVRIK_ROOMS)" >&2
  exit 1
fi
