#!/usr/bin/env bash
# CI stage: the Kubernetes manifests against the API schema, offline.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/check-manifests.sh
