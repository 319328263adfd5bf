#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Boots the packaged units under a real systemd and runs them as a user
# would, with the privileges the units declare:
#   - a Debian 12 root file system, made with debootstrap from this
#     machine's own apt sources and cached under $TAVRIK_ROOTFS_CACHE
#     (a tarball keyed by the suite, the mirror and the package list);
#   - booted with systemd-nspawn -b --register=no --keep-unit (a machine
#     name and directory of its own per run);
#   - both packages installed with apt inside, the README's trial settings
#     (sample evidence, the development service on 127.0.0.1:8080, short
#     token lifetimes), systemctl enable --now, and a workload unit of user
#     nobody with SupplementaryGroups=tavrik-token that reads every token;
#   - Type=notify: init active through READY=1 with its status, and
#     `systemctl status` of the sidecar showing the next renewal;
#   - then: stop, a bad flag (failed with status 2, no restart), the end
#     of the renewal period (inactive, not failed, no restart), a reboot with the service down that comes back (init
#     retries and succeeds), the example path unit reloading a workload
#     unit after each renewal, journalctl -p err showing the agent's
#     errors, and a purge that leaves nothing.
#
#   .ci/checks/check-systemd.sh DIST_OR_BUILD_DIR
#
# DIST_OR_BUILD_DIR holds tavrik-attest-agent_*.deb and tavrik-attest-dev_*.deb
# (such as dist/; the newest version of each is used), or is a configured
# build tree, in which case scripts/package.sh builds the packages first
# (with dpkg-buildpackage, from the source tree). Needs root.
set -euo pipefail
cd "$(dirname "$0")/../.."

started=$SECONDS
step() { printf '== [%4ds] %s\n' $((SECONDS - started)) "$*"; }
fail() {
  echo "check-systemd: $*" >&2
  exit 1
}

[ $# -eq 1 ] || fail "usage: .ci/checks/check-systemd.sh DIST_OR_BUILD_DIR"
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap and systemd-nspawn)"
source_dir=$1
bash scripts/setup.sh systemd-container debootstrap

if [ -f "$source_dir/CMakeCache.txt" ]; then
  step "packages (scripts/package.sh)"
  bash scripts/package.sh
  source_dir=dist
fi
newest() { find "$source_dir" -maxdepth 1 -name "$1_*.deb" | sort -V | tail -n 1; }
agent_deb=$(newest tavrik-attest-agent)
dev_deb=$(newest tavrik-attest-dev)
[ -n "$agent_deb" ] && [ -n "$dev_deb" ] || fail "no tavrik-attest-agent and tavrik-attest-dev packages in $source_dir"
echo "packages: $agent_deb $dev_deb"

# --- the root file system, cached -------------------------------------------

suite=bookworm
mirror=$(apt-get indextargets --format '$(SITE) $(RELEASE)' 'Identifier: Packages' |
  awk -v suite="$suite" '$2 == suite { print $1; exit }')
