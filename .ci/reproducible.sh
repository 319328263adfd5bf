#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage: the packages and images of HEAD built twice, in two clones at two
# paths, must be the same bytes and digests (diffoscope shows a difference).
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/checks/check-reproducible.sh HEAD
