#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets up, builds and runs the agent's main job against the development
# attest service and identity broker, with sample evidence:
#   1. init: one release; the token is written (mode 0400) and renewable;
#   2. sidecar: the token is renewed a few times until the renewal period ends;
#   3. bootstrap: the agent waits for adoption by the broker, then releases
#      and renews in one process until the renewal period ends;
#   4. hardware mode: where FUSE can be used (root and /dev/fuse), the
#      configfs-tsm simulator is mounted, as sev_guest then as tdx_guest, and
#      the agent runs with --tee auto: one release and its renewals, with
#      reports the service verifies.
# Everything runs in a temporary directory and is stopped at the end.
# The agent is built with the demo preset: Release, against the system's
# shared libcurl and OpenSSL, without tests (the lean build that ships is
# for packages, images and CI). Colour only on a terminal, and none when
# NO_COLOR is set.
# TAVRIK_DEMO_QUICK=1 runs steps 2 and 3 on a shorter timeline (tokens of 2s,
# renewable for 5s, adoption after 1s): the test suite runs the demo so.
set -euo pipefail
cd "$(dirname "$0")/.."

bold="" green="" plain=""
if [ -t 1 ] && [ -z "${NO_COLOR:-}" ]; then
  bold=$'\033[1m' green=$'\033[32m' plain=$'\033[0m'
fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
ok() { printf '%s-> %s%s\n' "$green" "$*" "$plain"; }

if [ "${TAVRIK_DEMO_SKIP_BUILD:-}" != 1 ]; then
  step "set-up and build: build/demo (preset demo: Release, the system's shared libcurl and OpenSSL; packages ship the lean build)"
  bash scripts/setup.sh
  bash scripts/build.sh --preset demo
fi
bin=${TAVRIK_DEMO_BIN:-build/demo}
agent=$bin/tavrik-attest-agent
dev=$bin/tavrik-attest-dev
sim=$bin/tavrik-tsm-sim

lifetime=4s period=12s adopt_after=2s
if [ "${TAVRIK_DEMO_QUICK:-}" = 1 ]; then lifetime=2s period=5s adopt_after=1s; fi

work=$(mktemp -d)
dev_pid=""
hw_dev_pid=""
sim_pid=""
stop() {  # stops a background process by its id
  if [ -n "$1" ]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}
