#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The layering check on a small tree of modules: a clean tree passes, and
# each planted include that climbs a layer, crosses to a module beside it,
# reaches into a private header or makes the agent use a development tool
# fails with its file and line, as do a circle among the arrows and an
# arrow from the agent to the development tools.
#   layers_test.sh CHECK_SCRIPT
set -euo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
fail() { echo "layers_test: $*"; exit 1; }

cd "$tree"
mkdir -p src/agent/low src/agent/left src/agent/right src/agent/top src/devtools/tool tests/agent/low tests/e2e fuzz
cat >modules.txt <<'EOF'
low:
left: low
right: low
top: left right
tool: top
EOF
printf '#pragma once\n' >src/agent/low/low.h
printf '#pragma once\n' >src/agent/low/low_internal.h
printf '#include "low/low.h"\n#include "low/low_internal.h"\n' >src/agent/low/low.cc
printf '#pragma once\n#include "low/low.h"\n' >src/agent/left/left.h
printf '#pragma once\n#include "low/low.h"\n' >src/agent/right/right.h
printf '#include "left/left.h"\n#include "right/right.h"\n#include "low/low.h"\n' >src/agent/top/top.cc
printf '#include "top/top.h"\n#include "low/low.h"\n' >src/devtools/tool/tool.cc
printf '#include "low/low_internal.h"\n#include "tool/tool.h"\n' >tests/agent/low/low_test.cc
printf '#include "tool/tool.h"\n#include "support/x.h"\n' >tests/e2e/e2e_test.cc
printf '#include "top/top.h"\n' >fuzz/top.cc

bash "$check" modules.txt "$tree" 2>errors || fail "the clean tree fails: $(cat errors)"

# Each row: the file, the include planted at its end, the fault expected.
while IFS='|' read -r file include expected; do
  cp "$file" saved
  printf '#include "%s"\n' "$include" >>"$file"
  line=$(wc -l <"$file")
  status=0
  bash "$check" modules.txt "$tree" 2>errors || status=$?
  mv saved "$file"
  [ "$status" -eq 1 ] || fail "$file + $include: exit status $status"
  grep -qF "$file:$line: $expected" errors || fail "$file + $include: expected '$file:$line: $expected', got: $(cat errors)"
done <<'EOF'
src/agent/low/low.cc|top/top.h|low may not include "top/top.h"
src/agent/left/left.h|right/right.h|left may not include "right/right.h" (it uses: low)
src/agent/top/top.cc|tool/tool.h|top may not include "tool/tool.h"
src/agent/top/top.cc|low/low_internal.h|"low/low_internal.h" is private to low
tests/e2e/e2e_test.cc|low/low_internal.h|"low/low_internal.h" is private to low
src/agent/top/top.cc|nowhere/x.h|includes "nowhere/x.h", which is no module's header
EOF

# Arrows: a circle, and the agent using a development tool.
cp modules.txt saved
printf 'low: top\n' >>modules.txt
sed -i '/^low:$/d' modules.txt
status=0
bash "$check" modules.txt "$tree" 2>errors || status=$?
[ "$status" -eq 1 ] && grep -q "the modules form a circle" errors || fail "a circle passed: $(cat errors)"
cp saved modules.txt
sed -i 's/^top: left right$/top: left right tool/; s/^tool: top$/tool: low/' modules.txt
status=0
bash "$check" modules.txt "$tree" 2>errors || status=$?
[ "$status" -eq 1 ] && grep -q "module top of the agent uses tool, a development tool's module" errors ||
  fail "the agent using a development tool passed: $(cat errors)"
echo "layers_test: passed"
