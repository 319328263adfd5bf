#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the release variant (lean, as shipped) and measures the agent on
# this machine against baselines (ratios, not absolute numbers, are what
# compare across machines), then writes docs/benchmarks.md, replacing the
# page of the last run:
#   - init release against a bare curl POST of the agent's own request body
#     to the same local development service, and against a minimal C client
#     (scripts/bench-floor.c) on a plain socket and on the system's libssl,
#     over HTTP and HTTPS;
#   - a release trusting 64 response keys (the signer last) against 1 key;
#   - `tavrik-attest-agent version` against /bin/true;
#   - an idle sidecar's RSS, private memory and wake-ups;
#   - CPU per renewal over HTTP and HTTPS;
#   - time from SIGTERM to exit in the sleeping sidecar and in a stalled
#     transfer;
#   - the stripped executable's size and the shared libraries it needs.
# Each comparison is measured BENCH_REPEATS (3) times with BENCH_RUNS (30)
# paired runs each; the page gives each ratio's median and its range over
# the repeats, and the setting (machine, build, file system, load average).
# Usage: bash scripts/bench.sh   (BENCH_RUNS=30 BENCH_REPEATS=3 BENCH_IDLE_SECONDS=60
#   BENCH_RENEWAL_SECONDS=10; BENCH_PAGE=FILE writes the page elsewhere)
#   python3 scripts/bench.py BUILD_DIR   measures an existing build tree
# Needs curl(1) and a C compiler with libssl-dev for the baselines; takes
# about ten minutes after the build with the defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh curl
bash scripts/build.sh build/bench -DCMAKE_BUILD_TYPE=Release -DTAVRIK_TESTS=OFF >/dev/null
exec python3 scripts/bench.py build/bench
