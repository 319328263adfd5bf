#!/usr/bin/env bash
# Validates deploy/kubernetes against the Kubernetes API schema, offline:
# installs the pinned validator (tests/kubernetes/schema, from the npm
# registry) into a temporary directory and checks every document. Installs
# Node.js and npm with apt-get when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp tests/kubernetes/schema/package.json tests/kubernetes/schema/package-lock.json \
  tests/kubernetes/schema/validate.mjs "$work/"
(cd "$work" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
node "$work/validate.mjs" "$PWD/deploy/kubernetes"
