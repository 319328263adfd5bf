#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the two container images from local files only (nothing is pulled,
# no base image) and exports them as OCI archives under dist/:
#   tavrik-attest-agent:VERSION  the agent, the shared objects it needs (read
#                                from the executable: its loader and ldd's
#                                list) and the CA certificate bundle
#   tavrik-attest-dev:VERSION    the development service, DEVELOPMENT ONLY
# Reproducible: file times and the image's creation time are the last
# commit's time (or SOURCE_DATE_EPOCH), content is added in sorted order.
# Each image carries its bill of materials (CycloneDX 1.5,
# build-aux/components.py) at /usr/share/doc/<image>/sbom.cdx.json: its
# executable, the components linked into it and the Debian packages its
# other files come from; dist/<archive>.cdx.json next to the archive is the
# same file.
# Podman's storage lives in a temporary directory that is removed at the end.
#
#   bash scripts/image.sh              set up, build (release) and package
#   TAVRIK_IMAGE_BIN=DIR bash ...      package the executables of the build tree DIR
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh podman runc
bin=${TAVRIK_IMAGE_BIN:-}
if [ -z "$bin" ]; then
  bash scripts/build.sh build/image -DTAVRIK_TESTS=OFF >/dev/null
  bin=build/image
fi

version=$("$bin/tavrik-attest-agent" version)
revision=$(git rev-parse HEAD 2>/dev/null || echo unknown)
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
export SOURCE_DATE_EPOCH=$epoch
source_url=${TAVRIK_SOURCE_URL:-https://example.invalid/tavrik-attest-agent}

work=$(mktemp -d)
podman=(podman --root "$work/storage" --runroot "$work/run" --storage-driver vfs)
# Podman keeps a blob cache under /var/lib/containers whatever --root says.
# At the end, the paths of it that this script created are removed (the
# directories only when empty): a container store that appeared there in the
# meantime stays.
created=()
for path in /var/lib/containers /var/lib/containers/cache /var/lib/containers/cache/blob-info-cache-v1.boltdb; do
  [ -e "$path" ] || [ -L "$path" ] || created=("$path" "${created[@]}")  # the deepest first
done
cleanup() {
  "${podman[@]}" rmi --all --force >/dev/null 2>&1 || true
  rm -rf "$work"
  local path
  for path in "${created[@]}"; do
    if [ -d "$path" ] && [ ! -L "$path" ]; then rmdir "$path" 2>/dev/null || true; else rm -f "$path"; fi
  done
}
trap cleanup EXIT

# Copies `file` (following links) to the same path under `root`, and records
# it for the bill of materials (with `package`, the Debian package it comes
# from, for a file no package owns).
place() {
  local root=$1 file=$2 package=${3:-}
  mkdir -p "$root$(dirname "$file")"
  cp -L "$file" "$root$file"
  echo "--shipped=$file=$root$file${package:+=$package}" >>"$root.shipped"
}

# Stages an executable at /usr/bin with its loader and shared objects.
stage() {
  local root=$1 exe=$2 name interp lib
  name=$(basename "$exe")
  mkdir -p "$root/usr/bin"
  strip --strip-all -o "$root/usr/bin/$name" "$exe"
  interp=$(readelf -l "$exe" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]/\1/p')
  if [ -n "$interp" ]; then place "$root" "$interp"; fi
  for lib in $(ldd "$exe" | sed -n 's/.*=> \(\/[^ ]*\) (0x.*/\1/p' | sort -u); do
    place "$root" "$lib"
  done
}

# Builds image `name` from the staged `root` and exports it to dist/.
package() {
  local name=$1 root=$2 description=$3
  shift 3
  local component=agent
  [ "$name" = tavrik-attest-agent ] || component=dev
  mkdir -p "$root/usr/share/doc/$name"
  local shipped
  mapfile -t shipped <"$root.shipped"
  python3 build-aux/components.py sbom "$bin" "$component" --kind image --name "$name" --version "$version" \
    --file "/usr/bin/$name=$root/usr/bin/$name" "${shipped[@]}" -o "$root/usr/share/doc/$name/sbom.cdx.json"
  find "$root" -exec touch -h -d "@$epoch" {} +
  find "$root" -type d -exec chmod 0755 {} +
  printf 'FROM scratch\nCOPY rootfs/ /\nENTRYPOINT ["/usr/bin/%s"]\n' "$name" > "$work/$name/Containerfile"
  "${podman[@]}" build --quiet --pull=never --timestamp "$epoch" \
    --label org.opencontainers.image.title="$name" \
    --label org.opencontainers.image.version="$version" \
    --label org.opencontainers.image.revision="$revision" \
    --label org.opencontainers.image.source="$source_url" \
    --label org.opencontainers.image.description="$description" \
    "$@" -t "localhost/$name:$version" -f "$work/$name/Containerfile" "$work/$name" >/dev/null
  mkdir -p dist
  rm -f "dist/$name-$version.oci.tar"
  "${podman[@]}" save --quiet --format oci-archive -o "dist/$name-$version.oci.tar" "localhost/$name:$version" >/dev/null
  cp "$root/usr/share/doc/$name/sbom.cdx.json" "dist/$name-$version.oci.tar.cdx.json"
  local digest size compressed
  digest=$("${podman[@]}" image inspect --format '{{.Digest}}' "localhost/$name:$version")
  size=$(stat -c %s "dist/$name-$version.oci.tar")
  compressed=$(gzip -9 -n -c "dist/$name-$version.oci.tar" | wc -c)
  echo "$name:$version digest $digest, archive $size bytes ($compressed gzip-compressed): dist/$name-$version.oci.tar"
}

mkdir -p "$work/tavrik-attest-agent/rootfs" "$work/tavrik-attest-dev/rootfs"
stage "$work/tavrik-attest-agent/rootfs" "$bin/tavrik-attest-agent"
place "$work/tavrik-attest-agent/rootfs" /etc/ssl/certs/ca-certificates.crt ca-certificates
package tavrik-attest-agent "$work/tavrik-attest-agent/rootfs" \
  "Proves a confidential VM with a hardware report and writes the released session token for the workload"

stage "$work/tavrik-attest-dev/rootfs" "$bin/tavrik-attest-dev"
package tavrik-attest-dev "$work/tavrik-attest-dev/rootfs" \
  "DEVELOPMENT ONLY: attest service and identity broker for sample evidence; no confidentiality guarantee" \
  --label io.tavrik.development-only=true
