#!/usr/bin/env python3
"""Writes GOST R 34.11-2012 known answers made by an independent implementation.

Uses gost12sum (Debian package gostsum). That tool reads the file least
significant byte first and prints its digest the same way, while our hash takes
the buffer most significant byte first; so each message is written reversed to
the tool and its digest is reversed back. Lines of the output:

    <message hex> <256-bit digest hex> <512-bit digest hex>

with "-" for the empty message, all in our byte order.

    python3 tests/crypto/py/streebog_vectors.py > tests/crypto/vectors/streebog.txt
"""
import hashlib
import os
import subprocess
import sys
import tempfile


def tool_digest(data, wide):
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(data[::-1])
        name = f.name
    try:
        args = ["gost12sum"] + (["-l"] if wide else []) + [name]
        out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(name)
    return bytes.fromhex(out.split()[0])[::-1]


def pattern(length, seed):
    out = b""
    counter = 0
    while len(out) < length:
        out += hashlib.sha256(b"%d:%d" % (seed, counter)).digest()
        counter += 1
    return out[:length]


def messages():
    # Lengths around the block size and across several blocks; the all-0xFF
    # messages make every word of the block sum carry.
    for n in (1, 31, 32, 55, 63, 64, 65, 127, 128, 129, 191, 192, 255, 256, 300, 1000):
        yield pattern(n, n)
    for n in (64, 128, 200, 320):
        yield b"\xff" * n
    yield b"\x00" * 64


def main():
    for m in messages():
        d256 = tool_digest(m, False)
        d512 = tool_digest(m, True)
        print(m.hex() or "-", d256.hex(), d512.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
