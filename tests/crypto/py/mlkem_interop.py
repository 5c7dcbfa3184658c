#!/usr/bin/env python3
"""ML-KEM through Python's `cryptography`, as the independent side of the
interoperability tests. Reads one request per line, hex in, and answers each
with one line, hex out:

  keygen SIZE                    -> "<seed d||z> <encapsulation key>"
  encaps SIZE EK                 -> "<ciphertext> <shared secret>"
  decaps SIZE SEED CT            -> "<shared secret>"

SIZE is 768 or 1024 (mlkem_noble.py speaks the same with 512 too). A first
line starting with SKIP says why ML-KEM is not available here.
"""
import os
import sys


class CryptographyKem:
    """The three operations on `cryptography`'s ML-KEM classes."""

    def __init__(self, mlkem):
        self.sizes = {"768": (mlkem.MLKEM768PrivateKey, mlkem.MLKEM768PublicKey),
                      "1024": (mlkem.MLKEM1024PrivateKey, mlkem.MLKEM1024PublicKey)}

    def classes(self, size):
        if size not in self.sizes:
            raise ValueError("unknown size " + size)
        return self.sizes[size]

    def keygen(self, size, seed):
        key = self.classes(size)[0].from_seed_bytes(seed)
        return key.public_key().public_bytes_raw()

    def encaps(self, size, ek):
        ss, ct = self.classes(size)[1].from_public_bytes(ek).encapsulate()
        return ct, ss

    def decaps(self, size, seed, ct):
        return self.classes(size)[0].from_seed_bytes(seed).decapsulate(ct)


def answer(kem, words):
    cmd = words[0]
    if cmd == "keygen" and len(words) == 2:
        seed = os.urandom(64)
        return "%s %s" % (seed.hex(), kem.keygen(words[1], seed).hex())
    if cmd == "encaps" and len(words) == 3:
        ct, ss = kem.encaps(words[1], bytes.fromhex(words[2]))
        return "%s %s" % (ct.hex(), ss.hex())
    if cmd == "decaps" and len(words) == 4:
        return kem.decaps(words[1], bytes.fromhex(words[2]), bytes.fromhex(words[3])).hex()
    raise ValueError("unknown request " + " ".join(words[:2]))


def serve(kem, lines):
    for line in lines:
        words = line.split()
        if words:
            print(answer(kem, words), flush=True)


def main():
    try:
        from cryptography.exceptions import UnsupportedAlgorithm
        from cryptography.hazmat.primitives.asymmetric import mlkem
    except ImportError as e:  # no such module in this release
        print("SKIP: ML-KEM not available in python3 cryptography (%s)" % e)
        return 0
    try:
        mlkem.MLKEM768PrivateKey.generate()
    except UnsupportedAlgorithm as e:  # module present, backend without ML-KEM
        print("SKIP: ML-KEM not supported by this cryptography backend (%s)" % e)
        return 0
    serve(CryptographyKem(mlkem), sys.stdin)
    return 0


if __name__ == "__main__":
    sys.exit(main())
