// SPDX-License-Identifier: Apache-2.0
// Validates every bill of materials (*.cdx.json) in a directory against the
// CycloneDX 1.5 JSON schema, offline (the schema files ship with
// @cyclonedx/cyclonedx-library), and checks that each names the exact source
// versions given as NAME=VERSION arguments (curl and OpenSSL). Exits 1
// naming each file that fails.
//   node validate.mjs DIR [NAME=VERSION...]
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { Spec, Validation } from "@cyclonedx/cyclonedx-library";

const [dir, ...expected] = process.argv.slice(2);
const validator = new Validation.JsonStrictValidator(Spec.Version.v1dot5);
const files = readdirSync(dir).filter((name) => name.endsWith(".cdx.json")).sort();
let failures = 0;
for (const file of files) {
  const text = readFileSync(join(dir, file), "utf8");
  const problems = [];
  try {
    const errors = await validator.validate(text);
    if (errors !== null) problems.push(`schema: ${JSON.stringify(errors)}`);
    const bom = JSON.parse(text);
    const versions = new Map();
    for (const component of bom.components ?? []) {
      versions.set(component.name, [...(versions.get(component.name) ?? []), component.version]);
    }
    for (const pair of expected) {
      const [name, version] = pair.split("=");
      if (!(versions.get(name) ?? []).includes(version)) {
        problems.push(`no component ${name} ${version} (has ${versions.get(name) ?? "none"})`);
      }
    }
  } catch (error) {
    problems.push(error.message);
  }
  if (problems.length > 0) {
    console.error(`${file}: ${problems.join("; ")}`);
    failures++;
  }
}
if (files.length === 0) {
  console.error(`no bills of materials (*.cdx.json) in ${dir}`);
  process.exit(1);
}
console.log(`${files.length - failures} bills of materials valid, ${failures} invalid`);
process.exit(failures === 0 ? 0 : 1);
