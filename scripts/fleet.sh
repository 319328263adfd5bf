#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A fleet simulation: FLEET_N sidecars (default 200, at most 400) against one
# development service, with tokens of FLEET_LIFETIME seconds (10); after two
# renewal cycles the service answers 503 to every challenge for FLEET_OUTAGE
# seconds (30), then recovers. Run once without and once with
# --renew-jitter FLEET_JITTER (0.3). The service logs every request
# (--request-log); the report gives, side by side, the peak requests per
# 100 ms after the outage, the time until every agent holds a fresh token
# again, and the failures, then the service's capacity (renewals per second
# as a fleet of 1 s tokens grows, FLEET_CAPACITY_STEPS sidecars, until the
# median handling time doubles), and plots requests over time as a PNG.
# Outputs in FLEET_OUT (dist/fleet): report.txt, requests.png.
# Usage: bash scripts/fleet.sh [BUILD_DIR]   (default build/dev; built if missing)
# Takes about 5 minutes with N=200; every process it starts is ended by PID.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/dev}
if [ ! -x "$dir/tavrik-attest-agent" ] || [ ! -x "$dir/tavrik-attest-dev" ]; then
  if [ "$dir" = build/dev ]; then
    bash scripts/build.sh --preset dev >/dev/null
  else
    bash scripts/build.sh "$dir" -DTAVRIK_TESTS=OFF >/dev/null
  fi
  cmake --build "$dir" --target tavrik-attest-agent tavrik-attest-dev >/dev/null
fi
python3 scripts/fleet.py "$dir" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid"' INT TERM
wait "$pid"
