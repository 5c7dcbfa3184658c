#!/usr/bin/env python3
"""Recomputes the curve25519 Elligator2 vectors of RFC 9380 (appendix J.7.1,
suites curve25519_XMD:SHA-512_ELL2_RO_ and curve25519_XMD:SHA-512_ELL2_NU_):
hash_to_field with expand_message_xmd over SHA-512, then map_to_curve_elligator2
with Z = 2, both written from the RFC's text with Python integers. For msg ""
the printed u, Q.x and P values are the ones published in the RFC; running
this script shows the model reproduces them, and gives the "abc" rows too.

Prints one C++ initialiser per map evaluation:
  {"suite msg #i", "u (big-endian hex)", "Q.x (big-endian hex)", x1 chosen}
"""
import hashlib

p = 2**255 - 19
A = 486662
Z = 2


def expand_message_xmd(msg, dst, n):
    H = hashlib.sha512
    ell = (n + 63) // 64
    dst_prime = dst + bytes([len(dst)])
    b0 = H(bytes(128) + msg + n.to_bytes(2, "big") + b"\x00" + dst_prime).digest()
    b = [H(b0 + b"\x01" + dst_prime).digest()]
    for i in range(2, ell + 1):
        b.append(H(bytes(x ^ y for x, y in zip(b0, b[-1])) + bytes([i]) + dst_prime).digest())
    return b"".join(b)[:n]


def hash_to_field(msg, dst, count):
    L = 48
    u = expand_message_xmd(msg, dst, L * count)
    return [int.from_bytes(u[L * i:L * (i + 1)], "big") % p for i in range(count)]


def is_square(a):
    return a % p == 0 or pow(a, (p - 1) // 2, p) == 1


def sqrt(a):
    r = pow(a, (p + 3) // 8, p)
    if (r * r - a) % p:
        r = r * pow(2, (p - 1) // 4, p) % p
    assert (r * r - a) % p == 0
    return r


def map_to_curve_elligator2(u):
    den = (1 + Z * u * u) % p
    x1 = -A * pow(den, -1, p) % p if den else -A % p
    gx1 = (x1**3 + A * x1 * x1 + x1) % p
    x2 = (-x1 - A) % p
    gx2 = (x2**3 + A * x2 * x2 + x2) % p
    if is_square(gx1):
        y = sqrt(gx1)
        return x1, (y if y % 2 == 1 else p - y), True
    y = sqrt(gx2)
    return x2, (y if y % 2 == 0 else p - y), False


def madd(P, Q):
    (x1, y1), (x2, y2) = P, Q
    if P == Q:
        lam = (3 * x1 * x1 + 2 * A * x1 + 1) * pow(2 * y1, -1, p) % p
    else:
        lam = (y2 - y1) * pow(x2 - x1, -1, p) % p
    x3 = (lam * lam - A - x1 - x2) % p
    return x3, (lam * (x1 - x3) - y1) % p


def clear_cofactor(P):
    for _ in range(3):
        P = madd(P, P)
    return P


def main():
    for suite, count in (("RO", 2), ("NU", 1)):
        dst = ("QUUX-V01-CS02-with-curve25519_XMD:SHA-512_ELL2_%s_" % suite).encode()
        for msg in (b"", b"abc"):
            us = hash_to_field(msg, dst, count)
            Qs = [map_to_curve_elligator2(u) for u in us]
            R = Qs[0][:2] if count == 1 else madd(Qs[0][:2], Qs[1][:2])
            P = clear_cofactor(R)
            print("// %s msg=%r P.x = %064x" % (suite, msg.decode(), P[0]))
            for i, (u, Q) in enumerate(zip(us, Qs)):
                print('{"%s \\"%s\\" u%d", "%064x", "%064x", %s},'
                      % (suite, msg.decode(), i, u, Q[0], "true" if Q[2] else "false"))


if __name__ == "__main__":
    main()
