#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The components built into the executables of a build tree, read from the
build's own inputs, for the packages' Built-Using fields and for the bill of
materials (CycloneDX 1.5 JSON) written next to every package and image.

    components.py built-using BUILD_DIR agent|dev
        "source (= version), ..." of the Debian sources linked or compiled
        into the component's executables.
    components.py sbom BUILD_DIR agent|dev --name NAME --version VERSION
                  --kind deb|image --file PATH=LOCAL... [--artefact FILE]
                  [--shipped PATH=LOCAL[=PACKAGE]...] -o OUT
        The bill of materials of one artefact: the artefact (with the SHA-256
        of FILE when given), its executables (--file: the path in the
        artefact and the shipped file), every component linked or compiled
        into them, and other files the artefact ships from Debian packages
        (--shipped; PACKAGE names the package for a file no package owns,
        such as a generated one).

Where the versions come from: libcurl's (and OpenSSL's, when the build
tree's cache records TAVRIK_OPENSSL_ROOT) from the "version" file its build
left in its cache directory; every other one from dpkg-query of the installed
package that owns the library or header the build tree used. The licences
come from the "embedded/<source>/*" paragraphs of packaging/debian/copyright
(and packaging/image/copyright for what only images ship): a component
without one is an error, so the copyright file cannot fall behind the build.
The output is reproducible: the timestamp is SOURCE_DATE_EPOCH, the serial
number is derived from the content.
"""
import argparse
import datetime
import functools
import hashlib
import json
import os
import re
import subprocess
import sys
import uuid
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COPYRIGHT_FILES = [os.path.join(ROOT, "packaging", "debian", "copyright"),
                   os.path.join(ROOT, "packaging", "image", "copyright")]
PROJECT_LICENCE = "Apache-2.0"

# DEP-5 short licence names used in the copyright files, as SPDX expressions.
SPDX_OF_DEP5 = {
    "Apache-2.0": "Apache-2.0",
    "curl": "curl",
    "Expat": "MIT",
    "Expat with embedded exception": "MIT",
    "GPL-3+ with GCC-exception-3.1": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "LGPL-2.1+": "LGPL-2.1-or-later",
    "MPL-2.0": "MPL-2.0",
    "MIT": "MIT",
    "Zlib": "Zlib",
    "BSD-2-clause": "BSD-2-Clause",
    "BSD-3-clause": "BSD-3-Clause",
    "GPL-2+": "GPL-2.0-or-later",
    "LGPL-2+": "LGPL-2.0-or-later",
}


class Failure(Exception):
    pass


@dataclass
class Component:
    source: str
    version: str
    files: list = field(default_factory=list)  # what the build linked or compiled in

    @property
    def key(self):
        return (self.source, self.version)


def read_cache(build):
    path = os.path.join(build, "CMakeCache.txt")
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise Failure(f"{build} is not a configured build tree ({e.strerror})")
    cache = {}
    for line in lines:
        m = re.match(r"^([A-Za-z_][A-Za-z0-9_.+-]*):[A-Z]+=(.*)$", line)
        if m:
            cache[m.group(1)] = m.group(2)
    return cache


def run(*args):
    return subprocess.run(args, check=False, capture_output=True, text=True)


@functools.lru_cache(maxsize=None)
def source_of_package(package):
    out = run("dpkg-query", "-W", "-f=${source:Package}\t${source:Version}", package)
    if out.returncode != 0 or "\t" not in out.stdout:
        raise Failure(f"dpkg-query knows no installed package {package}")
    return tuple(out.stdout.split("\t", 1))


@functools.lru_cache(maxsize=None)
def owner_of(path):
    # dpkg knows a file by the path its package installed it at: /lib or
    # /usr/lib (merged /usr), or where a link leads.
    candidates = [path, os.path.realpath(path)]
    for a, b in (("/lib/", "/usr/lib/"), ("/usr/lib/", "/lib/")):
        candidates += [c.replace(a, b, 1) for c in list(candidates) if c.startswith(a)]
    for candidate in dict.fromkeys(candidates):
        out = run("dpkg-query", "-S", candidate)
        lines = [line for line in out.stdout.splitlines() if ": " in line and not line.startswith("diversion ")]
        if out.returncode == 0 and lines:
            return lines[0].split(": ", 1)[0].split(", ")[0]
    return None


def source_of_file(path):
    owner = owner_of(path)
    if owner is None:
        raise Failure(f"no installed package owns {path}, which the build used")
    return source_of_package(owner)


def cached_version(root, what):
    try:
        with open(os.path.join(root, "version"), encoding="utf-8") as f:
            version = f.read().strip()
    except OSError as e:
        raise Failure(f"{what}'s cache {root} has no version file ({e.strerror})")
    if not version:
        raise Failure(f"{what}'s cache {root} has an empty version file")
    return version


def linked_components(build, component):
    """The Debian sources linked or compiled into one component (agent, dev)."""
    if component not in ("agent", "dev"):
        raise Failure(f"unknown component {component} (agent or dev)")
    cache = read_cache(build)

    def value(name):
        if not cache.get(name):
            raise Failure(f"{build}/CMakeCache.txt records no {name}")
        return cache[name]

    found = {}

    def add(source, version, used):
        item = found.setdefault((source, version), Component(source, version))
        if used not in item.files:
            item.files.append(used)

    def add_file(path):
        add(*source_of_file(path), path)

    add_file(value("nlohmann_json_DIR"))
    if cache.get("TAVRIK_LEAN") == "ON":
        curl_root = value("TAVRIK_CURL_ROOT")
        add("curl", cached_version(curl_root, "libcurl"), os.path.join(curl_root, "lib", "libcurl.a"))
        openssl_root = cache.get("TAVRIK_OPENSSL_ROOT")
        for library in ("OPENSSL_SSL_LIBRARY", "OPENSSL_CRYPTO_LIBRARY"):
            if openssl_root:
                add("openssl", cached_version(openssl_root, "OpenSSL"), value(library))
            else:
                add_file(value(library))
        add_file(value("fmt_DIR"))
        if component == "agent":  # the agent carries its C++ runtime
            cxx = value("CMAKE_CXX_COMPILER")
            for flag in ("-print-file-name=libstdc++.a", "-print-libgcc-file-name"):
                add_file(os.path.realpath(run(cxx, flag).stdout.strip()))
    if component == "dev":
        add_file(os.path.join(value("HTTPLIB_INCLUDEDIR"), "httplib.h"))
    return sorted(found.values(), key=lambda c: f"{c.source} (= {c.version})")


def built_using(build, component):
    return ", ".join(f"{c.source} (= {c.version})" for c in linked_components(build, component))


def read_licences(paths):
    """Source package name -> SPDX expression, from the DEP-5 paragraphs
    whose Files are "embedded/<source>/*"."""
    licences = {}
    for path in paths:
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            paragraphs = re.split(r"\n\s*\n", f.read())
        for paragraph in paragraphs:
            files = re.search(r"^Files:\s*embedded/([^/\s]+)/\*\s*$", paragraph, re.M)
            licence = re.search(r"^License:\s*(.+?)\s*$", paragraph, re.M)
            if files and licence:
                name = licence.group(1)
                if name not in SPDX_OF_DEP5:
                    raise Failure(f"{path}: no SPDX identifier known for the licence {name!r}")
                licences[files.group(1)] = SPDX_OF_DEP5[name]
    return licences


def licence_of(source, licences):
    # gcc-12's paragraph is "embedded/gcc/*": a versioned source name matches
    # its unversioned paragraph.
    for name in (source, re.sub(r"-[0-9.]+$", "", source)):
        if name in licences:
            return licences[name]
    raise Failure(f"no \"Files: embedded/{source}/*\" paragraph in {' or '.join(COPYRIGHT_FILES)} "
                  f"gives the licence of {source}, which the build linked")


def licence_of_package(package, source, licences):
    """The licence of a file an image ships from a Debian package: from the
    copyright files when they name its source, else the "Files: *" licence
    of the package's own machine-readable copyright file."""
    try:
        return licence_of(source, licences)
    except Failure:
        pass
    path = f"/usr/share/doc/{package.split(':')[0]}/copyright"
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        text = ""
    for paragraph in re.split(r"\n\s*\n", text) if text.startswith("Format:") else []:
        if re.search(r"^Files:\s*\*\s*$", paragraph, re.M):
            licence = re.search(r"^License:\s*(.+?)\s*$", paragraph, re.M)
            if licence:
                return SPDX_OF_DEP5.get(licence.group(1), "name:" + licence.group(1))
    return f"name:see {path}"


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def licence_field(expression):
    if expression.startswith("name:"):  # no SPDX identifier known
        return [{"license": {"name": expression[5:]}}]
    if " " in expression:
        return [{"expression": expression}]
    return [{"license": {"id": expression}}]


