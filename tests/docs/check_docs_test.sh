#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# .ci/checks/check-docs.sh on a small tree: it passes on docs that match the
# tree, and fails, naming the doc and line, on each fault planted in turn: a
# broken relative link, a named file that does not exist, a README command
# that no CI stage runs, and a listed flag that --help does not have.
#   check_docs_test.sh SOURCE_DIR
set -euo pipefail
check=$1/.ci/checks/check-docs.sh
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
fail() { echo "check_docs_test: $*"; exit 1; }

mkdir -p "$tree/.ci" "$tree/docs" "$tree/scripts"
printf 'stages=(\n  "test       bash scripts/test.sh"\n  "demo       bash scripts/demo.sh"\n)\n' >"$tree/.ci/run"
: >"$tree/scripts/test.sh"
: >"$tree/scripts/demo.sh"
cat >"$tree/README.md" <<'MD'
# tool

```sh
bash scripts/demo.sh   # the demo
bash scripts/test.sh
```

See [the guide](docs/guide.md#top) and <https://example.com/docs/none.md>.
MD
cat >"$tree/docs/guide.md" <<'MD'
# Guide

Back to the [README](../README.md); `scripts/test.sh` runs the tests.
Installed as /usr/share/doc/tool/docs/none.md.

| Flag | |
|---|---|
| `--mode` | what it does |
MD
cat >"$tree/tool" <<'SH'
#!/bin/sh
printf 'Usage of tool:\n  -mode string\n    \tthe mode\n' >&2
SH
chmod +x "$tree/tool"

expect_pass() {
  local out
  out=$(bash "$check" --help-of "$tree/tool" "$tree" 2>&1) || fail "failed on $1:
$out"
}
expect_fault() {  # $1: what was planted; $2: the line the check must print
  local out status=0
  out=$(bash "$check" --help-of "$tree/tool" "$tree" 2>&1) || status=$?
  [ "$status" -eq 1 ] || fail "$1: exited $status, want 1:
$out"
  grep -qxF "$2" <<<"$out" || fail "$1: want the line '$2', got:
$out"
}

expect_pass "docs that match the tree"

cp "$tree/docs/guide.md" "$tree/guide.saved"
echo 'More in [security](security.md).' >>"$tree/docs/guide.md"
expect_fault "a broken link" "docs/guide.md:9: broken link: security.md"
cp "$tree/guide.saved" "$tree/docs/guide.md"

echo 'The bench is `scripts/bench.py`.' >>"$tree/docs/guide.md"
expect_fault "a missing file" "docs/guide.md:9: names scripts/bench.py, which does not exist"
cp "$tree/guide.saved" "$tree/docs/guide.md"

echo '| `--colour` | not a flag |' >>"$tree/docs/guide.md"
expect_fault "an unknown flag" "docs/guide.md:9: lists --colour, which no executable's --help has"
cp "$tree/guide.saved" "$tree/docs/guide.md"

sed -i 's|^bash scripts/test.sh$|bash scripts/test.sh -LE e2e|' "$tree/README.md"
expect_fault "a command CI does not run" \
  "README.md: first code block: 'bash scripts/test.sh -LE e2e' is not the command of a stage in .ci/run"
sed -i 's|^bash scripts/test.sh -LE e2e$|bash scripts/test.sh|' "$tree/README.md"

expect_pass "the mended docs"
echo "check_docs_test: passed"
