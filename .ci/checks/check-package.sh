#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages (scripts/package.sh: dpkg-buildpackage) and
# checks them:
# lintian without errors or warnings and without any hardening tag, no
# relation from the agent's package to the development service's, the exact
# curl and OpenSSL sources in the agent's Built-Using fields, an installation
# into a throwaway root with the installed agent's version and manual pages,
# hardening-check of the installed executables, systemd-analyze verify on
# the installed units, and removal.
#   .ci/checks/check-package.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -eq 0 ] || { echo "check-package: takes no arguments (the packages are built by scripts/package.sh)" >&2; exit 1; }

bash scripts/setup.sh lintian man-db systemd devscripts
bash scripts/package.sh
build=build/deb/src/debian/build  # the build tree dpkg-buildpackage used
version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
stamp=v$version
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
agent_deb=dist/tavrik-attest-agent_${version}_$arch.deb
dev_deb=dist/tavrik-attest-dev_${version}_$arch.deb

fail() {
  echo "check-package: $*" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== lintian"
lintian_status=0
lintian --allow-root --fail-on error,warning --display-info --display-experimental \
  "$agent_deb" "$dev_deb" >"$work/lintian" 2>&1 || lintian_status=$?
cat "$work/lintian"
[ "$lintian_status" -eq 0 ] || fail "lintian"
# No hardening tag at any level, nor overridden.
if grep -q 'hardening-' "$work/lintian" packaging/debian/*.lintian-overrides; then
  fail "lintian reports or overrides a hardening tag"
fi

echo "== the agent's package never pulls in the development service"
for field in Pre-Depends Depends Recommends Suggests Enhances; do
  if dpkg-deb -f "$agent_deb" "$field" | grep -q tavrik-attest-dev; then
    fail "$agent_deb names tavrik-attest-dev in $field"
  fi
done

echo "== Built-Using and Static-Built-Using name the sources linked into the agent"
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
curl_source="curl (= $(cat "$(cache_value TAVRIK_CURL_ROOT)/version" 2>/dev/null))"
if [ -n "$(cache_value TAVRIK_OPENSSL_ROOT)" ]; then
  openssl_source="openssl (= $(cat "$(cache_value TAVRIK_OPENSSL_ROOT)/version"))"
else
  openssl_source=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' libssl-dev)
fi
for field in Built-Using Static-Built-Using; do
  value=$(dpkg-deb -f "$agent_deb" "$field")
  echo "$field: $value"
  if [ "$(cache_value TAVRIK_LEAN)" = ON ]; then
    for source in "$curl_source" "$openssl_source"; do
      [[ ", $value, " == *", $source, "* ]] || fail "$agent_deb: $field lacks $source"
    done
  fi
done

root=$work/root
echo "== install into a throwaway root ($root)"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The root holds no C library: dependencies are not checked there, and the
# maintainer scripts run outside it with DPKG_ROOT set. Manual pages and
# documentation are installed even where the machine's dpkg excludes them.
dpkg_root=(dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null
  --path-include='/usr/share/man/*' --path-include='/usr/share/doc/*')
"${dpkg_root[@]}" -i "$agent_deb" "$dev_deb" >/dev/null 2>&1 || "${dpkg_root[@]}" -i "$agent_deb" "$dev_deb"
for package in tavrik-attest-agent tavrik-attest-dev; do
  status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$package")
  [ "$status" = "install ok installed" ] || fail "$package: $status"
done
dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}' tavrik-attest-agent |
  grep -q '^ /etc/default/tavrik-attest-agent ' || fail "/etc/default/tavrik-attest-agent is not a conffile"

installed=$("$root/usr/bin/tavrik-attest-agent" version)
echo "installed tavrik-attest-agent version: $installed"
[ "$installed" = "$stamp" ] || fail "installed agent reports $installed, built $stamp"
dev_help=$("$root/usr/bin/tavrik-attest-dev" --help 2>&1)
grep -q "DEVELOPMENT ONLY" <<<"$dev_help" || fail "installed tavrik-attest-dev --help: $dev_help"

for page in man8/tavrik-attest-agent.8.gz man1/tavrik-attest-dev.1.gz; do
  rendered=$(MANPAGER=cat MANWIDTH=80 man --warnings -l "$root/usr/share/man/$page" 2>"$work/man-warnings")
  [ ! -s "$work/man-warnings" ] || { cat "$work/man-warnings"; fail "man -l $page warns"; }
  grep -q "^NAME" <<<"$rendered" || fail "man -l $page rendered no NAME section"
  echo "man -l $page: $(wc -l <<<"$rendered") lines"
done

echo "== hardening-check of the installed executables"
# Control-flow protection is compiled into the project's own code and
# libcurl, but the executable is marked for it (IBT, SHSTK) only when every
# object linked in is: Debian 12's C library start files and OpenSSL are
# not, so that line is not required.
hardening-check --nocfprotection "$root/usr/bin/tavrik-attest-agent" "$root/usr/bin/tavrik-attest-dev"

echo "== systemd-analyze verify"
# The installed root completed with the machine's own units (targets and the
# like), so that the dependencies of the agent's units resolve.
verify_root=$work/verify-root
cp -a "$root" "$verify_root"
cp -an /lib/systemd/system/. "$verify_root/lib/systemd/system/"
MANPATH=$root/usr/share/man systemd-analyze verify --root="$verify_root" \
  tavrik-attest-init.service tavrik-attest-sidecar.service >"$work/verify" 2>&1 || true
# Unknown keys are only warnings to systemd-analyze: any output fails.
[ ! -s "$work/verify" ] || { cat "$work/verify"; fail "systemd-analyze verify"; }
echo "units verified"

echo "== purge"
"${dpkg_root[@]}" -P tavrik-attest-dev tavrik-attest-agent >/dev/null
left=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o -type f -print)
[ -z "$left" ] || fail "purge left: $left"
echo "packages OK: $agent_deb $dev_deb"
