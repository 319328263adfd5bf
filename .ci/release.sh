#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage: the lean release build that ships (the agent's own static
# libcurl, RelWithDebInfo, warnings as errors) and every test against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh --preset ci
ctest --preset ci --parallel "$(nproc)"
