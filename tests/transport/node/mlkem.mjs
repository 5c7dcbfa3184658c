// ML-KEM for the Python SSU2 test peer, whose `cryptography` has no ML-KEM-512.
// One JSON request per line on standard input, one JSON answer per line:
//   {"cmd":"keygen","size":512,["seed":64-byte hex d||z]}  -> {"ek","dk","seed"}
//   {"cmd":"encaps","size":512,"ek":..,["msg":32-byte hex]} -> {"ct","ss"}
//   {"cmd":"decaps","size":512,"dk":..,"ct":..}             -> {"ss"}
// size may also be 768 or 1024. A request that fails answers {"error": ...}.
import { createInterface } from 'node:readline';
import { randomBytes } from 'node:crypto';
import { ml_kem512, ml_kem768, ml_kem1024 } from '@noble/post-quantum/ml-kem.js';

const KEMS = { 512: ml_kem512, 768: ml_kem768, 1024: ml_kem1024 };
const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h, 'hex'));

function serve(req) {
  const kem = KEMS[req.size ?? 512];
  if (!kem) throw new Error('unknown size ' + req.size);
  switch (req.cmd) {
    case 'keygen': {
      const seed = req.seed ? bytes(req.seed) : new Uint8Array(randomBytes(64));
      const { publicKey, secretKey } = kem.keygen(seed);
      return { ek: hex(publicKey), dk: hex(secretKey), seed: hex(seed) };
    }
    case 'encaps': {
      const { cipherText, sharedSecret } = req.msg
        ? kem.encapsulate(bytes(req.ek), bytes(req.msg))
        : kem.encapsulate(bytes(req.ek));
      return { ct: hex(cipherText), ss: hex(sharedSecret) };
    }
    case 'decaps':
      return { ss: hex(kem.decapsulate(bytes(req.ct), bytes(req.dk))) };
    default:
      throw new Error('unknown request ' + req.cmd);
  }
}

const rl = createInterface({ input: process.stdin, terminal: false });
rl.on('line', (line) => {
  if (!line.trim()) return;
  let out;
  try {
    out = serve(JSON.parse(line));
  } catch (e) {
    out = { error: String(e && e.message ? e.message : e) };
  }
  process.stdout.write(JSON.stringify(out) + '\n');
});
