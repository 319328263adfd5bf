#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The contributor's test command: sets up, builds the dev preset of
# CMakePresets.json (Debug, the system's libcurl, modules as shared
# libraries, warnings as errors, through ccache) and runs every test of the
# project's suites: unit, end to end, the fuzz targets' regression inputs,
# the Kubernetes manifests' containers as processes, the manual pages against
# --help, and the demo. Nothing else: CI (.ci/run) runs this, then the lean
# release build, the sanitizers, fuzzing, packages, manifests and images.
#   bash scripts/test.sh                 every test
#   bash scripts/test.sh -LE 'e2e|tsmsim'   ctest arguments: here all but the slow ones
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo "== build (dev preset: build/dev)"
bash scripts/build.sh --preset dev
echo "== tests"
if [ -t 1 ]; then
  ctest --preset dev --parallel "$(nproc)" "$@"
else
  # Off a terminal ctest writes a "Start" line before each result line: only
  # the results stay (a failure's output is still shown in full).
  ctest --preset dev --parallel "$(nproc)" "$@" | grep --line-buffered -vE '^ +Start +[0-9]+: '
fi
