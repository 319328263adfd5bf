#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Validates deploy/kubernetes against the Kubernetes API schema, offline:
# installs the pinned validator (tests/kubernetes/schema, from the npm
# registry) into a temporary directory and checks every document. Needs
# Node.js and npm (installed by scripts/setup.sh when the commands are
# missing; a Node.js from elsewhere, which brings its own npm, is used as it is).
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  bash scripts/setup.sh nodejs npm
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp tests/kubernetes/schema/package.json tests/kubernetes/schema/package-lock.json \
  tests/kubernetes/schema/validate.mjs "$work/"
(cd "$work" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
node "$work/validate.mjs" "$PWD/deploy/kubernetes"