def purl_of_source(source, version):
    quoted = version.replace("%", "%25").replace("+", "%2B").replace(":", "%3A")
    return f"pkg:deb/debian/{source}@{quoted}?arch=source"


def source_component(source, version, licence, files, linkage):
    entry = {
        "type": "library",
        "bom-ref": purl_of_source(source, version),
        "name": source,
        "version": version,
        "licenses": licence_field(licence),
        "purl": purl_of_source(source, version),
        "properties": [{"name": "tavrik:linkage", "value": linkage}],
    }
    hashed = [path for path in files if os.path.isfile(path)]
    if hashed:
        entry["hashes"] = [{"alg": "SHA-256", "content": sha256(path)} for path in hashed]
        entry["properties"] += [{"name": "tavrik:file", "value": os.path.basename(path)} for path in hashed]
    return entry


def split_pair(text, option, parts=2):
    items = text.split("=", parts - 1)
    if len(items) < 2 or not items[0].startswith("/") or not items[1]:
        raise Failure(f"{option} {text}: expected /PATH=LOCAL_FILE")
    return items


def bill_of_materials(args):
    licences = read_licences(COPYRIGHT_FILES)
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    timestamp = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    kind_purl = {"deb": f"pkg:deb/debian/{args.name}@{args.version}",
                 "image": f"pkg:oci/{args.name}@{args.version}"}[args.kind]
    artefact = {
        "type": "application" if args.kind == "deb" else "container",
        "bom-ref": kind_purl,
        "name": args.name,
        "version": args.version,
        "licenses": licence_field(PROJECT_LICENCE),
        "purl": kind_purl,
    }
    if args.artefact:
        artefact["hashes"] = [{"alg": "SHA-256", "content": sha256(args.artefact)}]

    components, depends = [], []
    executables = []
    for text in args.file:
        path, local = split_pair(text, "--file")
        if not os.path.isfile(local):
            raise Failure(f"--file {text}: {local} is not a file")
        ref = "file:" + path
        executables.append(ref)
        components.append({"type": "file", "bom-ref": ref, "name": path,
                           "hashes": [{"alg": "SHA-256", "content": sha256(local)}],
                           "licenses": licence_field(PROJECT_LICENCE)})
    linked = linked_components(args.build, args.component)
    for item in linked:
        components.append(source_component(item.source, item.version, licence_of(item.source, licences),
                                           item.files, "static"))
    shipped = {}
    for text in args.shipped:
        parts = split_pair(text, "--shipped", 3)
        path, local = parts[0], parts[1]
        package = parts[2] if len(parts) > 2 else owner_of(path)
        if package is None:
            raise Failure(f"--shipped {text}: no installed package owns {path}; name one (PATH=FILE=PACKAGE)")
        source, version = source_of_package(package)
        shipped.setdefault((source, version, package), []).append((path, local))
    for (source, version, package), files in sorted(shipped.items()):
        entry = source_component(source, version, licence_of_package(package, source, licences), [], "shipped")
        entry["bom-ref"] = f"shipped:{package}"  # one source may come as several packages
        entry["properties"].append({"name": "tavrik:package", "value": package})
        entry["hashes"] = [{"alg": "SHA-256", "content": sha256(local)} for _, local in files]
        entry["properties"] += [{"name": "tavrik:file", "value": path} for path, _ in files]
        components.append(entry)
        depends.append(entry["bom-ref"])

    linked_refs = sorted({purl_of_source(c.source, c.version) for c in linked})
    dependencies = [{"ref": artefact["bom-ref"], "dependsOn": executables + depends}]
    dependencies += [{"ref": ref, "dependsOn": linked_refs} for ref in executables]
    dependencies += [{"ref": ref, "dependsOn": []} for ref in linked_refs + depends]
    bom = {
        "$schema": "http://cyclonedx.org/schema/bom-1.5.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": "",
        "version": 1,
        "metadata": {
            "timestamp": timestamp,
            "tools": {"components": [{"type": "application", "name": "tavrik components.py"}]},
            "component": artefact,
        },
        "components": components,
        "dependencies": dependencies,
    }
    # The serial number names this content: the same inputs give the same one.
    body = json.dumps(bom, sort_keys=True).encode()
    bom["serialNumber"] = "urn:uuid:" + str(uuid.uuid5(uuid.NAMESPACE_URL, "sha256:" + hashlib.sha256(body).hexdigest()))
    text = json.dumps(bom, indent=2) + "\n"
    with open(args.output + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(args.output + ".tmp", args.output)


def main(argv):
    parser = argparse.ArgumentParser(prog="components.py", description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    using = sub.add_parser("built-using")
    using.add_argument("build")
    using.add_argument("component")
    sbom = sub.add_parser("sbom")
    sbom.add_argument("build")
    sbom.add_argument("component")
    sbom.add_argument("--name", required=True)
    sbom.add_argument("--version", required=True)
    sbom.add_argument("--kind", required=True, choices=["deb", "image"])
    sbom.add_argument("--artefact")
    sbom.add_argument("--file", action="append", default=[], required=True)
    sbom.add_argument("--shipped", action="append", default=[])
    sbom.add_argument("-o", "--output", required=True)
    args = parser.parse_args(argv)
    try:
        if args.command == "built-using":
            print(built_using(args.build, args.component))
        else:
            bill_of_materials(args)
    except (Failure, OSError) as e:
        print(f"components.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
