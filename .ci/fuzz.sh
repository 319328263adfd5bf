#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage: every libFuzzer target for 10 s (clang 14, ASan and UBSan), from
# its committed seeds and regression inputs; longer runs: scripts/fuzz.sh 300.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/fuzz.sh 10
