#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage: the container images of the release build's executables, run the
# way the pod manifest runs them; their bills of materials against the
# CycloneDX schema, offline.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/ci/CMakeCache.txt ] || bash scripts/build.sh --preset ci
cmake --build build/ci --target tavrik-attest-agent tavrik-attest-dev >/dev/null
TAVRIK_IMAGE_BIN=build/ci bash scripts/image.sh
python3 tests/kubernetes/image_check.py "$PWD"
bash .ci/checks/check-sbom.sh dist build/ci
