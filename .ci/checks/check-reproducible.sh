#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the packages and the images of one commit (default HEAD) twice, in
# two clones at two different paths of different lengths, and checks that
# they are the same: byte-identical .deb files and bills of materials, and
# identical image digests. Where two files differ, diffoscope shows how, and
# the check fails.
#   .ci/checks/check-reproducible.sh [COMMIT]
# The clones are two temporary directories (mktemp -d, under TMPDIR),
# removed at the end. Both builds go through the machine's ccache, which
# (with base_dir=/) rewrites absolute paths relative to the build directory:
# at the same depth below /, as the clones are (and a work tree such as
# /work/NAME), a build finds the compilations of the other in the cache.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/setup.sh debhelper diffoscope-minimal podman runc
commit=$(git rev-parse "${1:-HEAD}^{commit}")

work=$(mktemp -d)
copies=("$(mktemp -d -t tavrik-one.XXXXXX)" "$(mktemp -d -t tavrik-reproducible-two.XXXXXX)")
trap 'rm -rf "$work" "${copies[@]}"' EXIT
fail() {
  echo "check-reproducible: $*" >&2
  exit 1
}

for copy in "${copies[@]}"; do
  git clone --quiet --shared --no-checkout "$PWD" "$copy"
  git -C "$copy" checkout --quiet --detach "$commit"
  echo "== $copy"
  start=$SECONDS
  (cd "$copy" && bash scripts/package.sh && TAVRIK_IMAGE_BIN=build/deb/src/debian/build bash scripts/image.sh) |
    tee "$work/$(basename "$copy").log"
  echo "built in $((SECONDS - start)) s"
done

one=${copies[0]}/dist
two=${copies[1]}/dist
status=0
mapfile -t files < <(cd "$one" && ls -- *.deb *.cdx.json)
[ "${#files[@]}" -ge 4 ] || fail "expected two packages and their bills of materials in $one, found: ${files[*]}"
for file in "${files[@]}"; do
  if cmp -s "$one/$file" "$two/$file"; then
    echo "identical: $file ($(sha256sum <"$one/$file" | cut -c1-16)...)"
  else
    echo "DIFFERENT: $file" >&2
    diffoscope --text - --exclude-directory-metadata=recursive "$one/$file" "$two/$file" >&2 || true
    status=1
  fi
done
digests() { sed -n 's/^\([^ ]*\) digest \([^,]*\),.*/\1 \2/p' "$work/$(basename "$1").log"; }
digests "${copies[0]}" >"$work/digests.one"
digests "${copies[1]}" >"$work/digests.two"
[ "$(wc -l <"$work/digests.one")" -eq 2 ] || fail "expected two image digests, found: $(cat "$work/digests.one")"
if diff -u "$work/digests.one" "$work/digests.two"; then
  sed 's/^/identical image: /' "$work/digests.one"
else
  for archive in "$one"/*.oci.tar; do
    cmp -s "$archive" "$two/$(basename "$archive")" ||
      diffoscope --text - "$archive" "$two/$(basename "$archive")" >&2 || true
  done
  status=1
fi
[ "$status" -eq 0 ] || fail "two builds of $commit differ"
echo "reproducible: $commit"
