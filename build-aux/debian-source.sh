# SPDX-License-Identifier: Apache-2.0
# Shared by the scripts that build one of the agent's own static libraries
# from Debian's source package (build-aux/openssl.sh, build-aux/libcurl.sh):
# sourced, not run. Before sourcing, set `name` (the source package, also the
# prefix of log lines).
#
# The sources come through apt from the machine's own Debian mirrors: a
# deb-src entry is derived from each existing deb entry (same URIs, suites,
# components and keyring). apt checks every downloaded file against the
# hashes in the Sources index, whose Release file it has verified with the
# entry's keyring; any mismatch makes apt-get fail, and with it the script.
# dpkg-source applies Debian's patches as it unpacks.
#
# The cache is $TAVRIK_CACHE_DIR, else /var/cache/tavrik-attest-agent when
# writable, else ${XDG_CACHE_HOME:-~/.cache}/tavrik-attest-agent. Each build
# lives in a directory named by the version and a digest of its flags (and of
# what it links), so a change of either builds anew.

log() { echo "$name: $*" >&2; }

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

# The compiler flags of a library: Debian's hardening flags (dpkg-buildflags
# with hardening=+all, and control-flow protection) without the file prefix
# map (the library has no debug information; the source tree is a temporary
# directory), -g0, and what lets the linker drop unused code. The libraries
# are C and carry no unwind tables (a sixth of their size): no C++ exception
# unwinds through their frames, since the agent's callbacks from libcurl and
# OpenSSL throw nothing (src/agent/http/http.cc), and nothing else walks them.
# Their assembly keeps its own tables.
hardened_cflags() {
  local flags
  flags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)"
  flags+=" $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS)"
  if [[ " $flags " != *" -fcf-protection "* ]] && ${CC:-cc} -fcf-protection -E -x c /dev/null >/dev/null 2>&1; then
    flags+=" -fcf-protection"
  fi
  flags+=" -g0 -fPIC -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables -fno-unwind-tables"
  sed -E 's/(^| )-ffile-prefix-map=[^ ]*//g' <<<"$flags"
}
command -v dpkg-buildflags >/dev/null || bash "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh" dpkg-dev

# The newest cached build of the package whose directory ends in KEY, or
# status 1.
cached_prefix() {  # KEY LIBRARY
  local found
  found=$(ls -d "$root/$name"-*-"$1"/ 2>/dev/null | sort -V | tail -n 1 || true)
  [ -n "$found" ] && [ -f "$found/lib/$2" ] || { log "no build in $root"; return 1; }
  echo "${found%/}"
}

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
  needs_root() {
    if ! command -v sudo >/dev/null || { [ ! -t 0 ] && ! sudo -n true 2>/dev/null; }; then
      log "the first build needs root to add a deb-src entry and the build tools: run 'sudo bash scripts/$name.sh' once"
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

# Makes apt know the package's sources (adding the deb-src entry once).
# (grep reads to the end: with -q it would stop early, and pipefail would
# count apt-cache's broken pipe as a missing entry.)
ensure_sources() {
  if ! apt-cache showsrc "$name" 2>/dev/null | grep "^Package: $name\$" >/dev/null; then
    needs_root
    local entries
    entries=$(derive_sources)
    [ -n "$entries" ] || { log "no Debian deb entry in /etc/apt to derive a deb-src entry from"; exit 1; }
    log "adding $srcfile"
    printf '%s\n' "$entries" | $sudo tee "$srcfile" >/dev/null
    $sudo apt-get update -qq >&2
  fi
}

# The source versions apt knows of the package, oldest first.
source_versions() {
  apt-cache showsrc --only-source "$name" | sed -n 's/^Version: //p' | sort -V
}

# Installs the build tools (root the first time).
ensure_tools() {  # PACKAGE...
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || { needs_root; break; }
  done
  bash "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh" "$@"
}

# Makes the fresh directory `work` in the cache (removed when the script
# exits) and starts the cache's $name-build.log, where the output of
# fetching, configuring and building goes (shown only on failure).
start_work() {
  mkdir -p "$root"
  work=$(mktemp -d "$root/.build-XXXXXX")
  chmod 755 "$work"  # apt fetches as its own user
  trap 'rm -rf "$work"' EXIT
  build_log=$root/$name-build.log
  : >"$build_log"
}

# Fetches and unpacks VERSION into `work` and sets `src`; status 1 when apt
# cannot fetch it (a mirror may index a version it no longer serves).
# No --allow-unauthenticated: a file whose hash differs from the signed
# index fails the download.
try_fetch_source() {  # VERSION
  log "fetching $name $1"
  rm -rf "${work:?}"/*
  (cd "$work" && apt-get source -qq --only-source "$name=$1") >>"$build_log" 2>&1 || return 1
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -n 1)
  [ -n "$src" ] || { log "apt-get source left no source tree"; exit 1; }
}

quietly() {  # runs a command with its output in the build log; shows the log when it fails
  "$@" >>"$build_log" 2>&1 || {
    local status=$?
    tail -n 60 "$build_log" >&2
    log "failed: $*; full output in $build_log"
    exit "$status"
  }
}

# Moves the finished STAGE directory to PREFIX.
publish() {  # STAGE PREFIX
  rm -rf "$2"
  mv "$1" "$2"
}
