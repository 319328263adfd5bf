#!/usr/bin/env bash
# Sets up, builds and runs every test: a normal build with all tests and the
# checks of the Debian packages made from it, then a build with
# AddressSanitizer and UndefinedBehaviorSanitizer that runs the tests again.
# Warnings are errors in both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
echo "== build (release, warnings as errors)"
bash scripts/build.sh build/ci -DTAVRIK_WERROR=ON
echo "== tests"
ctest --test-dir build/ci --output-on-failure -j "$jobs"
echo "== Debian packages (lintian, installation, units)"
bash scripts/check-package.sh build/ci

echo "== Kubernetes manifests against the API schema"
bash scripts/check-manifests.sh

echo "== container images, run the way the pod manifest runs them"
TAVRIK_IMAGE_BIN=build/ci bash scripts/image.sh
python3 tests/kubernetes/image_check.py "$PWD"

echo "== build (address + undefined behaviour sanitizers)"
bash scripts/build.sh build/asan -DTAVRIK_WERROR=ON -DTAVRIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "== tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== fuzz targets (libFuzzer, ASan and UBSan; 15 s each)"
bash scripts/fuzz.sh 15
