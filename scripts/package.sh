#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages into dist/:
#   tavrik-attest-agent  the agent, its manual page, the systemd units and
#                        /etc/default/tavrik-attest-agent;
#   tavrik-attest-dev    the development service (development only).
#
#   scripts/package.sh [BUILD_DIR]
#
# With BUILD_DIR, an existing release build tree (such as build/ci), its
# executables are brought up to date and packaged; otherwise build/package is
# configured and built without the tests. The package version is the agent's
# own version stamp, which must have an entry in packaging/debian/changelog.
# Dependencies are computed by dpkg-shlibdeps; Built-Using and
# Static-Built-Using name the exact Debian source versions the build tree
# linked or compiled into each package's executables.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=${1:-}
if [ -z "$build" ]; then
  bash scripts/setup.sh
  build=build/package
  bash scripts/build.sh "$build" -DTAVRIK_TESTS=OFF
else
  [ -f "$build/CMakeCache.txt" ] || { echo "package.sh: $build is not a configured build tree" >&2; exit 1; }
  cmake --build "$build" --target tavrik-attest-agent tavrik-attest-dev >/dev/null
fi
build=$(cd "$build" && pwd)

stamp=$("$build/tavrik-attest-agent" version)
version=${stamp#v}
if ! [[ $version =~ ^[0-9][A-Za-z0-9.+~]*$ ]]; then
  echo "package.sh: version stamp '$stamp' does not make a Debian version" >&2
  exit 1
fi
changelog_version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
if [ "$changelog_version" != "$version" ]; then
  echo "package.sh: the agent is $version but packaging/debian/changelog starts at $changelog_version;" \
    "add an entry for $version" >&2
  exit 1
fi
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/debian/changelog -S Timestamp)
export SOURCE_DATE_EPOCH
arch=$(dpkg-architecture -qDEB_HOST_ARCH)

# The Debian source packages built into the executables of one component
# (agent, dev), as "source (= version)" items: libcurl's from the version
# scripts/libcurl.sh recorded with it, the others from the installed package
# that owns the library or header the build tree used.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
source_of() {
  local owner
  owner=$(dpkg-query -S "$1" 2>/dev/null | head -n 1 | sed 's/: .*//' || true)
  [ -n "$owner" ] || { echo "package.sh: no installed package owns $1, which the build used" >&2; exit 1; }
  dpkg-query -W -f='${source:Package} (= ${source:Version})\n' "$owner"
}
built_using() {
  local component=$1 cxx
  cxx=$(cache_value CMAKE_CXX_COMPILER)
  {
    source_of "$(cache_value nlohmann_json_DIR)"
    if [ "$(cache_value TAVRIK_LEAN)" = ON ]; then
      local curl_root
      curl_root=$(cache_value TAVRIK_CURL_ROOT)
      echo "curl (= $(cat "$curl_root/version"))"
      source_of "$(cache_value OPENSSL_SSL_LIBRARY)"
      source_of "$(cache_value OPENSSL_CRYPTO_LIBRARY)"
      source_of "$(cache_value fmt_DIR)"
      if [ "$component" = agent ]; then  # the agent carries its C++ runtime
        source_of "$("$cxx" -print-file-name=libstdc++.a)"
        source_of "$("$cxx" -print-libgcc-file-name)"
      fi
    fi
    if [ "$component" = dev ]; then
      source_of "$(cache_value HTTPLIB_INCLUDEDIR)/httplib.h"
    fi
  } | sort -u | paste -sd, | sed 's/,/, /g'
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 022
mkdir -p "$work/debian" dist
cp packaging/debian/control packaging/debian/changelog packaging/debian/copyright "$work/debian/"

# Stages one package under $work/debian/<package> the way debhelper would:
# installed files, stripped executables, compressed manual pages, copyright,
# changelog, maintainer scripts, conffiles and md5sums.
stage() {
  local package=$1 component=$2
  local dir=$work/debian/$package
  DESTDIR=$dir cmake --install "$build" --component "$component" --prefix /usr >/dev/null
  find "$dir" -type d -exec chmod 0755 {} +
  find "$dir" -type f -exec chmod 0644 {} +
  for executable in "$dir"/usr/bin/*; do
    chmod 0755 "$executable"
    strip --strip-unneeded --remove-section=.comment --remove-section=.note "$executable"
  done
  find "$dir/usr/share/man" -type f -exec gzip -9n {} +
  install -D -m 0644 packaging/debian/copyright "$dir/usr/share/doc/$package/copyright"
  gzip -9nc packaging/debian/changelog >"$dir/usr/share/doc/$package/changelog.gz"
  if [ -f "packaging/debian/$package.lintian-overrides" ]; then
    install -D -m 0644 "packaging/debian/$package.lintian-overrides" "$dir/usr/share/lintian/overrides/$package"
  fi

  mkdir -p "$dir/DEBIAN"
  for script in postinst prerm postrm; do
    if [ -f "packaging/debian/$package.$script" ]; then
      install -m 0755 "packaging/debian/$package.$script" "$dir/DEBIAN/$script"
    fi
  done
  if [ -d "$dir/etc" ]; then
    (cd "$dir" && find etc -type f -printf '/%p\n' | sort) >"$dir/DEBIAN/conffiles"
    chmod 0644 "$dir/DEBIAN/conffiles"
  fi
  (cd "$dir" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
    >"$dir/DEBIAN/md5sums"
  chmod 0644 "$dir/DEBIAN/md5sums"

  local using
  using=$(built_using "$component")
  echo "tavrik:Built-Using=$using" >>"$work/debian/$package.substvars"
  (cd "$work" &&
    dpkg-shlibdeps -T"debian/$package.substvars" "debian/$package"/usr/bin/* &&
    dpkg-gencontrol -p"$package" -v"$version" -T"debian/$package.substvars" -P"debian/$package")
  rm -f "dist/${package}_${version}_$arch.deb"
  dpkg-deb --root-owner-group -Zxz --build "$dir" "dist/${package}_${version}_$arch.deb" >/dev/null
  echo "dist/${package}_${version}_$arch.deb: $(dpkg-deb -f "dist/${package}_${version}_$arch.deb" Depends)"
}

stage tavrik-attest-agent agent
stage tavrik-attest-dev dev
cd "$root"
