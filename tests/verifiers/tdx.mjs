// SPDX-License-Identifier: Apache-2.0
// Verifies a TDX quote with @phala/dcap-qvl, offline but for loopback: the
// library fetches the collateral (PCK CRL, root CA CRL, TCB info, QE
// identity) itself from the given origin in the provisioning service's
// layout, then verifies the quote with its QuoteVerifier made for the given
// root CA instead of the vendor's. Nothing else changes.
//   node tdx.mjs QUOTE ROOT_PEM COLLATERAL_ORIGIN
// Prints "accepted (<TCB status>)" (exit 0) or "refused: <the library's
// error and its causes>" (exit 1).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [quotePath, rootPath, origin] = process.argv.slice(2);
const require = createRequire(join(process.cwd(), 'package.json'));
const { getCollateral, QuoteVerifier } = require('@phala/dcap-qvl');

function describe(error) {
  const parts = [];
  for (let e = error; e; e = e.cause) parts.push(e.message);
  return parts.join(': ');
}

try {
  const quote = new Uint8Array(readFileSync(quotePath));
  const pem = readFileSync(rootPath, 'utf8');
  const root = Buffer.from(pem.replace(/-----[A-Z ]+-----/g, '').replace(/\s+/g, ''), 'base64');
  const collateral = await getCollateral(origin, quote);
  const verified = QuoteVerifier.newWithRootCa(root).verify(quote, collateral, Math.floor(Date.now() / 1000));
  console.log(`accepted (${verified.status})`);
} catch (error) {
  console.log(`refused: ${describe(error)}`);
  process.exit(1);
}
