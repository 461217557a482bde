// Answers ML-KEM-768 requests from an independent implementation, for the
// tests of mlkem768.cc. One request per input line, hex arguments:
//   keygen SEED64        -> "ek HEX" and "dk HEX"
//   encaps EK M32        -> "ct HEX" and "ss HEX"
//   decaps CT DK         -> "ss HEX"
// The package is loaded from the folder named by VD_ORACLE_DIR, where
// scripts/oracles installed it from this folder's lock file.
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { resolve } from 'node:path';

const require = createRequire(resolve(process.env.VD_ORACLE_DIR) + '/');
const { ml_kem768 } = require('@noble/post-quantum/ml-kem');

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h, 'hex'));

for await (const line of createInterface({ input: process.stdin })) {
  const [op, a, b] = line.trim().split(/\s+/);
  if (op === 'keygen') {
    const { publicKey, secretKey } = ml_kem768.keygen(bytes(a));
    console.log(`ek ${hex(publicKey)}`);
    console.log(`dk ${hex(secretKey)}`);
  } else if (op === 'encaps') {
    const { cipherText, sharedSecret } = ml_kem768.encapsulate(bytes(a), bytes(b));
    console.log(`ct ${hex(cipherText)}`);
    console.log(`ss ${hex(sharedSecret)}`);
  } else if (op === 'decaps') {
    console.log(`ss ${hex(ml_kem768.decapsulate(bytes(a), bytes(b)))}`);
  } else if (op) {
    console.log(`error unknown request ${op}`);
  }
}
