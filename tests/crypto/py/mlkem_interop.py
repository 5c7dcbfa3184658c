#!/usr/bin/env python3
"""ML-KEM through Python's `cryptography`, as the independent side of the
interoperability tests. Reads one request per line, hex in, and answers each
with one line, hex out:

  keygen SIZE                    -> "<seed d||z> <encapsulation key>"
  encaps SIZE EK                 -> "<ciphertext> <shared secret>"
  decaps SIZE SEED CT            -> "<shared secret>"

SIZE is 768 or 1024. A first line starting with SKIP says why ML-KEM is not
available here.
"""
import os
import sys


def classes(mlkem, size):
    if size == "768":
        return mlkem.MLKEM768PrivateKey, mlkem.MLKEM768PublicKey
    if size == "1024":
        return mlkem.MLKEM1024PrivateKey, mlkem.MLKEM1024PublicKey
    raise ValueError("unknown size " + size)


def answer(mlkem, words):
    cmd = words[0]
    priv, pub = classes(mlkem, words[1])
    if cmd == "keygen" and len(words) == 2:
        seed = os.urandom(64)
        key = priv.from_seed_bytes(seed)
        return "%s %s" % (seed.hex(), key.public_key().public_bytes_raw().hex())
    if cmd == "encaps" and len(words) == 3:
        ss, ct = pub.from_public_bytes(bytes.fromhex(words[2])).encapsulate()
        return "%s %s" % (ct.hex(), ss.hex())
    if cmd == "decaps" and len(words) == 4:
        key = priv.from_seed_bytes(bytes.fromhex(words[2]))
        return key.decapsulate(bytes.fromhex(words[3])).hex()
    raise ValueError("unknown request " + " ".join(words[:2]))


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
    for line in sys.stdin:
        words = line.split()
        if words:
            print(answer(mlkem, words), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
