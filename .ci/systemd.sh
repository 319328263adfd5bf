#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage: the packaged units booted under a real systemd (systemd-nspawn),
# from the packages the packages stage left in dist/ (built here when absent).
set -euo pipefail
cd "$(dirname "$0")/.."
if compgen -G 'dist/tavrik-attest-agent_*.deb' >/dev/null && compgen -G 'dist/tavrik-attest-dev_*.deb' >/dev/null; then
  bash .ci/checks/check-systemd.sh dist
else
  bash scripts/package.sh
  bash .ci/checks/check-systemd.sh dist
fi
