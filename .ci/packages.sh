#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI stage: the Debian packages built by dpkg-buildpackage (scripts/package.sh)
# and checked: lintian, hardening-check, installation, units, purge; then
# their bills of materials against the CycloneDX schema, offline.
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/checks/check-package.sh
bash .ci/checks/check-sbom.sh dist