cleanup() {
  stop "$dev_pid"
  stop "$hw_dev_pid"
  stop "$sim_pid"  # the simulator unmounts when it stops
  if grep -qs " $work/tsm " /proc/mounts; then fusermount3 -u "$work/tsm" 2>/dev/null || fusermount3 -u -z "$work/tsm" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

base64url_decode() {  # the bytes of base64url text $1 (no padding)
  local text=$1
  while ((${#text} % 4)); do text+="="; done
  tr '_-' '/+' <<<"$text" | base64 -d
}

claims() {  # the payload of a JWT file, decoded
  local payload
  payload=$(cut -d. -f2 "$1")
  base64url_decode "$payload"
  echo
}

verify_token() {  # checks the token's EdDSA signature with the service's public key
  local header payload signature
  IFS=. read -r header payload signature <"$1" || true  # the file has no final newline
  printf '%s.%s' "$header" "$payload" >"$work/signing-input"
  base64url_decode "$signature" >"$work/signature"
  openssl pkeyutl -verify -pubin -inkey "$work/token-public.pem" -rawin \
    -in "$work/signing-input" -sigfile "$work/signature" >/dev/null
}

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$bin/CMakeCache.txt" 2>/dev/null; }
libraries="its own static libcurl and OpenSSL (lean)"
[ "$(cache_value TAVRIK_LEAN)" = OFF ] && libraries="the system's shared libcurl and OpenSSL"
ok "agent: $agent, $(cache_value CMAKE_BUILD_TYPE) build against $libraries"

step "development keys (sample evidence, session tokens, response signatures) in $work"
openssl genpkey -algorithm ed25519 -out "$work/sample-dev-key.pem"
openssl pkey -in "$work/sample-dev-key.pem" -pubout -out "$work/sample-dev-public.pem"
openssl genpkey -algorithm ed25519 -out "$work/token-key.pem"
openssl genpkey -algorithm ed25519 -out "$work/response-signing-key.pem"
openssl pkey -in "$work/response-signing-key.pem" -pubout -out "$work/response-public.pem"
"$dev" --print-token-public-key --token-key "$work/token-key.pem" > "$work/token-public.pem"
ok "keys ready"

step "tavrik-attest-dev: tokens of $lifetime, renewable for $period after each release"
"$dev" --listen 127.0.0.1:0 \
  --sample-public-key "$work/sample-dev-public.pem" --measurement c0ffee \
  --token-key "$work/token-key.pem" --token-lifetime "$lifetime" \
  --response-signing-key "$work/response-signing-key.pem" \
  --release-id demo-release --nonce demo-nonce --renewal-period "$period" \
  --broker-token demo-sa-token --adopt-after "$adopt_after" 2> "$work/dev.log" &
dev_pid=$!
url=""
for _ in $(seq 100); do
  url=$(sed -n 's/.*"msg":"serving".*"url":"\([^"]*\)".*/\1/p' "$work/dev.log" | head -n 1)
  [ -n "$url" ] && break
  kill -0 "$dev_pid" 2>/dev/null || { cat "$work/dev.log"; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { cat "$work/dev.log"; echo "tavrik-attest-dev did not start"; exit 1; }
ok "serving at $url"

common=(--attest-url "$url" --tee sample --sample-dev-key "$work/sample-dev-key.pem"
        --sample-measurement c0ffee --attest-response-pubkey "$work/response-public.pem")

step "init: one release (--mode=init --keep-key-for-renewal)"
"$agent" --mode=init --keep-key-for-renewal --release-id demo-release --nonce demo-nonce \
  --state-dir "$work/state" --out "$work/token" "${common[@]}"
verify_token "$work/token"
ok "token written, mode $(stat -c %a "$work/token"), signature verified with the service's key: $(claims "$work/token")"
ok "state: renewal id $(cat "$work/state/renewal"), kept key of $(stat -c %s "$work/state/key") bytes"

step "sidecar: renew at half of each token's lifetime until the renewal period ends (--mode=sidecar --renew-at 0.5)"
"$agent" --mode=sidecar --renew-at 0.5 --state-dir "$work/state" --out "$work/token" "${common[@]}"
verify_token "$work/token"
ok "renewal period ended; the sidecar stopped with status 0; last token: $(claims "$work/token")"

step "bootstrap: wait for adoption by the identity broker, then release and renew (--mode=bootstrap)"
mkdir -p "$work/bootstrap"
printf 'demo-sa-token\n' > "$work/bootstrap/sa-token"
TAVRIK_BOOTSTRAP_URL="$url/v1/bootstrap" TAVRIK_BOOTSTRAP_DIR="$work/bootstrap" \
  "$agent" --mode=bootstrap --renew-at 0.5 --state-dir "$work/bootstrap-state" --out "$work/bootstrap-token" \
  --tee sample --sample-dev-key "$work/sample-dev-key.pem" --sample-measurement c0ffee \
  --attest-response-pubkey "$work/response-public.pem"
verify_token "$work/bootstrap-token"
ok "adopted, released and renewed until the renewal period ended; status 0; token: $(claims "$work/bootstrap-token")"

wait_for_log() {  # waits until the log file $1 has a record with "msg":"$2"; fails when process $3 ends
  for _ in $(seq "${4:-150}"); do  # $4 tenths of a second (default 15 s)
    grep -q "\"msg\":\"$2\"" "$1" && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# One round of hardware mode on the simulated guest $1 (sev_guest or
# tdx_guest): the simulator, a development service trusting its roots, init
# and the sidecar's renewals with --tee auto.
hardware_round() {
  local provider=$1 hw=$work/hw-$1
  mkdir -p "$work/tsm"
  "$sim" --mountpoint "$work/tsm" --state-dir "$work/sim-state" --provider "$provider" \
    --snp-root-out "$work/snp-root.pem" --tdx-root-out "$work/tdx-root.pem" \
    --collateral-out "$work/collateral.json" 2> "$hw-sim.log" &
  sim_pid=$!
  # The first start generates the simulator's keys (RSA-4096 among them): give it a minute.
  if ! wait_for_log "$hw-sim.log" mounted "$sim_pid" 600; then
    echo "skipped: the configfs-tsm simulator could not be mounted here ($(tail -n 1 "$hw-sim.log"))"
    return 0
  fi
  measurement=$(sed -n 's/.*"msg":"mounted".*"measurement":"\([0-9a-f]*\)".*/\1/p' "$hw-sim.log")
  ok "simulated $provider mounted at $work/tsm; its roots in $work/snp-root.pem and $work/tdx-root.pem"
  "$dev" --listen 127.0.0.1:0 --snp-root "$work/snp-root.pem" --tdx-root "$work/tdx-root.pem" \
    --collateral "$work/collateral.json" --hardware-measurement "$measurement" \
    --token-key "$work/token-key.pem" --token-lifetime 6s \
    --response-signing-key "$work/response-signing-key.pem" \
    --release-id hw-release --nonce hw-nonce --renewal-period 5s 2> "$hw-dev.log" &
  hw_dev_pid=$!
  wait_for_log "$hw-dev.log" serving "$hw_dev_pid" || { cat "$hw-dev.log"; exit 1; }
  hw_url=$(sed -n 's/.*"msg":"serving".*"url":"\([^"]*\)".*/\1/p' "$hw-dev.log" | head -n 1)
  local args=(--attest-url "$hw_url" --tee auto --tsm-root "$work/tsm" --attest-response-pubkey "$work/response-public.pem"
              --state-dir "$hw-state" --out "$hw-token")
  # Nothing slow runs between init and the sidecar, so that its renewal falls inside the 5s renewal period.
  "$agent" --mode=init --keep-key-for-renewal --release-id hw-release --nonce hw-nonce "${args[@]}" 2> "$hw-init.log"
  cp "$hw-token" "$hw-token.init"
  "$agent" --mode=sidecar --renew-at 0.5 "${args[@]}" 2> "$hw-sidecar.log"
  verify_token "$hw-token.init"
  local want_tee=snp tee renewals
  [ "$provider" = tdx_guest ] && want_tee=tdx
  tee=$(sed -n 's/.*"msg":"evidence collected".*"tee":"\([a-z]*\)".*/\1/p' "$hw-init.log")
  if [ "$tee" != "$want_tee" ]; then
    echo "hardware mode on $provider: init sent evidence of kind '$tee', not $want_tee" >&2
    exit 1
  fi
  ok "init with --tee auto: $(sed -n 's/.*"msg":"evidence collected".*"tee":"\([a-z]*\)".*"reportBytes":\([0-9]*\).*/\1 report of \2 bytes/p' "$hw-init.log"); token: $(claims "$hw-token.init")"
  verify_token "$hw-token"
  renewals=$(grep -c '"msg":"session token renewed"' "$hw-sidecar.log" || true)
  if [ "$renewals" -eq 0 ]; then
    echo "hardware mode on $provider: the sidecar renewed no token before the renewal period ended" >&2
    cat "$hw-sidecar.log" >&2
    exit 1
  fi
  ok "sidecar renewed $renewals time(s) with fresh hardware evidence until the renewal period ended; token: $(claims "$hw-token")"
  ok "entries left in the report directory: $(find "$work/tsm" -mindepth 1 -maxdepth 1 | wc -l)"
  stop "$hw_dev_pid"
  hw_dev_pid=""
  stop "$sim_pid"  # unmounts
  sim_pid=""
}

step "hardware mode: tavrik-tsm-sim (configfs-tsm simulator) and --tee auto, sev_guest then tdx_guest"
if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ] || ! command -v fusermount3 >/dev/null || [ ! -x "$sim" ]; then
  echo "skipped: the configfs-tsm simulator needs root, /dev/fuse, fusermount3 and a build with libfuse3"
else
  hardware_round sev_guest
  hardware_round tdx_guest
fi

step "done: stopping tavrik-attest-dev"
