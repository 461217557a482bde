// Answers Ed25519 verification requests from an independent implementation,
// for the tests of zip215.cc. One request per input line, hex arguments:
//   verify PUB SIG MSG   -> "zip215 0|1 strict 0|1"
// zip215 is the verdict under the ZIP 215 rules, strict the one under the
// RFC 8032 rules. The package is loaded from the folder named by
// VD_ORACLE_DIR, where scripts/oracles installed it from this folder's lock
// file.
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { resolve } from 'node:path';

const require = createRequire(resolve(process.env.VD_ORACLE_DIR) + '/');
const { ed25519 } = require('@noble/curves/ed25519');

const bytes = (h) => new Uint8Array(Buffer.from(h ?? '', 'hex'));
const verdict = (sig, msg, pub, zip215) => {
  try {
    return ed25519.verify(sig, msg, pub, { zip215 }) ? 1 : 0;
  } catch {
    return 0;
  }
};

for await (const line of createInterface({ input: process.stdin })) {
  const [op, a, b, c] = line.trim().split(/\s+/);
  if (op === 'verify') {
    const pub = bytes(a), sig = bytes(b), msg = bytes(c === '-' ? '' : c);
    console.log(`zip215 ${verdict(sig, msg, pub, true)} strict ${verdict(sig, msg, pub, false)}`);
  } else if (op) {
    console.log(`error unknown request ${op}`);
  }
}
