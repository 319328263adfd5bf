// SPDX-License-Identifier: Apache-2.0
// Verifies an SEV-SNP report with @tinfoilsh/verifier, offline, as its own
// verifySevReport does: parse the report, build the ARK -> ASK -> VCEK
// chain, verify the chain and the report's signature, validate the report
// against the library's default policy. The library carries the vendor's
// ARK and ASK; here the chain it builds holds the given root and the ASK
// from the report's certificate table instead, and nothing else changes.
//   node snp.mjs REPORT CERT_TABLE ROOT_PEM
// Prints "accepted" (exit 0) or "refused: <the library's error and its
// causes>" (exit 1).
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const [reportPath, tablePath, rootPath] = process.argv.slice(2);
const require = createRequire(join(process.cwd(), 'package.json'));
const dist = dirname(require.resolve('@tinfoilsh/verifier'));
const load = (path) => import(pathToFileURL(join(dist, path)).href);
const { Report } = await load('sev/report.js');
const { CertificateChain } = await load('sev/cert-chain.js');
const { verifyAttestation } = await load('sev/verify.js');
const { validateReport, defaultValidationOptions } = await load('sev/validation.js');
const { X509Certificate } = await import(
  pathToFileURL(require.resolve('@freedomofpress/sigstore-browser')).href);

// The certificates of a certificate table, by GUID.
function certificateTable(bytes) {
  const guids = {
    '63da758d-e664-4564-adc5-f4b93be8accd': 'vcek',
    '4ab7b379-bbac-4fe4-a02f-05aef327c782': 'ask',
    'c0b406a4-a803-4952-9743-3fb6014cd0ae': 'ark',
  };
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const certs = {};
  for (let at = 0; at + 24 <= bytes.length; at += 24) {
    const hex = Buffer.from(bytes.subarray(at, at + 16)).toString('hex');
    const guid = [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20), hex.slice(20)].join('-');
    const offset = view.getUint32(at + 16, true), length = view.getUint32(at + 20, true);
    if (offset === 0 && length === 0) break;
    if (guids[guid]) certs[guids[guid]] = bytes.subarray(offset, offset + length);
  }
  return certs;
}

function describe(error) {
  const parts = [];
  for (let e = error; e; e = e.cause) parts.push(e.message);
  return parts.join(': ');
}

try {
  const report = new Report(new Uint8Array(readFileSync(reportPath)));
  const table = certificateTable(new Uint8Array(readFileSync(tablePath)));
  const chain = await CertificateChain.fromReport(report, table.vcek);
  chain.ark = X509Certificate.parse(readFileSync(rootPath, 'utf8'));
  chain.ask = X509Certificate.parse(table.ask);
  if (!(await verifyAttestation(chain, report))) throw new Error('verifyAttestation returned false');
  validateReport(report, chain, defaultValidationOptions);
  console.log('accepted');
} catch (error) {
  console.log(`refused: ${describe(error)}`);
  process.exit(1);
}
