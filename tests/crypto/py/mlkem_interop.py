#!/usr/bin/env python3
"""ML-KEM through Python's `cryptography`, as the independent side of the
interoperability tests. Hex in, hex out, one line per call.

  keygen SIZE                    -> "<seed d||z> <encapsulation key>"
  encaps SIZE EK                 -> "<ciphertext> <shared secret>"
  decaps SIZE SEED CT            -> "<shared secret>"

SIZE is 768 or 1024. Exit status 3 means this `cryptography` has no ML-KEM.
"""
import os
import sys


UNAVAILABLE = 3


def classes(size):
    try:
        from cryptography.hazmat.primitives.asymmetric import mlkem
    except ImportError as e:  # no such module in this release
        print("ML-KEM not available in cryptography: %s" % (e,))
        sys.exit(UNAVAILABLE)
    if size == "768":
        return mlkem.MLKEM768PrivateKey, mlkem.MLKEM768PublicKey
    if size == "1024":
        return mlkem.MLKEM1024PrivateKey, mlkem.MLKEM1024PublicKey
    raise SystemExit("unknown size " + size)


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ""
    if cmd == "keygen" and len(argv) == 3:
        priv, _ = classes(argv[2])
        seed = os.urandom(64)
        key = priv.from_seed_bytes(seed)
        print(seed.hex(), key.public_key().public_bytes_raw().hex())
        return 0
    if cmd == "encaps" and len(argv) == 4:
        _, pub = classes(argv[2])
        ss, ct = pub.from_public_bytes(bytes.fromhex(argv[3])).encapsulate()
        print(ct.hex(), ss.hex())
        return 0
    if cmd == "decaps" and len(argv) == 5:
        priv, _ = classes(argv[2])
        key = priv.from_seed_bytes(bytes.fromhex(argv[3]))
        print(key.decapsulate(bytes.fromhex(argv[4])).hex())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Exception as e:
        from cryptography.exceptions import UnsupportedAlgorithm
        if isinstance(e, UnsupportedAlgorithm):  # module present, backend without ML-KEM
            print("ML-KEM not supported by this cryptography backend: %s" % (e,))
            sys.exit(UNAVAILABLE)
        raise
