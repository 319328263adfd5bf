#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs every system package the project needs to build, test and run,
# and the further packages named as arguments (scripts/setup.sh lintian);
# --fuzz adds clang 14 and its libFuzzer runtime for scripts/fuzz.sh.
# Idempotent; needs root (or sudo) on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev
  libfuse3-dev fuse3
  python3 python3-yaml procps openssl util-linux
)
for arg in "$@"; do
  if [ "$arg" = "--fuzz" ]; then
    packages+=(clang-14 libclang-rt-14-dev llvm-14)
  else
    packages+=("$arg")
  fi
done

# One dpkg-query for all (one per package took seconds on a loaded machine).
# It fails when dpkg has never heard of one of them; that one is missing.
installed=" $({ dpkg-query -W -f='${Package}:${Status} ' "${packages[@]}" 2>/dev/null || true; } | tr -s ' ' | sed 's/:install ok installed / /g') "
missing=()
for p in "${packages[@]}"; do
  [[ $installed == *" $p "* ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
