#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A real Prometheus scrapes a running sidecar, as an operator would set it
# up: the development service with 30 s tokens on 127.0.0.1, one release,
# the sidecar with --metrics-listen on a free loopback port, `promtool check
# metrics` on its exposition, then Prometheus (Debian's package) on
# loopback with a temporary configuration that scrapes the sidecar every
# second; its HTTP API must return the token-expiry series with the exp of
# the token on disk. Everything runs in a temporary directory and is
# stopped at the end. About 10 s.
#
#   .ci/checks/check-prometheus.sh [BUILD_DIR]    (default build/dev)
set -euo pipefail
cd "$(dirname "$0")/../.."

bin=${1:-build/dev}
agent=$bin/tavrik-attest-agent
dev=$bin/tavrik-attest-dev
[ -x "$agent" ] && [ -x "$dev" ] || { echo "check-prometheus: no agent and dev service in $bin" >&2; exit 1; }
command -v prometheus >/dev/null && command -v promtool >/dev/null || bash scripts/setup.sh prometheus

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "check-prometheus: $*" >&2
  for log in "$work"/*.log; do echo "--- $log" >&2; tail -n 5 "$log" >&2; done
  exit 1
}
# Waits for a record "msg":"$2" in the log $1 and prints the value of its
# attribute $3.
attribute_of() {
  for _ in $(seq 100); do
    value=$(sed -n "s/.*\"msg\":\"$2\".*\"$3\":\"\\([^\"]*\\)\".*/\\1/p" "$1" | head -n 1)
    [ -n "$value" ] && { echo "$value"; return 0; }
    sleep 0.1
  done
  return 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

openssl genpkey -algorithm ed25519 -out "$work/sample-key.pem"
openssl pkey -in "$work/sample-key.pem" -pubout -out "$work/sample-public.pem"
"$dev" --listen 127.0.0.1:0 --sample-public-key "$work/sample-public.pem" --measurement c0ffee \
  --token-lifetime 30s --release-id rel --nonce n --renewal-period 1h 2>"$work/dev.log" &
pids+=($!)
url=$(attribute_of "$work/dev.log" serving url) || fail "the development service did not start"

common=(--attest-url "$url" --tee sample --sample-dev-key "$work/sample-key.pem" --sample-measurement c0ffee
        --state-dir "$work/state" --out "$work/token")
"$agent" --mode=init --keep-key-for-renewal --release-id rel --nonce n "${common[@]}" 2>"$work/init.log" ||
  fail "init failed"
"$agent" --mode=sidecar --metrics-listen 127.0.0.1:0 "${common[@]}" 2>"$work/sidecar.log" &
pids+=($!)
address=$(attribute_of "$work/sidecar.log" "serving metrics" address) || fail "the sidecar serves no metrics"
attribute_of "$work/sidecar.log" "token renewal scheduled" exp >/dev/null || fail "the sidecar scheduled no renewal"
exp=$(python3 -c 'import base64,json,sys; p=open(sys.argv[1]).read().split(".")[1]; print(json.loads(base64.urlsafe_b64decode(p+"="*(-len(p)%4)))["exp"])' "$work/token")

curl -fsS "http://$address/metrics" >"$work/metrics.txt" || fail "GET /metrics failed"
promtool check metrics <"$work/metrics.txt" || fail "promtool check metrics refused the exposition"
echo "promtool check metrics: ok ($(grep -c '^tavrik_attest_agent_' "$work/metrics.txt") samples)"

port=$(free_port)
cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: tavrik-attest-agent
    static_configs:
      - targets: ["$address"]
YAML
promtool check config "$work/prometheus.yml" >/dev/null || fail "bad Prometheus configuration"
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$port" 2>"$work/prometheus.log" &
pids+=($!)

query="http://127.0.0.1:$port/api/v1/query?query=tavrik_attest_agent_token_expiry_timestamp_seconds"
value=""
for _ in $(seq 300); do
  value=$(curl -fsS "$query" 2>/dev/null |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")' 2>/dev/null) || true
  [ -n "$value" ] && break
  sleep 0.1
done
[ -n "$value" ] || fail "Prometheus has no token-expiry series"
[ "$value" = "$exp" ] || fail "Prometheus shows expiry $value, the token's exp is $exp"
health=$(curl -fsS "http://127.0.0.1:$port/api/v1/targets" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["activeTargets"][0]["health"])')
[ "$health" = up ] || fail "the scrape target is $health"
echo "Prometheus on 127.0.0.1:$port scraped the sidecar at $address: token expiry $value (exp $exp), target $health"
