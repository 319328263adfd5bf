#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage: the Kubernetes manifests against the API schema, offline, and
# the licence identifier at the top of every source file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/checks/check-manifests.sh
bash scripts/spdx.sh --check
