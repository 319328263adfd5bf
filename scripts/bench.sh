#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the release variant and measures the agent on this machine, side by
# side in one run (ratios, not absolute numbers, are what compare across
# machines):
#   - init release against a bare curl POST of the agent's own request body
#     to the same local development service, and against the floor: a
#     minimal C client (scripts/bench-floor.c) on a plain socket and on the
#     system's libssl, over HTTP and HTTPS (median of paired runs, and the
#     ratios);
#   - a release trusting 64 response keys (the signer last) against 1 key;
#   - `tavrik-attest-agent version` against /bin/true;
#   - an idle sidecar's RSS, private memory and wake-ups over
#     BENCH_IDLE_SECONDS (60);
#   - CPU per renewal over HTTP and HTTPS;
#   - time from SIGTERM to exit in the sleeping sidecar and in a stalled
#     transfer;
#   - the stripped executable's size, what ldd lists and what readelf -d
#     says it needs;
#   - every target figure beside its target.
# It first prints its setting: build type, the file system of the state
# and token directory, and the load average (again at the end).
# Usage: bash scripts/bench.sh   (BENCH_RUNS=30 BENCH_IDLE_SECONDS=60)
# Needs curl(1) and a C compiler with libssl-dev for the baselines; takes a few minutes after the build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh curl
bash scripts/build.sh build/bench -DCMAKE_BUILD_TYPE=Release -DTAVRIK_TESTS=OFF >/dev/null
exec python3 scripts/bench.py build/bench
