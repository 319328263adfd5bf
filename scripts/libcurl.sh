#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the agent's own static libcurl from Debian's curl source package, once
# per source version and compiler flags, into a cache outside the work tree,
# and prints the install prefix (the value of TAVRIK_CURL_ROOT) on standard
# output. The flags are Debian's hardening flags, as for the agent itself
# (dpkg-buildflags with hardening=+all, and control-flow protection); the
# cache directory is named by the version and a digest of the flags, so a
# change of flags builds anew.
#
#   scripts/libcurl.sh            build if missing, print the prefix
#   scripts/libcurl.sh --prefix   print the prefix of the newest cached build with today's flags
#
# The cache is $TAVRIK_CACHE_DIR, else /var/cache/tavrik-attest-agent when
# writable, else ${XDG_CACHE_HOME:-~/.cache}/tavrik-attest-agent.
#
# The sources come through apt from the machine's own Debian mirrors: a
# deb-src entry is derived from each existing deb entry (same URIs, suites,
# components and keyring). apt checks every downloaded file against the
# hashes in the Sources index, whose Release file it has verified with the
# entry's keyring; any mismatch makes apt-get fail, and with it this script.
#
# Only what the agent uses is built: HTTP and HTTPS over OpenSSL, proxies,
# IPv6 and the threaded resolver. Needs root (or sudo) the first time, to add
# the deb-src entry; takes a few minutes on 2 cores, once. Without either it
# says what to run and exits with status 3 (scripts/build.sh then builds
# against the system's libcurl). The output of fetching, configuring and
# building is kept in the cache's build.log and shown only on failure.
set -euo pipefail

log() { echo "libcurl: $*" >&2; }

cache_root() {
  if [ -n "${TAVRIK_CACHE_DIR:-}" ]; then
    echo "$TAVRIK_CACHE_DIR"
  elif mkdir -p /var/cache/tavrik-attest-agent 2>/dev/null && [ -w /var/cache/tavrik-attest-agent ]; then
    echo /var/cache/tavrik-attest-agent
  else
    echo "${XDG_CACHE_HOME:-$HOME/.cache}/tavrik-attest-agent"
  fi
}

root=$(cache_root)

# The compiler flags of the library: Debian's hardening flags without the
# file prefix map (the library has no debug information; the source tree is
# a temporary directory), -g0, and what lets the linker drop unused code.
curl_cflags() {
  local flags
  flags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)"
  flags+=" $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS)"
  if [[ " $flags " != *" -fcf-protection "* ]] && ${CC:-cc} -fcf-protection -E -x c /dev/null >/dev/null 2>&1; then
    flags+=" -fcf-protection"
  fi
  flags+=" -g0 -fPIC -ffunction-sections -fdata-sections"
  sed -E 's/(^| )-ffile-prefix-map=[^ ]*//g' <<<"$flags"
}
command -v dpkg-buildflags >/dev/null || bash "$(dirname "$0")/setup.sh" dpkg-dev
cflags=$(curl_cflags)
flags_key=$(printf '%s' "$cflags" | sha256sum | cut -c1-12)

if [ "${1:-}" = "--prefix" ]; then
  found=$(ls -d "$root"/curl-*-"$flags_key"/ 2>/dev/null | sort -V | tail -n 1 || true)
  [ -n "$found" ] && [ -f "$found/lib/libcurl.a" ] || { log "no build in $root"; exit 1; }
  echo "${found%/}"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
  needs_root() {
    if ! command -v sudo >/dev/null || { [ ! -t 0 ] && ! sudo -n true 2>/dev/null; }; then
      log "the first build needs root to add a deb-src entry and the build tools: run 'sudo bash scripts/libcurl.sh' once"
      exit 3
    fi
  }
else
  needs_root() { :; }
fi

