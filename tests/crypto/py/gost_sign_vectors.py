#!/usr/bin/env python3
"""Writes GOST R 34.10-2012 signatures made by an independent implementation.

Uses the OpenSSL GOST engine (Debian package libengine-gost-openssl) through
the openssl command. Parameter set 0 is CryptoPro-A (gost2012_256 paramset A),
1 is TC26 512-bit A (gost2012_512 paramset A). The engine reads the digest
least significant byte first and writes the signature as s || r, both
big-endian; the number e written here is the digest read that way, which is
the value our verifier is given. Lines of the output, in hexadecimal:

    <set> <private key> <public x> <public y> <e> <r> <s>

    python3 tests/crypto/py/gost_sign_vectors.py > tests/crypto/vectors/gost3410.txt
"""
import os
import re
import subprocess
import sys
import tempfile

SETS = ((0, "gost2012_256", 32), (1, "gost2012_512", 64))


def openssl(*args):
    return subprocess.run(["openssl", *args, "-engine", "gost"], check=True,
                          capture_output=True).stdout


def main():
    with tempfile.TemporaryDirectory() as tmp:
        key, dgst, sig = (os.path.join(tmp, n) for n in ("key.pem", "dgst", "sig"))
        for param_set, alg, size in SETS:
            for _ in range(2):
                openssl("genpkey", "-algorithm", alg, "-pkeyopt", "paramset:A", "-out", key)
                text = openssl("pkey", "-in", key, "-text", "-noout").decode()
                priv = re.search(r"Private key:\s*([0-9A-F]+)", text).group(1)
                x = re.search(r"X:([0-9A-F]+)", text).group(1)
                y = re.search(r"Y:([0-9A-F]+)", text).group(1)
                for _ in range(2):
                    digest = os.urandom(size)
                    with open(dgst, "wb") as f:
                        f.write(digest)
                    openssl("pkeyutl", "-sign", "-inkey", key, "-in", dgst, "-out", sig)
                    with open(sig, "rb") as f:
                        signature = f.read()
                    s, r = signature[:size], signature[size:]
                    e = int.from_bytes(digest, "little")
                    print(param_set, priv, x, y, "%X" % e, r.hex().upper(), s.hex().upper())
    return 0


if __name__ == "__main__":
    sys.exit(main())
