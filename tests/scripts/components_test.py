#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""build-aux/components.py on fixture build trees: which Debian sources it
names for each component and where their versions come from, the licences
it takes from the copyright files, and a reproducible bill of materials."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.dirname(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "build-aux"))
import components  # noqa: E402


def installed_source(package):
    out = subprocess.run(["dpkg-query", "-W", "-f=${source:Package}", package], capture_output=True, text=True)
    return out.stdout if out.returncode == 0 else None


FIXTURES = []


class Fixture:
    """A build tree whose CMakeCache names the system's headers and compiler
    and a libcurl (and optionally OpenSSL) cache directory of its own."""

    def __init__(self, lean=True, openssl_root=False, curl_version="7.88.1-10+deb12u99"):
        self.dir = tempfile.TemporaryDirectory()
        FIXTURES.append(self.dir)
        root = self.dir.name
        self.build = os.path.join(root, "build")
        curl = os.path.join(root, "curl")
        os.makedirs(os.path.join(curl, "lib"))
        os.makedirs(self.build)
        with open(os.path.join(curl, "lib", "libcurl.a"), "wb") as f:
            f.write(b"!<arch>\n")
        if curl_version is not None:
            with open(os.path.join(curl, "version"), "w") as f:
                f.write(curl_version + "\n")
        arch = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True, text=True).stdout.strip()
        cache = {
            "TAVRIK_LEAN:BOOL": "ON" if lean else "OFF",
            "TAVRIK_CURL_ROOT:PATH": curl,
            "nlohmann_json_DIR:PATH": "/usr/share/cmake/nlohmann_json",
            "fmt_DIR:PATH": f"/usr/lib/{arch}/cmake/fmt",
            "OPENSSL_SSL_LIBRARY:FILEPATH": f"/usr/lib/{arch}/libssl.a",
            "OPENSSL_CRYPTO_LIBRARY:FILEPATH": f"/usr/lib/{arch}/libcrypto.a",
            "CMAKE_CXX_COMPILER:FILEPATH": "/usr/bin/c++",
            "HTTPLIB_INCLUDEDIR:INTERNAL": "/usr/include",
        }
        if openssl_root:
            ossl = os.path.join(root, "openssl")
            os.makedirs(os.path.join(ossl, "lib"))
            for name in ("libssl.a", "libcrypto.a"):
                with open(os.path.join(ossl, "lib", name), "wb") as f:
                    f.write(b"!<arch>\n" + name.encode())
            with open(os.path.join(ossl, "version"), "w") as f:
                f.write("3.0.99-1~deb12u1\n")
            cache["TAVRIK_OPENSSL_ROOT:PATH"] = ossl
            cache["OPENSSL_SSL_LIBRARY:FILEPATH"] = os.path.join(ossl, "lib", "libssl.a")
            cache["OPENSSL_CRYPTO_LIBRARY:FILEPATH"] = os.path.join(ossl, "lib", "libcrypto.a")
        with open(os.path.join(self.build, "CMakeCache.txt"), "w") as f:
            f.write("# This is the CMakeCache file.\n")
            for key, value in cache.items():
                f.write(f"{key}={value}\n")


@unittest.skipUnless(all(installed_source(p) for p in ("nlohmann-json3-dev", "libfmt-dev", "libssl-dev",
                                                        "libcpp-httplib-dev")), "build dependencies not installed")