# One deb-src entry per deb entry of the machine's sources.
srcfile=/etc/apt/sources.list.d/tavrik-attest-agent-src.sources
derive_sources() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] && [ "$f" != "$srcfile" ] || continue
    # deb822 stanzas: keep only those whose Types include deb, and make them deb-src.
    awk '
      function flush() {
        if (stanza != "" && has_deb) { printf "%s%s\n", sep, stanza; sep = "\n" }
        stanza = ""; has_deb = 0
      }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      /^Types:/ {
        for (i = 2; i <= NF; i++) if ($i == "deb") has_deb = 1
        stanza = stanza "Types: deb-src\n"; next
      }
      /^Enabled:/ { next }
      { stanza = stanza $0 "\n" }
      END { flush() }
    ' "$f"
  done
  # One-line lists become deb822 stanzas too.
  local l
  for l in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$l" ] || continue
    awk '
      $1 == "deb" {
        opts = ""; i = 2
        if ($2 ~ /^\[/) {
          while (i <= NF) { opts = opts " " $i; if ($i ~ /\]$/) { i++; break } i++ }
        }
        uri = $i; suite = $(i + 1); comps = ""
        for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
        printf "\nTypes: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", uri, suite, comps
        if (match(opts, /signed-by=[^] ]+/)) printf "Signed-By: %s\n", substr(opts, RSTART + 10, RLENGTH - 10)
      }
    ' "$l"
  done
}

# (grep reads to the end: with -q it would stop early, and pipefail would
# count apt-cache's broken pipe as a missing entry.)
if ! apt-cache showsrc curl 2>/dev/null | grep '^Package: curl' >/dev/null; then
  needs_root
  entries=$(derive_sources)
  [ -n "$entries" ] || { log "no Debian deb entry in /etc/apt to derive a deb-src entry from"; exit 1; }
  log "adding $srcfile"
  printf '%s\n' "$entries" | $sudo tee "$srcfile" >/dev/null
  $sudo apt-get update -qq >&2
fi

version=$(apt-cache showsrc --only-source curl | sed -n 's/^Version: //p' | sort -V | tail -n 1)
[ -n "$version" ] || { log "apt knows no curl source package"; exit 1; }
prefix="$root/curl-$version-$flags_key"
if [ -f "$prefix/lib/libcurl.a" ]; then
  echo "$prefix"
  exit 0
fi

tools=(dpkg-dev gcc make pkg-config libssl-dev)
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || { needs_root; break; }
done
bash "$(dirname "$0")/setup.sh" "${tools[@]}"

mkdir -p "$root"
work=$(mktemp -d "$root/.build-XXXXXX")
chmod 755 "$work"  # apt fetches as its own user
trap 'rm -rf "$work"' EXIT
build_log=$root/build.log
: >"$build_log"
quietly() {  # runs a command with its output in build.log; shows the log when it fails
  "$@" >>"$build_log" 2>&1 || {
    local status=$?
    tail -n 60 "$build_log" >&2
    log "failed: $*; full output in $build_log"
    exit "$status"
  }
}
log "fetching curl $version"
# No --allow-unauthenticated: a file whose hash differs from the signed index
# fails the download, and set -e ends the script.
(cd "$work" && quietly apt-get source -qq --only-source "curl=$version")
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n 1)
[ -n "$src" ] || { log "apt-get source left no source tree"; exit 1; }

log "configuring"
cd "$src"
[ -x configure ] || quietly autoreconf -fi
CFLAGS="$cflags" quietly ./configure -q \
  --prefix="$prefix" --disable-shared --enable-static --disable-dependency-tracking \
  --with-openssl --without-gnutls --without-nss --without-wolfssl --without-mbedtls --without-bearssl --without-rustls \
  --enable-http --enable-proxy --enable-ipv6 --enable-threaded-resolver --enable-socketpair \
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
  --disable-gopher --disable-mqtt --disable-manual --disable-cookies --disable-alt-svc --disable-hsts \
  --disable-ntlm --disable-ntlm-wb \
  --disable-netrc --disable-doh --disable-mime --disable-websockets \
  --disable-libcurl-option --disable-unix-sockets --disable-tls-srp --disable-crypto-auth \
  --disable-sspi --disable-versioned-symbols \
  --without-zlib --without-brotli --without-zstd --without-libidn2 --without-libpsl \
  --without-libssh2 --without-libssh --without-wolfssh --without-librtmp --without-nghttp2 \
  --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3 --without-hyper \
  --without-gssapi --without-libgsasl --without-winidn \
  --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs

log "building lib/"
quietly make -s -C lib -j "$(nproc)"

stage="$work/install"
mkdir -p "$stage/lib" "$stage/include/curl"
cp lib/.libs/libcurl.a "$stage/lib/"
cp include/curl/*.h "$stage/include/curl/"
sh ./curl-config --features >"$stage/features"
sh ./curl-config --protocols >"$stage/protocols"
echo "$version" >"$stage/version"
echo "$cflags" >"$stage/cflags"
rm -rf "$prefix"
mv "$stage" "$prefix"
log "built $(tr '\n' ' ' <"$prefix/protocols")in $prefix"
echo "$prefix"
