#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the agent's own static OpenSSL (libcrypto.a, libssl.a and headers)
# from Debian's openssl source package, once per source version and compiler
# flags, into a cache outside the work tree, and prints the install prefix
# (the value of TAVRIK_OPENSSL_ROOT) on standard output. The prefix holds a
# `version` file with the Debian source version, the flags (`cflags`) and the
# Configure options (`options`). Fetching, verification, Debian's patches,
# the hardening flags and the cache are shared with build-aux/libcurl.sh
# (build-aux/debian-source.sh).
#
#   build-aux/openssl.sh            build if missing, print the prefix
#   build-aux/openssl.sh --prefix   print the prefix of the newest cached build with today's flags
#
# The version is that of the installed libssl-dev where apt can fetch its
# source, else the newest source apt can fetch (a build already cached for
# any of them is used as it is).
#
# The library is configured as Debian configures its own (the same
# OPENSSLDIR, /usr/lib/ssl, so the agent reads the system's openssl.cnf and
# loads the provider modules it names from Debian's module directory), but
# without what the agent, its libcurl and its tests never use: see `options`
# below and the README. Only the libraries are built (no programs, tests or
# documentation), with every core; a few minutes on 2 cores, once.
set -euo pipefail
name=openssl
# shellcheck source=build-aux/debian-source.sh
. "$(dirname "$0")/debian-source.sh"

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
arch=$(dpkg --print-architecture)
# Debian's own choices (debian/rules), then what the agent leaves out. Kept:
# RSA, EC (P-256, P-384, P-521), X25519 and Ed25519, AES, ChaCha20-Poly1305,
# SHA-1 and SHA-2/3, HMAC and HKDF, X.509 with its PEM and PKCS#8 encodings,
# TLS 1.2 and 1.3, OCSP-free certificate verification, engines and provider
# modules (so the system's configuration keeps working). Also left out: the
# VIA PadLock engine, AES in OCB and SIV modes, TLS 1.2's multi-block
# writes (and with them the multi-buffer SHA code), asynchronous jobs,
# datagram BIOs, the console passphrase prompt, the secure heap, and the
# source file names in error records (the agent's messages show only the
# library and the reason).
options=(
  no-shared no-tests no-idea no-mdc2 no-rc5 no-zlib no-ssl3 no-ssl3-method no-capieng no-rdrand
  enable-ec_nistp_64_gcc_128
  no-aria no-bf no-blake2 no-camellia no-cast no-cmp no-cms no-comp no-ct no-des no-dh no-dsa
  no-dtls no-ec2m no-gost no-md4 no-nextprotoneg no-ocsp no-rc2 no-rc4 no-rfc3779 no-rmd160
  no-scrypt no-seed no-siphash no-sm2 no-sm3 no-sm4 no-srp no-srtp no-ts no-whirlpool
  no-tls1 no-tls1-method no-tls1_1 no-tls1_1-method
  no-async no-dgram no-filenames no-multiblock no-ocb no-padlockeng no-secure-memory no-siv no-ui-console
)
cflags=$(hardened_cflags)
flags_key=$(printf '%s|%s' "$cflags" "${options[*]}" | sha256sum | cut -c1-12)

if [ "${1:-}" = "--prefix" ]; then
  cached_prefix "$flags_key" libcrypto.a
  exit 0
fi

ensure_sources
# The installed libssl-dev's version first, then the others newest first.
installed=$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null || true)
candidates=$( (source_versions | grep -Fx -- "$installed" || true; source_versions | sort -rV | grep -Fvx -- "$installed" || true) )
[ -n "$candidates" ] || { log "apt knows no openssl source package"; exit 1; }
for version in $candidates; do
  prefix="$root/openssl-$version-$flags_key"
  if [ -f "$prefix/lib/libcrypto.a" ]; then
    echo "$prefix"
    exit 0
  fi
done

ensure_tools dpkg-dev gcc make perl
start_work
fetched=""
for version in $candidates; do
  if try_fetch_source "$version"; then fetched=$version; break; fi
done
[ -n "$fetched" ] || { tail -n 20 "$build_log" >&2; log "apt can fetch no openssl source"; exit 1; }
version=$fetched
prefix="$root/openssl-$version-$flags_key"
[ -z "$installed" ] || [ "$version" = "$installed" ] || log "apt offers no source of the installed libssl-dev $installed; using $version"

log "configuring"
cd "$src"
# Installed as Debian installs its own, so that the compiled-in directories
# (OPENSSLDIR, ENGINESDIR, MODULESDIR) are the system's.
CFLAGS="$cflags" quietly ./Configure --prefix=/usr --openssldir=/usr/lib/ssl --libdir="lib/$multiarch" \
  "${options[@]}" "debian-$arch"
log "building libcrypto and libssl"
started=$SECONDS
quietly make -s -j "$(nproc)" build_libs
log "built in $((SECONDS - started)) s"

stage="$work/install"
mkdir -p "$stage/lib" "$stage/include"
cp libcrypto.a libssl.a "$stage/lib/"
cp -r include/openssl "$stage/include/"
echo "$version" >"$stage/version"
echo "$cflags" >"$stage/cflags"
echo "${options[*]}" >"$stage/options"
publish "$stage" "$prefix"
log "built in $prefix"
echo "$prefix"
