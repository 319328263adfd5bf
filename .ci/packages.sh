#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage: the Debian packages made from the release build (build/ci, which
# the release stage built; brought up to date here): lintian, installation,
# units, purge.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/ci/CMakeCache.txt ] || bash scripts/build.sh --preset ci
bash scripts/check-package.sh build/ci
