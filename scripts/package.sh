#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages into dist/ with Debian's tools:
#   tavrik-attest-agent  the agent, its manual page, the systemd units and
#                        /etc/default/tavrik-attest-agent;
#   tavrik-attest-dev    the development service (development only);
# and next to each its bill of materials, dist/<package file>.cdx.json
# (CycloneDX 1.5, build-aux/components.py).
#
#   scripts/package.sh
#
# The source tree as git sees it (tracked files and new ones not ignored, as
# they are in the working tree) is copied to build/deb/src with
# packaging/debian as its debian/, and built there by `dpkg-buildpackage -b
# -us -uc` (packaging/debian/rules: debhelper, CMake, Debian's hardening
# flags, no tests); the .buildinfo and .changes stay in build/deb.
# SOURCE_DATE_EPOCH is the commit's time (git log -1 %ct; the changelog's
# date without git) unless set, so that two builds of one commit give the
# same bytes wherever they run. The agent's version stamp must have an entry
# in packaging/debian/changelog.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

fail() {
  echo "package.sh: $*" >&2
  exit 1
}
[ $# -eq 0 ] || fail "takes no arguments: the packages are built from the source tree by dpkg-buildpackage"

bash scripts/setup.sh debhelper
stamp=$(sed -n 's/^set(TAVRIK_VERSION_STAMP "\(.*\)")$/\1/p' cmake/BuildStamps.cmake)
version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
[ "$stamp" = "v$version" ] ||
  fail "the agent is $stamp but packaging/debian/changelog starts at $version; add an entry for ${stamp#v}"
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null ||
    dpkg-parsechangelog -l packaging/debian/changelog -S Timestamp)
fi
export SOURCE_DATE_EPOCH
arch=$(dpkg-architecture -qDEB_HOST_ARCH)

work=build/deb
src=$work/src
rm -rf "$work"
mkdir -p "$src" dist
umask 022
if git rev-parse --show-toplevel >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null -T - -cf - | tar -xf - -C "$src" --no-same-owner --touch
else
  tar --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -xf - -C "$src" --no-same-owner --touch
fi
rm -rf "$src/debian"
cp -r packaging/debian "$src/debian"

start=$SECONDS
(cd "$src" && dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1 || {
  tail -n 80 "$work/build.log" >&2
  fail "dpkg-buildpackage failed; its full output is in $work/build.log"
}
echo "dpkg-buildpackage: $((SECONDS - start)) s (log: $work/build.log)"

for package in tavrik-attest-agent tavrik-attest-dev; do
  deb=${package}_${version}_$arch.deb
  component=agent
  [ "$package" = tavrik-attest-agent ] || component=dev
  cp "$work/$deb" "dist/$deb"
  executable=/usr/bin/$package
  python3 build-aux/components.py sbom "$src/debian/build" "$component" --kind deb \
    --name "$package" --version "$version" --artefact "dist/$deb" \
    --file "$executable=$src/debian/$package$executable" -o "dist/$deb.cdx.json"
  echo "dist/$deb: $(dpkg-deb -f "dist/$deb" Depends); bill of materials dist/$deb.cdx.json"
done
cd "$root"
