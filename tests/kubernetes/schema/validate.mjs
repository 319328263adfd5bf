// SPDX-License-Identifier: Apache-2.0
// Validates every document of the Kubernetes manifests in a directory
// against the Kubernetes API schema, offline: kubernetes-models carries the
// schema of each kind. Exits 1 naming each document that fails.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { parseAllDocuments } from "yaml";
import { ServiceAccount, Pod, Service } from "kubernetes-models/v1";
import { Deployment } from "kubernetes-models/apps/v1";

const kinds = {
  "v1/Pod": Pod,
  "v1/Service": Service,
  "v1/ServiceAccount": ServiceAccount,
  "apps/v1/Deployment": Deployment,
};

const dir = process.argv[2];
let failures = 0;
let checked = 0;
for (const file of readdirSync(dir).filter((name) => /\.ya?ml$/.test(name)).sort()) {
  for (const document of parseAllDocuments(readFileSync(join(dir, file), "utf8"))) {
    const where = `${file}: ${document.get("kind")} ${document.getIn(["metadata", "name"])}`;
    if (document.errors.length > 0) {
      console.error(`${where}: ${document.errors.map((e) => e.message).join("; ")}`);
      failures++;
      continue;
    }
    const object = document.toJS({ maxAliasCount: 100 });
    const Kind = kinds[`${object.apiVersion}/${object.kind}`];
    try {
      if (!Kind) throw new Error(`no schema for ${object.apiVersion} ${object.kind}`);
      new Kind(object).validate();
      checked++;
    } catch (error) {
      console.error(`${where}: ${error.message}`);
      failures++;
    }
  }
}
if (checked === 0 && failures === 0) {
  console.error(`no manifests in ${dir}`);
  process.exit(1);
}
console.log(`${checked} documents valid, ${failures} invalid`);
process.exit(failures === 0 ? 0 : 1);
