#!/usr/bin/env python3
"""ChaCha20-Poly1305 (RFC 8439) from the cryptography package, as an oracle
for long messages of the sizes the transports seal.

Reads one request per line from standard input and answers each with one line:
  seal KEY NONCE LEN  -> ciphertext and tag, hex, of LEN bytes of plaintext
                         whose byte i is (i * 7 + 3) mod 256, no associated data
"""
import sys

try:
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
except ImportError as e:
    print("SKIP cryptography is missing: %s" % e)
    sys.exit(0)


def plaintext(n):
    return bytes((i * 7 + 3) % 256 for i in range(n))


for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    if parts[0] == "seal" and len(parts) == 4:
        key, nonce, n = bytes.fromhex(parts[1]), bytes.fromhex(parts[2]), int(parts[3])
        print(ChaCha20Poly1305(key).encrypt(nonce, plaintext(n), None).hex())
    else:
        print("ERROR unknown request " + line.strip())
    sys.stdout.flush()
