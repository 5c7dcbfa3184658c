#!/usr/bin/env python3
"""Model of the program's Elligator2 encoder and decoder with Python integers,
written from the algorithm's description (not from the C++ code). Keys and
representatives are 32 bytes little-endian; the encoder runs without its random
features.

Reads one request per line and answers each with one line:
  encode KEY HIGHY   -> representative hex, or NONE (HIGHY is 0 or 1)
  decode REPR        -> key hex, or NONE
"""
import sys

p = 2**255 - 19
A = 486662
U = 2  # the non-square


def legendre(a):
    a %= p
    if a == 0:
        return 0
    return 1 if pow(a, (p - 1) // 2, p) == 1 else -1


def small_root(a):
    """The square root of a that lies in [0, (p-1)/2]."""
    r = pow(a, (p + 3) // 8, p)
    if (r * r - a) % p:
        r = r * pow(2, (p - 1) // 4, p) % p
    assert (r * r - a) % p == 0
    return min(r, p - r)


def encode(key, high_y):
    x = int.from_bytes(key, "little") % p
    xa = -(x + A) % p
    # no representative for a non-square u*x*(-(x+A)); 0 and -A give zero
    # there and are refused as well (their roots would need 1/0)
    if legendre(U * x * xa) != 1:
        return None
    ratio = xa * pow(x, -1, p) if high_y else x * pow(xa, -1, p)
    return small_root(pow(U, -1, p) * ratio % p).to_bytes(32, "little")


def decode(rep):
    r = int.from_bytes(rep, "little") & ((1 << 254) - 1)
    if r > (p - 1) // 2:
        return None
    v = -A * pow(1 + U * r * r, -1, p) % p
    x = v if legendre(v**3 + A * v * v + v) == 1 else (-v - A) % p
    return x.to_bytes(32, "little")


def main():
    for line in sys.stdin:
        args = line.split()
        if not args:
            continue
        if args[0] == "encode":
            out = encode(bytes.fromhex(args[1]), args[2] == "1")
        elif args[0] == "decode":
            out = decode(bytes.fromhex(args[1]))
        else:
            print("ERROR unknown request " + args[0])
            continue
        print(out.hex() if out is not None else "NONE")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
