#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage: a Debug build with AddressSanitizer and UndefinedBehaviorSanitizer
# (warnings as errors) and every test under them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh --preset asan
ctest --preset asan --parallel "$(nproc)"
