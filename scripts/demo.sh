#!/usr/bin/env bash
# Sets up, builds and shows the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build/release -DTAVRIK_TESTS=OFF
agent=build/release/tavrik-attest-agent
echo "== $agent version"
"$agent" version
echo "== $agent --help"
"$agent" --help || true