[ -n "$mirror" ] || fail "no apt source for $suite on this machine"
# What the boot and the checks use, and every dependency of the packages,
# so that apt installs them without a download.
packages=(systemd systemd-sysv dbus adduser openssl procps)
for deb in "$agent_deb" "$dev_deb"; do
  for field in Pre-Depends Depends; do
    packages+=($(dpkg-deb -f "$deb" "$field" | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/:any//' | xargs -n1))
  done
done
include=$(printf '%s\n' "${packages[@]}" | sort -u | paste -sd, -)
cache_dir=${TAVRIK_ROOTFS_CACHE:-/var/cache/tavrik-attest-agent/rootfs}
key=$(printf '%s %s %s minbase\n' "$suite" "$mirror" "$include" | sha256sum | cut -c1-16)
tarball=$cache_dir/debian-$suite-$key.tar
mkdir -p "$cache_dir"
(
  flock 9
  if [ ! -f "$tarball" ]; then
    step "debootstrap $suite from $mirror (not cached: $tarball)"
    build=$(mktemp -d /var/tmp/tavrik-rootfs.XXXXXX)
    trap 'rm -rf "$build"' EXIT
    debootstrap --variant=minbase --include="$include" "$suite" "$build/root" "$mirror" >"$build/log" 2>&1 ||
      { tail -n 20 "$build/log"; fail "debootstrap failed"; }
    rm -rf "$build/root/var/cache/apt/archives/"*.deb "$build/root/var/lib/apt/lists/"*
    tar --numeric-owner --xattrs -C "$build/root" -cf "$tarball.part" .
    mv "$tarball.part" "$tarball"
  fi
) 9>"$cache_dir/.lock"

# --- one machine of this run ------------------------------------------------

work=$(mktemp -d /var/tmp/tavrik-check-systemd.XXXXXX)
machine=tavrik-check-$(basename "$work" | cut -d. -f2 | tr 'A-Z' 'a-z')
root=$work/root
nspawn_pid=
stop_machine() {
  [ -n "$nspawn_pid" ] || return 0
  if kill -0 "$nspawn_pid" 2>/dev/null; then
    in_machine systemctl --no-block poweroff >/dev/null 2>&1 || true
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill "$nspawn_pid" 2>/dev/null || true
  fi
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=
}
cleanup() {
  local status=$?
  if [ $status -ne 0 ] && [ -n "$nspawn_pid" ]; then
    echo "--- the machine's journal (last 60 lines)"
    in_machine journalctl --no-pager -n 60 -o short-monotonic 2>/dev/null || true
  fi
  stop_machine
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

step "machine $machine in $work"
mkdir "$root"
tar --numeric-owner --xattrs -C "$root" -xf "$tarball"
echo "$machine" >"$root/etc/hostname"
install -d "$root/opt/tavrik-check"
cp "$agent_deb" "$dev_deb" "$root/opt/tavrik-check/"

# The machine's PID 1, once it runs.
leader() {
  local child
  for child in $(cat "/proc/$nspawn_pid/task/$nspawn_pid/children" 2>/dev/null); do
    echo "$child"
    return 0
  done
  return 1
}
# Runs a command inside the machine (its namespaces and root).
in_machine() {
  local pid
  pid=$(leader) || return 1
  nsenter --target "$pid" --mount --uts --ipc --net --pid --cgroup --root \
    env -i -C / PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SYSTEMD_PAGER= "$@"
}
boot() {
  systemd-nspawn -b --register=no --keep-unit -q -D "$root" -M "$machine" --console=passive \
    >>"$work/console" 2>&1 &
  nspawn_pid=$!
  wait_until 60 "the machine's systemd" manager_up ||
    { cat "$work/console"; fail "the machine did not boot"; }
}
# wait_until SECONDS WHAT COMMAND...: polls COMMAND until it succeeds.
wait_until() {
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || { echo "check-systemd: timed out waiting for: $what" >&2; return 1; }
    sleep 0.5
  done
}
# systemctl is-system-running exits non-zero while starting; any of these
# answers means the manager is up.
manager_up() {
  local state
  state=$(in_machine systemctl is-system-running) || true
  [[ $state =~ ^(initializing|starting|running|degraded)$ ]]
}
unit_property() { in_machine systemctl show -P "$2" "$1"; }
journal_has() { in_machine journalctl -b -u "$1" -o cat --no-pager | grep -qF -- "$2"; }
expect() {
  local what=$1 want=$2 got=$3
  [ "$got" = "$want" ] || fail "$what: $got, wanted $want"
  echo "  $what: $got"
}

step "boot"
boot
in_machine systemctl is-system-running --wait >/dev/null || true
echo "  $(in_machine systemctl --version | head -n 1)"

step "install both packages with apt"
in_machine env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
  /opt/tavrik-check/"$(basename "$agent_deb")" /opt/tavrik-check/"$(basename "$dev_deb")" >"$work/apt" 2>&1 ||
  { cat "$work/apt"; fail "apt-get install"; }
expect "group tavrik-token" "system" "$(in_machine getent group tavrik-token | awk -F: '$3 < 1000 { print "system" }')"

step "the README's trial settings, with short token lifetimes"
in_machine sh -euc '
  install -d -m 0700 /etc/tavrik-attest && cd /etc/tavrik-attest
  openssl genpkey -algorithm ed25519 -out sample-dev-key.pem
  openssl pkey -in sample-dev-key.pem -pubout -out sample-dev-public.pem
  openssl genpkey -algorithm ed25519 -out response-signing-key.pem
  openssl pkey -in response-signing-key.pem -pubout -out response-public.pem
  cat >/etc/default/tavrik-attest-agent <<EOF
TAVRIK_ATTEST_URL=http://127.0.0.1:8080
TAVRIK_RELEASE_ID=trial
TAVRIK_RELEASE_NONCE=trial-nonce
TAVRIK_ATTEST_RESPONSE_PUBKEY_FILE=/etc/tavrik-attest/response-public.pem
TAVRIK_SAMPLE_MEASUREMENT=c0ffee
TAVRIK_AGENT_ARGS=--tee=sample --sample-dev-key=/etc/tavrik-attest/sample-dev-key.pem --max-wait=5s
EOF
  # A workload of another user: logs every new token it reads.
  cat >/etc/systemd/system/tavrik-check-workload.service <<EOF
[Unit]
Requires=tavrik-attest-init.service
After=tavrik-attest-init.service
[Service]
User=nobody
SupplementaryGroups=tavrik-token
ExecStart=/bin/sh -c '"'"'last=; while :; do sum=\$(sha256sum </run/tavrik/token) || exit 1; [ "\$sum" = "\$last" ] || echo "read token \$sum"; last=\$sum; sleep 0.5; done'"'"'
[Install]
WantedBy=multi-user.target tavrik-attest-init.service
EOF
  systemctl daemon-reload
'
dev_service() {
  in_machine systemd-run --unit=tavrik-attest-dev --collect /usr/bin/tavrik-attest-dev --listen 127.0.0.1:8080 \
    --sample-public-key /etc/tavrik-attest/sample-dev-public.pem --measurement c0ffee \
    --response-signing-key /etc/tavrik-attest/response-signing-key.pem \
    --release-id trial --nonce trial-nonce --token-lifetime 6s --renewal-period 20s >/dev/null
  wait_until 10 "the development service" journal_has tavrik-attest-dev '"msg":"serving"'
}
dev_service

step "systemctl enable --now, and the workload"
in_machine systemctl enable --now tavrik-attest-init.service tavrik-attest-sidecar.service 2>/dev/null
in_machine systemctl enable --now tavrik-check-workload.service 2>/dev/null
expect "token" "440 root:tavrik-token" "$(in_machine stat -c '%a %U:%G' /run/tavrik/token)"
expect "token directory" "750 root:tavrik-token" "$(in_machine stat -c '%a %U:%G' /run/tavrik)"
expect "state directory" "700 root" "$(in_machine stat -c '%a %U' /run/tavrik-attest)"
reads() { in_machine journalctl -b -u tavrik-check-workload -o cat --no-pager | grep -c '^read token' || true; }
reads_at_least() { [ "$(reads)" -ge "$1" ]; }
wait_until 30 "the workload reading a renewed token" reads_at_least 2 || fail "the workload read $(reads) tokens"
echo "  the workload (nobody, SupplementaryGroups=tavrik-token) read $(reads) tokens"
journal_has tavrik-attest-sidecar '"msg":"session token renewed"' || fail "no renewal in the sidecar's journal"

step "status in systemd (Type=notify)"
expect "init" "active" "$(unit_property tavrik-attest-init.service ActiveState)"
init_status=$(unit_property tavrik-attest-init.service StatusText)
[[ $init_status == "token released, expires "*Z ]] || fail "init's status (READY=1 with the token written): $init_status"
echo "  init's status: $init_status"
sidecar_status() { in_machine systemctl status --no-pager tavrik-attest-sidecar.service | grep -E 'Status: "token expires [0-9:]{8}Z, next renewal [0-9:]{8}Z"'; }
wait_until 10 "the sidecar's next renewal in systemctl status" sidecar_status || fail "systemctl status shows no next renewal"
echo "  systemctl status of the sidecar: $(sidecar_status | sed 's/^ *//')"

step "stop"
in_machine systemctl stop tavrik-attest-sidecar.service
expect "sidecar after stop" "inactive" "$(unit_property tavrik-attest-sidecar.service ActiveState)"
expect "its result" "success" "$(unit_property tavrik-attest-sidecar.service Result)"
journal_has tavrik-attest-sidecar '"msg":"shutting down renewal sidecar"' || fail "no shutdown record"

step "a command line that does not parse is not restarted"
in_machine sh -euc '
  mkdir -p /run/systemd/system/tavrik-attest-sidecar.service.d
  printf "%s\n" "[Service]" "ExecStart=" "ExecStart=/usr/bin/tavrik-attest-agent --mode=sidecar --no-such-flag" \
    >/run/systemd/system/tavrik-attest-sidecar.service.d/bad-flag.conf
  systemctl daemon-reload
'
in_machine systemctl start tavrik-attest-sidecar.service 2>/dev/null || true
sleep 12 # past RestartSec
expect "sidecar with a bad flag" "failed" "$(unit_property tavrik-attest-sidecar.service ActiveState)"
expect "its exit status" "2" "$(unit_property tavrik-attest-sidecar.service ExecMainStatus)"
expect "its restarts" "0" "$(unit_property tavrik-attest-sidecar.service NRestarts)"
in_machine sh -euc '
  rm -r /run/systemd/system/tavrik-attest-sidecar.service.d
  systemctl daemon-reload
  systemctl reset-failed tavrik-attest-sidecar.service
'

step "the end of the renewal period"
in_machine systemctl start tavrik-attest-sidecar.service
wait_until 40 "the end of the renewal period" journal_has tavrik-attest-sidecar '"msg":"renewal period ended; sidecar done"' ||
  fail "the renewal period did not end"
sleep 3 # a restart would come within RestartSec
expect "sidecar after the renewal period" "inactive" "$(unit_property tavrik-attest-sidecar.service ActiveState)"
expect "its result" "success" "$(unit_property tavrik-attest-sidecar.service Result)"
expect "its restarts" "0" "$(unit_property tavrik-attest-sidecar.service NRestarts)"

step "reboot with the service down: init retries"
in_machine systemctl --no-block reboot >/dev/null
wait "$nspawn_pid" || true
nspawn_pid=
boot
wait_until 60 "init's first failure" journal_has tavrik-attest-init '"msg":"attestation failed"' ||
  fail "init did not fail while the service was down"
expect "init while the service is down" "activating" "$(unit_property tavrik-attest-init.service ActiveState)"
step "the service comes back"
dev_service
init_active() { [ "$(unit_property tavrik-attest-init.service ActiveState)" = active ]; }
wait_until 60 "init active" init_active || fail "init did not succeed after the service came back"
echo "  init restarts: $(unit_property tavrik-attest-init.service NRestarts)"
wait_until 30 "the workload reading the new boot's token" reads_at_least 1 || fail "the workload read no token after boot"
expect "sidecar" "active" "$(unit_property tavrik-attest-sidecar.service ActiveState)"
in_machine systemctl is-system-running --wait >/dev/null || true

# The example units the package ships: a workload unit is reloaded after
# each renewal of the token.
check_path_unit() {
  step "the example path unit reloads a workload after each renewal"
  in_machine sh -euc '
    cp /usr/share/doc/tavrik-attest-agent/examples/tavrik-token-changed@.path \
      /usr/share/doc/tavrik-attest-agent/examples/tavrik-token-changed@.service /etc/systemd/system/
    printf "%s\n" "[Service]" "User=nobody" "ExecStart=/bin/sleep infinity" "ExecReload=/bin/echo reloaded" \
      >/etc/systemd/system/tavrik-check-reloaded.service
    systemctl daemon-reload
    systemctl start tavrik-check-reloaded.service
    systemctl enable --now tavrik-token-changed@tavrik-check-reloaded.path 2>/dev/null
  '
  reloads() { in_machine journalctl -b -u tavrik-check-reloaded -o cat --no-pager | grep -c '^reloaded' || true; }
  renewals() {
    in_machine journalctl -b -u tavrik-attest-sidecar -o cat --no-pager | grep -c '"msg":"session token renewed"' || true
  }
  local before renewed
  before=$(renewals)
  reloaded() { [ "$(reloads)" -ge 1 ]; }
  wait_until 20 "a reload of the workload" reloaded || fail "the workload was reloaded $(reloads) times"
  renewed=$(($(renewals) - before))
  [ "$(reloads)" -le "$renewed" ] || fail "$(reloads) reloads for $renewed renewals"
  echo "  $(reloads) reloads of tavrik-check-reloaded.service for $renewed renewals"
  in_machine systemctl disable --now tavrik-token-changed@tavrik-check-reloaded.path 2>/dev/null
  in_machine systemctl stop tavrik-check-reloaded.service
}
check_path_unit

step "journalctl -p err"
errors=$(in_machine journalctl -b -p err -u tavrik-attest-init -o cat --no-pager)
grep -q '^{.*"level":"ERROR".*"msg":"attestation failed"' <<<"$errors" || fail "journalctl -p err shows no agent error: $errors"
! grep -q '"level":"\(INFO\|WARN\)"' <<<"$errors" || fail "journalctl -p err shows lines below error: $errors"
echo "  $(grep -c . <<<"$errors") error lines of tavrik-attest-init, each the bare JSON record"

step "purge"
in_machine systemctl stop tavrik-attest-dev.service
in_machine env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q tavrik-attest-agent tavrik-attest-dev >"$work/apt" 2>&1 ||
  { cat "$work/apt"; fail "apt-get purge"; }
for path in /run/tavrik /run/tavrik-attest /etc/default/tavrik-attest-agent /lib/systemd/system/tavrik-attest-init.service \
  /usr/bin/tavrik-attest-agent /usr/bin/tavrik-attest-dev; do
  ! in_machine test -e "$path" || fail "purge left $path"
done
expect "init unit after purge" "not-found" "$(unit_property tavrik-attest-init.service LoadState)"
for unit in tavrik-attest-init tavrik-attest-sidecar; do
  in_machine systemctl is-failed --quiet "$unit" && fail "$unit failed"
done

stop_machine
step "units OK under systemd"
