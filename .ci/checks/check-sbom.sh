#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Validates the bills of materials in a directory (default dist/) against the
# CycloneDX 1.5 JSON schema, offline: installs the pinned validator
# (tests/sbom, from the npm registry) into a temporary directory and checks
# every *.cdx.json, and that each names the exact source versions of curl
# and OpenSSL that the release build linked (build tree: BUILD_DIR, default
# build/deb/src/debian/build, what scripts/package.sh built).
#   .ci/checks/check-sbom.sh [DIR [BUILD_DIR]]
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=$(cd "${1:-dist}" && pwd)
build=${2:-build/deb/src/debian/build}
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  bash scripts/setup.sh nodejs npm
fi

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[ -f "$build/CMakeCache.txt" ] || { echo "check-sbom: $build is not a configured build tree" >&2; exit 1; }
expected=()
if [ "$(cache_value TAVRIK_LEAN)" = ON ]; then
  expected+=("curl=$(cat "$(cache_value TAVRIK_CURL_ROOT)/version")")
  openssl_root=$(cache_value TAVRIK_OPENSSL_ROOT)
  if [ -n "$openssl_root" ]; then
    expected+=("openssl=$(cat "$openssl_root/version")")
  else
    expected+=("openssl=$(dpkg-query -W -f='${source:Version}' libssl-dev)")
  fi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp tests/sbom/package.json tests/sbom/package-lock.json tests/sbom/validate.mjs "$work/"
(cd "$work" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
echo "expecting: ${expected[*]}"
node "$work/validate.mjs" "$dir" "${expected[@]}"
