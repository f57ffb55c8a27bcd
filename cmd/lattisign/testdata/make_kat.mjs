// Writes mldsa_kat.json: known answers for the ML-DSA tests, made with an
// independent implementation (@noble/post-quantum, from npm).
//
//   mkdir /tmp/kat && cd /tmp/kat && npm install @noble/post-quantum@0.7.1
//   NODE_PATH=/tmp/kat/node_modules node --input-type=module < make_kat.mjs > mldsa_kat.json
//
// Signatures are pure ML-DSA with an empty context and all-zero randomness.
// The message of length n is bytes (7*i + 3) mod 256 for i < n.
import { createRequire } from 'node:module';
const require = createRequire(process.env.NODE_PATH + '/');
const { ml_dsa44, ml_dsa65, ml_dsa87 } = require('@noble/post-quantum/ml-dsa.js');

const hex = (b) => Buffer.from(b).toString('hex');
const message = (n) => Uint8Array.from({ length: n }, (_, i) => (7 * i + 3) & 0xff);
const lengths = [0, 1, 136, 4099];
const sets = { 'ML-DSA-44': ml_dsa44, 'ML-DSA-65': ml_dsa65, 'ML-DSA-87': ml_dsa87 };

const out = [];
let k = 0;
for (const [name, alg] of Object.entries(sets)) {
  for (let s = 0; s < 3; s++, k++) {
    const seed = Uint8Array.from({ length: 32 }, (_, j) => (k * 89 + j * 13 + s) & 0xff);
    const { publicKey, secretKey } = alg.keygen(seed);
    const signatures = lengths.map((n) => ({
      message_length: n,
      signature: hex(alg.sign(message(n), secretKey, { extraEntropy: false })),
    }));
    out.push({ algorithm: name, seed: hex(seed), public_key: hex(publicKey),
               private_key: hex(secretKey), signatures });
  }
}
process.stdout.write(JSON.stringify(out, null, 1) + '\n');
