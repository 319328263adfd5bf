#!/usr/bin/env bash
# CI stage: every libFuzzer target for 15 s (clang 14, ASan and UBSan).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/fuzz.sh 15
