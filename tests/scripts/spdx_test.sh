#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/spdx.sh on a small repository: which files get which line and where
# (after a "#!" line), that data is left alone, that a second run changes
# nothing, and what --check reports before and after.
#   spdx_test.sh SOURCE_DIR
set -euo pipefail
script=$1/scripts/spdx.sh
repo=$(mktemp -d)
trap 'rm -rf "$repo"' EXIT
fail() { echo "spdx_test: $*"; exit 1; }

cd "$repo"
git init -q .
mkdir -p scripts src fuzz/corpus/flags deploy packaging
cp "$script" scripts/spdx.sh
printf '#!/usr/bin/env bash\necho hi\n' >scripts/run.sh
chmod 0755 scripts/run.sh
printf 'int main() {}\n' >src/main.cc
: >src/empty.h
printf '// SPDX-License-Identifier: Apache-2.0\n#pragma once\n' >src/done.h
printf 'cmake_minimum_required(VERSION 3.25)\n' >CMakeLists.txt
printf 'kind: Pod\n' >deploy/pod.yaml
printf '#!/bin/sh\nset -e\n' >packaging/postinst
printf -- '--init\n' >fuzz/corpus/flags/init
printf '{"a": 1}\n' >data.json
printf 'Package: x\n' >packaging/control
git add -A
git rm -q --cached scripts/spdx.sh  # the script under test: not part of the fixture

status=0
listed=$(bash scripts/spdx.sh --check 2>/dev/null) || status=$?
[ "$status" -eq 1 ] || fail "--check on files without the line exited $status"
expected="CMakeLists.txt
deploy/pod.yaml
packaging/postinst
scripts/run.sh
src/empty.h
src/main.cc"
[ "$(sort <<<"$listed")" = "$expected" ] || fail "--check listed:
$listed"

bash scripts/spdx.sh >/dev/null
line="SPDX-License-Identifier: Apache-2.0"
while IFS='|' read -r file number text; do
  got=$(sed -n "${number}p" "$file")
  [ "$got" = "$text" ] || fail "$file line $number: '$got', expected '$text'"
done <<EOF2
scripts/run.sh|1|#!/usr/bin/env bash
scripts/run.sh|2|# $line
scripts/run.sh|3|echo hi
packaging/postinst|1|#!/bin/sh
packaging/postinst|2|# $line
src/main.cc|1|// $line
src/main.cc|2|int main() {}
src/empty.h|1|// $line
src/done.h|1|// $line
src/done.h|2|#pragma once
CMakeLists.txt|1|# $line
deploy/pod.yaml|1|# $line
EOF2
[ -x scripts/run.sh ] || fail "scripts/run.sh lost its executable bit"
for data in fuzz/corpus/flags/init data.json packaging/control; do
  git diff --quiet -- "$data" || fail "$data was changed"
done

before=$(git ls-files -z | xargs -0 sha256sum)
bash scripts/spdx.sh >/dev/null
[ "$(git ls-files -z | xargs -0 sha256sum)" = "$before" ] || fail "a second run changed files"
bash scripts/spdx.sh --check || fail "--check after adding the lines failed"
echo "spdx.sh: OK"
