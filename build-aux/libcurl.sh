#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the agent's own static libcurl from Debian's curl source package, once
# per source version, compiler flags and OpenSSL build, into a cache outside
# the work tree, and prints the install prefix (the value of TAVRIK_CURL_ROOT)
# on standard output. The flags are Debian's hardening flags, as for the
# agent itself (dpkg-buildflags with hardening=+all, and control-flow
# protection); the cache directory is named by the version and a digest of
# the flags and of the agent's own OpenSSL (build-aux/openssl.sh, built first
# when missing), which this libcurl links against.
#
#   build-aux/libcurl.sh            build if missing, print the prefix
#   build-aux/libcurl.sh --prefix   print the prefix of the newest cached build with today's flags
#
# The cache, the verified download of the sources and the flags are shared
# with build-aux/openssl.sh (build-aux/debian-source.sh).
#
# Only what the agent uses is built: HTTP and HTTPS over OpenSSL, proxies,
# IPv6 and the threaded resolver. Needs root (or sudo) the first time, to add
# the deb-src entry; takes a few minutes on 2 cores, once. Without either it
# says what to run and exits with status 3 (scripts/build.sh then builds
# against the system's libcurl). The output of fetching, configuring and
# building is kept in the cache's curl-build.log and shown only on failure.
set -euo pipefail
name=curl
# shellcheck source=build-aux/debian-source.sh
. "$(dirname "$0")/debian-source.sh"

cflags=$(hardened_cflags)
if [ "${1:-}" = "--prefix" ]; then
  openssl_root=$(bash "$(dirname "$0")/openssl.sh" --prefix)
else
  status=0
  openssl_root=$(bash "$(dirname "$0")/openssl.sh") || status=$?
  [ "$status" -eq 0 ] || exit "$status"
fi
flags_key=$(printf '%s|%s' "$cflags" "$(basename "$openssl_root")" | sha256sum | cut -c1-12)

if [ "${1:-}" = "--prefix" ]; then
  cached_prefix "$flags_key" libcurl.a
  exit 0
fi

ensure_sources
version=$(source_versions | tail -n 1)
[ -n "$version" ] || { log "apt knows no curl source package"; exit 1; }
prefix="$root/curl-$version-$flags_key"
if [ -f "$prefix/lib/libcurl.a" ]; then
  echo "$prefix"
  exit 0
fi

ensure_tools dpkg-dev gcc make pkg-config
start_work
try_fetch_source "$version" || { tail -n 20 "$build_log" >&2; log "cannot fetch curl $version"; exit 1; }

log "configuring"
cd "$src"
[ -x configure ] || quietly autoreconf -fi
CFLAGS="$cflags" CPPFLAGS="-I$openssl_root/include" LDFLAGS="-L$openssl_root/lib" LIBS="-pthread -ldl" \
  PKG_CONFIG_PATH=/nonexistent PKG_CONFIG_LIBDIR=/nonexistent quietly ./configure -q \
  --prefix="$prefix" --disable-shared --enable-static --disable-dependency-tracking \
  --with-openssl="$openssl_root" --without-gnutls --without-nss --without-wolfssl --without-mbedtls --without-bearssl --without-rustls \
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
echo "$openssl_root" >"$stage/openssl"
publish "$stage" "$prefix"
log "built $(tr '\n' ' ' <"$prefix/protocols")in $prefix"
echo "$prefix"