class ComponentsTest(unittest.TestCase):
    def tearDown(self):
        while FIXTURES:
            FIXTURES.pop().cleanup()

    def test_sources_per_component_and_build(self):
        openssl = installed_source("libssl-dev")
        cases = [
            # lean, OpenSSL cache, component, expected sources (and versions where fixed)
            (True, False, "agent", {"curl": "7.88.1-10+deb12u99", openssl: None, "fmtlib": None,
                                    "nlohmann-json3": None, "gcc-12": None}),
            (True, True, "agent", {"curl": "7.88.1-10+deb12u99", "openssl": "3.0.99-1~deb12u1", "fmtlib": None,
                                   "nlohmann-json3": None, "gcc-12": None}),
            (True, False, "dev", {"curl": "7.88.1-10+deb12u99", openssl: None, "fmtlib": None,
                                  "nlohmann-json3": None, "cpp-httplib": None}),
            (False, False, "agent", {"nlohmann-json3": None}),
            (False, False, "dev", {"nlohmann-json3": None, "cpp-httplib": None}),
        ]
        for lean, openssl_root, component, expected in cases:
            with self.subTest(lean=lean, openssl_root=openssl_root, component=component):
                fixture = Fixture(lean=lean, openssl_root=openssl_root)
                found = components.linked_components(fixture.build, component)
                names = {c.source: c.version for c in found}
                if "gcc-12" in expected and "gcc-12" not in names:  # another gcc on another release
                    expected = {k: v for k, v in expected.items() if k != "gcc-12"}
                    names = {k: v for k, v in names.items() if not k.startswith("gcc-")}
                self.assertEqual(set(names), set(expected))
                for source, version in expected.items():
                    if version:
                        self.assertEqual(names[source], version)
                using = components.built_using(fixture.build, component)
                self.assertEqual(using, ", ".join(sorted(f"{s} (= {v})" for s, v in
                                                        ((c.source, c.version) for c in found))))

    def test_errors_name_what_is_missing(self):
        cases = [
            (Fixture(curl_version=None), "agent", "version file"),
            (Fixture(curl_version=""), "agent", "empty version file"),
            (Fixture(), "other", "unknown component"),
        ]
        for fixture, component, message in cases:
            with self.subTest(message=message):
                with self.assertRaisesRegex(components.Failure, message):
                    components.linked_components(fixture.build, component)
        with self.assertRaisesRegex(components.Failure, "not a configured build tree"):
            components.linked_components("/nonexistent", "agent")

    def test_licences_from_copyright(self):
        with tempfile.TemporaryDirectory() as d:
            good = os.path.join(d, "copyright")
            with open(good, "w") as f:
                f.write("Format: x\n\nFiles: *\nLicense: Apache-2.0\n\n"
                        "Files: embedded/gcc/*\nLicense: GPL-3+ with GCC-exception-3.1\n\n"
                        "Files: embedded/curl/*\nCopyright: x\nLicense: curl\n\nLicense: curl\n text\n")
            licences = components.read_licences([good, os.path.join(d, "absent")])
            self.assertEqual(licences, {"gcc": "GPL-3.0-or-later WITH GCC-exception-3.1", "curl": "curl"})
            self.assertEqual(components.licence_of("gcc-12", licences), licences["gcc"])
            with self.assertRaisesRegex(components.Failure, "embedded/openssl"):
                components.licence_of("openssl", licences)
            bad = os.path.join(d, "bad")
            with open(bad, "w") as f:
                f.write("Files: embedded/x/*\nLicense: Some-Odd-Licence\n")
            with self.assertRaisesRegex(components.Failure, "no SPDX identifier"):
                components.read_licences([bad])

    def test_bill_of_materials_is_reproducible_and_complete(self):
        fixture = Fixture()
        root = fixture.dir.name
        executable = os.path.join(root, "agent")
        with open(executable, "wb") as f:
            f.write(b"\x7fELF agent")

        def bom(artefact_bytes, name):
            artefact = os.path.join(root, name + ".deb")
            with open(artefact, "wb") as f:
                f.write(artefact_bytes)
            out = os.path.join(root, name + ".cdx.json")
            env = dict(os.environ, SOURCE_DATE_EPOCH="1781690400")
            result = subprocess.run([sys.executable, os.path.join(SOURCE, "build-aux", "components.py"), "sbom",
                                     fixture.build, "agent", "--kind", "deb", "--name", "tavrik-attest-agent",
                                     "--version", "0.1.0", "--artefact", artefact,
                                     "--file", "/usr/bin/tavrik-attest-agent=" + executable, "-o", out],
                                    capture_output=True, text=True, env=env)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(out, "rb") as f:
                return f.read()

        first, again, other = bom(b"one", "a"), bom(b"one", "b"), bom(b"two", "c")
        self.assertEqual(first, again)
        document = json.loads(first)
        self.assertNotEqual(document["serialNumber"], json.loads(other)["serialNumber"])
        self.assertEqual(document["metadata"]["timestamp"], "2026-06-17T10:00:00Z")
        self.assertEqual(document["specVersion"], "1.5")
        by_name = {c["name"]: c for c in document["components"]}
        self.assertEqual(by_name["curl"]["version"], "7.88.1-10+deb12u99")
        self.assertEqual(by_name["curl"]["licenses"], [{"license": {"id": "curl"}}])
        self.assertIn("/usr/bin/tavrik-attest-agent", by_name)
        refs = {c["bom-ref"] for c in document["components"]} | {document["metadata"]["component"]["bom-ref"]}
        for dependency in document["dependencies"]:
            self.assertIn(dependency["ref"], refs)
            self.assertTrue(set(dependency["dependsOn"]) <= refs)


if __name__ == "__main__":
    unittest.main()
