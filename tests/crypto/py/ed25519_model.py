#!/usr/bin/env python3
"""Reference Ed25519 arithmetic with Python integers, after RFC 8032 section 5.1
(affine Edwards formulas, no tables), plus verification through the
`cryptography` package.

Reads one request per line and answers each with one line; "-" stands for an
empty byte string:
  mulb SCALAR             -> encoding of SCALAR*B, SCALAR 32 bytes little-endian, not reduced
  sign EXPANDED MSG       -> signature of the fallback signer: nonce = first half of
                             SHA-512(EXPANDED[32:] || MSG) read little-endian, unreduced
  verify PUB MSG SIG      -> "<model> <cryptography>", each 1 or 0 (RFC 8032 verification)
  blindpub PUB SEED       -> encoding of A + (SEED mod l)*B, SEED 64 bytes little-endian
  blindpriv PRIV SEED     -> "<(PRIV + SEED) mod l, 32 bytes LE> <its public key>"
"""
import hashlib
import sys

q = 2**255 - 19
l = 2**252 + 27742317777372353535851937790883648493
d = -121665 * pow(121666, -1, q) % q
I = pow(2, (q - 1) // 4, q)


def recover_x(y, sign):
    xx = (y * y - 1) * pow(d * y * y + 1, -1, q) % q
    x = pow(xx, (q + 3) // 8, q)
    if (x * x - xx) % q:
        x = x * I % q
    if (x * x - xx) % q:
        return None
    if x == 0 and sign:
        return None
    if x & 1 != sign:
        x = q - x
    return x


B = (recover_x(4 * pow(5, -1, q) % q, 0), 4 * pow(5, -1, q) % q)
IDENTITY = (0, 1)


def add(P, Q):
    (x1, y1), (x2, y2) = P, Q
    k = d * x1 * x2 * y1 * y2 % q
    x3 = (x1 * y2 + x2 * y1) * pow(1 + k, -1, q) % q
    y3 = (y1 * y2 + x1 * x2) * pow(1 - k, -1, q) % q
    return x3, y3


def mul(n, P):
    R = IDENTITY
    while n:
        if n & 1:
            R = add(R, P)
        P = add(P, P)
        n >>= 1
    return R


def encode(P):
    x, y = P
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


def decode(s):
    v = int.from_bytes(s, "little")
    y = v & ((1 << 255) - 1)
    if y >= q:
        return None
    x = recover_x(y, v >> 255)
    return None if x is None else (x, y)


def le(b):
    return int.from_bytes(b, "little")


def sha512(*parts):
    return hashlib.sha512(b"".join(parts)).digest()


def sign_fallback(expanded, msg):
    a = le(expanded[:32])
    A = encode(mul(a, B))
    r = le(sha512(expanded[32:], msg)[:32])
    R = encode(mul(r, B))
    h = le(sha512(R, A, msg))
    return R + ((h * a + r) % l).to_bytes(32, "little")


def verify_model(pub, msg, sig):
    A, R = decode(pub), decode(sig[:32])
    S = le(sig[32:])
    if A is None or R is None or S >= l:
        return False
    h = le(sha512(sig[:32], pub, msg)) % l
    return mul(S, B) == add(R, mul(h, A))


def verify_lib(pub, msg, sig):
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    try:
        Ed25519PublicKey.from_public_bytes(pub).verify(sig, msg)
        return True
    except InvalidSignature:
        return False


def arg(s):
    return b"" if s == "-" else bytes.fromhex(s)


def main():
    try:
        import cryptography.hazmat.primitives.asymmetric.ed25519  # noqa: F401
    except ImportError:
        print("SKIP python3 has no cryptography package with Ed25519")
        return
    for line in sys.stdin:
        args = line.split()
        if not args:
            continue
        cmd, a = args[0], [arg(x) for x in args[1:]]
        if cmd == "mulb":
            print(encode(mul(le(a[0]), B)).hex())
        elif cmd == "sign":
            print(sign_fallback(a[0], a[1]).hex())
        elif cmd == "verify":
            print("%d %d" % (verify_model(*a), verify_lib(*a)))
        elif cmd == "blindpub":
            alpha = le(a[1]) % l
            print(encode(add(decode(a[0]), mul(alpha, B))).hex())
        elif cmd == "blindpriv":
            s = (le(a[0]) + le(a[1])) % l
            print(s.to_bytes(32, "little").hex(), encode(mul(s, B)).hex())
        else:
            print("ERROR unknown request " + cmd)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
