#!/usr/bin/env python3
"""Reference ElGamal over the 2048-bit MODP group of RFC 3526, with Python
integers only. The prime is computed from its definition in RFC 3526,
p = 2^2048 - 2^1984 - 1 + 2^64 * (floor(2^1918 * pi) + 124476),
so it does not depend on the bytes compiled into the program.

Reads one request per line from standard input and answers each with one line:
  p                      -> p, 256 bytes hex
  pub PRIV               -> 2^PRIV mod p, 256 bytes hex
  encrypt PUB DATA       -> 514-byte block hex (0, a, 0, b); DATA is 222 bytes
  decrypt PRIV BLOCK     -> the 222 data bytes hex, or FAIL
"""
import hashlib
import secrets
import sys


def pi_scaled(bits):
    """floor(pi * 2^bits), by Machin's formula in fixed point with guard bits."""
    guard = 64
    one = 1 << (bits + guard)

    def arctan_inv(x):
        power = one // x
        total = power
        x2 = x * x
        n = 1
        while power:
            power //= x2
            term = power // (2 * n + 1)
            total += -term if n % 2 else term
            n += 1
        return total

    pi = 4 * (4 * arctan_inv(5) - arctan_inv(239))
    return pi >> guard


P = 2**2048 - 2**1984 - 1 + 2**64 * (pi_scaled(1918) + 124476)
G = 2


def i2b(n, length):
    return n.to_bytes(length, "big")


def encrypt(pub, data):
    assert len(data) == 222
    y = int.from_bytes(pub, "big")
    k = secrets.randbelow(P - 2) + 1
    m = int.from_bytes(b"\xff" + hashlib.sha256(data).digest() + data, "big")
    a = pow(G, k, P)
    b = pow(y, k, P) * m % P
    return b"\x00" + i2b(a, 256) + b"\x00" + i2b(b, 256)


def decrypt(priv, block):
    x = int.from_bytes(priv, "big")
    a = int.from_bytes(block[1:257], "big")
    b = int.from_bytes(block[258:514], "big")
    m = b * pow(pow(a, x, P), -1, P) % P
    if m >= 2**2040:
        return None
    mb = i2b(m, 255)
    if hashlib.sha256(mb[33:]).digest() != mb[1:33]:
        return None
    return mb[33:]


def main():
    for line in sys.stdin:
        args = line.split()
        if not args:
            continue
        cmd = args[0]
        if cmd == "p":
            print(i2b(P, 256).hex())
        elif cmd == "pub":
            print(i2b(pow(G, int(args[1], 16), P), 256).hex())
        elif cmd == "encrypt":
            print(encrypt(bytes.fromhex(args[1]), bytes.fromhex(args[2])).hex())
        elif cmd == "decrypt":
            data = decrypt(bytes.fromhex(args[1]), bytes.fromhex(args[2]))
            print(data.hex() if data is not None else "FAIL")
        else:
            print("ERROR unknown request " + cmd)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
