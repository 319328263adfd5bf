#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The simulator's hardware evidence against verifiers nobody here wrote, from
# the npm registry (versions pinned in tests/verifiers/package-lock.json,
# installed into a temporary directory, then run offline): @tinfoilsh/verifier
# for SEV-SNP reports, @phala/dcap-qvl for TDX quotes. Each is given the
# simulator's root in place of the vendor's and nothing else (dcap-qvl also
# the collateral's origin: tavrik-attest-dev serving the simulator's
# --collateral-out on 127.0.0.1); it must accept fresh evidence and refuse,
# in its own words, a report with one flipped byte of report data, one with
# a stale TCB and one of a debug guest. Needs root, /dev/fuse and a build
# with tavrik-tsm-sim (BUILD_DIR, default build/dev).
#   .ci/checks/check-verifiers.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/dev}
sim=$build/tavrik-tsm-sim
dev=$build/tavrik-attest-dev
[ -x "$sim" ] || { echo "check-verifiers: $sim is not built" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ] || ! command -v fusermount3 >/dev/null; then
  echo "check-verifiers: the simulator needs root, /dev/fuse and fusermount3" >&2
  exit 1
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  bash scripts/setup.sh nodejs npm
fi

work=$(mktemp -d)
sim_pid=""
dev_pid=""
stop_dev() {
  if [ -n "$dev_pid" ]; then kill "$dev_pid" 2>/dev/null || true; wait "$dev_pid" 2>/dev/null || true; fi
  dev_pid=""
}
stop_sim() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  sim_pid=""
}
trap 'stop_dev; stop_sim; rm -rf "$work"' EXIT
cp tests/verifiers/package.json tests/verifiers/package-lock.json tests/verifiers/*.mjs "$work/"
(cd "$work" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)

# Starts the simulator with the given flags on a fresh mount point and
# waits until it is mounted (key generation at first start is slow).
start_sim() {
  stop_sim
  mkdir -p "$work/tsm"
  rm -f "$work/sim.log"
  "$sim" --mountpoint "$work/tsm" --state-dir "$work/state" --snp-root-out "$work/snp-root.pem" \
    --tdx-root-out "$work/tdx-root.pem" --collateral-out "$work/collateral.json" "$@" 2> "$work/sim.log" &
  sim_pid=$!
  for _ in $(seq 1200); do
    grep -qs '"msg":"mounted"' "$work/sim.log" && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/sim.log" >&2
  exit 1
}

# Starts the development service serving the collateral; sets $origin.
start_dev() {
  "$dev" --listen 127.0.0.1:0 --tdx-root "$work/tdx-root.pem" --collateral "$work/collateral.json" \
    2> "$work/dev.log" &
  dev_pid=$!
  for _ in $(seq 300); do
    origin=$(sed -n 's/.*"msg":"serving".*"url":"\([^"]*\)".*/\1/p' "$work/dev.log" | head -n 1)
    [ -n "$origin" ] && return 0
    kill -0 "$dev_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/dev.log" >&2
  exit 1
}

# Takes a report over fresh report data: outblob to $1, auxblob (SEV-SNP's
# certificate table; a TDX entry has none) to $2.
take_report() {
  local entry=$work/tsm/check-$RANDOM
  mkdir "$entry"
  head -c 64 /dev/urandom > "$entry/inblob"
  cat "$entry/outblob" > "$1"
  if [ -e "$entry/auxblob" ]; then cat "$entry/auxblob" > "$2"; else : > "$2"; fi
  rmdir "$entry"
}

# Flips the lowest bit of byte $2 of file $1.
flip_byte() {
  python3 -c 'import sys; p, at = sys.argv[1], int(sys.argv[2], 0); b = bytearray(open(p, "rb").read()); b[at] ^= 1; open(p, "wb").write(b)' "$1" "$2"
}

failed=0
# expect accepted|refused NAME VERIFIER-COMMAND...: runs the verifier offline
# (no proxy, an unroutable registry) and judges its verdict.
expect() {
  local want=$1 name=$2 out
  shift 2
  out=$(cd "$work" && env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY \
          npm_config_offline=true "$@" 2>&1) || true
  case "$want:$out" in
    accepted:accepted*|refused:refused:*) echo "ok    $name: $out" ;;
    *) echo "FAIL  $name: want $want, got: $out"; failed=1 ;;
  esac
}

echo "== SEV-SNP: @tinfoilsh/verifier"
start_sim --provider sev_guest
take_report "$work/snp-fresh.bin" "$work/snp-fresh.aux"
expect accepted "fresh report" node snp.mjs snp-fresh.bin snp-fresh.aux snp-root.pem
cp "$work/snp-fresh.bin" "$work/snp-flipped.bin"
flip_byte "$work/snp-flipped.bin" 0x50  # the first byte of REPORT_DATA
expect refused "one flipped byte of report data" node snp.mjs snp-flipped.bin snp-fresh.aux snp-root.pem
start_sim --provider sev_guest --snp-tcb 7:0:13:72
take_report "$work/snp-stale.bin" "$work/snp-stale.aux"
expect refused "stale TCB (--snp-tcb 7:0:13:72)" node snp.mjs snp-stale.bin snp-stale.aux snp-root.pem
start_sim --provider sev_guest --debug
take_report "$work/snp-debug.bin" "$work/snp-debug.aux"
expect refused "debug guest (--debug)" node snp.mjs snp-debug.bin snp-debug.aux snp-root.pem

echo "== TDX: @phala/dcap-qvl, collateral from tavrik-attest-dev"
start_sim --provider tdx_guest
start_dev
take_report "$work/tdx-fresh.bin" "$work/tdx-fresh.aux"
expect accepted "fresh quote" node tdx.mjs tdx-fresh.bin tdx-root.pem "$origin"
cp "$work/tdx-fresh.bin" "$work/tdx-flipped.bin"
flip_byte "$work/tdx-flipped.bin" $((48 + 520))  # the first byte of REPORTDATA
expect refused "one flipped byte of report data" node tdx.mjs tdx-flipped.bin tdx-root.pem "$origin"
start_sim --provider tdx_guest --tdx-tee-tcb-svn 01010200000000000000000000000000
take_report "$work/tdx-stale.bin" "$work/tdx-stale.aux"
expect refused "stale TCB (--tdx-tee-tcb-svn 010102...)" node tdx.mjs tdx-stale.bin tdx-root.pem "$origin"
start_sim --provider tdx_guest --debug
take_report "$work/tdx-debug.bin" "$work/tdx-debug.aux"
expect refused "debug TD (--debug)" node tdx.mjs tdx-debug.bin tdx-root.pem "$origin"
stop_dev
stop_sim

exit "$failed"
