#!/usr/bin/env python3
"""Reference ECIES over NIST P-256, written from the block layout:

  0: zero | 1: x(R) 32 | 33: y(R) 32 | 65: random 192 | 257: zero |
  258: AES-256-CBC(key, iv) of 0xFF || SHA-256(data) || data (222) || 0xFF

with R = k*G, S = k*P, key = SHA-256(x(S)), iv = y(S)[0:16], numbers
big-endian. The point arithmetic is plain affine Python (cryptography offers no
multiplication of an arbitrary point); it is checked at start against
`cryptography`'s own k*G. AES-CBC comes from `cryptography`.

Requests, one per line, each answered with one line:
  encrypt PUB DATA     -> the 514-byte block; PUB is x || y, DATA 222 bytes
  decrypt PRIV BLOCK   -> the 222 data bytes, or FAIL
"""
import hashlib
import secrets
import sys

try:
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError as e:
    print("SKIP: python3 cryptography is missing (%s)" % e)
    sys.exit(0)

p = 2**256 - 2**224 + 2**192 + 2**96 - 1
a = p - 3
b = 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B
n = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
_g = ec.derive_private_key(1, ec.SECP256R1()).public_key().public_numbers()
G = (_g.x, _g.y)


def on_curve(P):
    x, y = P
    return (y * y - (x * x * x + a * x + b)) % p == 0


def add(P, Q):
    if P is None:
        return Q
    if Q is None:
        return P
    (x1, y1), (x2, y2) = P, Q
    if x1 == x2:
        if (y1 + y2) % p == 0:
            return None
        m = (3 * x1 * x1 + a) * pow(2 * y1, -1, p) % p
    else:
        m = (y2 - y1) * pow(x2 - x1, -1, p) % p
    x3 = (m * m - x1 - x2) % p
    return (x3, (m * (x1 - x3) - y1) % p)


def mul(k, P):
    R = None
    while k:
        if k & 1:
            R = add(R, P)
        P = add(P, P)
        k >>= 1
    return R


def self_check():
    assert on_curve(G)
    k = secrets.randbelow(n - 1) + 1
    ref = ec.derive_private_key(k, ec.SECP256R1()).public_key().public_numbers()
    assert mul(k, G) == (ref.x, ref.y)
    assert mul(n, G) is None


def i2b(v):
    return v.to_bytes(32, "big")


def key_iv(S):
    return hashlib.sha256(i2b(S[0])).digest(), i2b(S[1])[:16]


def encrypt(pub, data):
    assert len(pub) >= 64 and len(data) == 222
    P = (int.from_bytes(pub[:32], "big"), int.from_bytes(pub[32:64], "big"))
    assert on_curve(P)
    k = secrets.randbelow(n - 1) + 1
    R = mul(k, G)
    key, iv = key_iv(mul(k, P))
    plain = b"\xff" + hashlib.sha256(data).digest() + data + b"\xff"
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    ct = enc.update(plain) + enc.finalize()
    return b"\x00" + i2b(R[0]) + i2b(R[1]) + secrets.token_bytes(192) + b"\x00" + ct


def decrypt(priv, block):
    R = (int.from_bytes(block[1:33], "big"), int.from_bytes(block[33:65], "big"))
    if not on_curve(R):
        return None
    key, iv = key_iv(mul(int.from_bytes(priv[:32], "big"), R))
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    m = dec.update(block[258:514]) + dec.finalize()
    if hashlib.sha256(m[33:255]).digest() != m[1:33]:
        return None
    return m[33:255]


def main():
    self_check()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "encrypt":
            print(encrypt(bytes.fromhex(words[1]), bytes.fromhex(words[2])).hex(), flush=True)
        elif words[0] == "decrypt":
            out = decrypt(bytes.fromhex(words[1]), bytes.fromhex(words[2]))
            print(out.hex() if out is not None else "FAIL", flush=True)
        else:
            raise ValueError("unknown request " + words[0])


if __name__ == "__main__":
    main()
