#!/usr/bin/env python3
"""Reference DSA, ECDSA and Ed25519 through the `cryptography` package, in the
fixed-width encodings of the router: DSA and ECDSA numbers big-endian, r || s
in two halves, public EC keys x || y; Ed25519 in the RFC 8032 encodings.

Reads one request per line and answers each with one line; "-" stands for an
empty message. DSA requests carry the group as "P:Q:G" (hex).
  dsa-pub GROUP X              -> y, 128 bytes
  dsa-sign GROUP X MSG         -> r || s, 20 bytes each
  dsa-verify GROUP Y MSG SIG   -> 1 or 0
  ecdsa-pub CURVE D            -> x || y          (CURVE: P256, P384, P521)
  ecdsa-sign CURVE D MSG       -> r || s
  ecdsa-verify CURVE PUB MSG SIG -> 1 or 0
  ed-pub SEED                  -> public key
  ed-sign SEED MSG             -> signature
  ed-verify PUB MSG SIG        -> 1 or 0
"""
import sys

try:
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed25519
    from cryptography.hazmat.primitives.asymmetric.utils import (
        decode_dss_signature, encode_dss_signature)
except ImportError as e:
    print("SKIP: python3 cryptography is missing (%s)" % e)
    sys.exit(0)

CURVES = {
    "P256": (ec.SECP256R1(), hashes.SHA256(), 32),
    "P384": (ec.SECP384R1(), hashes.SHA384(), 48),
    "P521": (ec.SECP521R1(), hashes.SHA512(), 66),
}


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def num(b):
    return int.from_bytes(b, "big")


def rs(der, half):
    r, s = decode_dss_signature(der)
    return r.to_bytes(half, "big") + s.to_bytes(half, "big")


def der(sig):
    half = len(sig) // 2
    return encode_dss_signature(num(sig[:half]), num(sig[half:]))


def verified(fn):
    try:
        fn()
        return "1"
    except InvalidSignature:
        return "0"


def dsa_group(text):
    p, q, g = (int(v, 16) for v in text.split(":"))
    return dsa.DSAParameterNumbers(p, q, g)


def dsa_private(group, x):
    params = dsa_group(group)
    y = pow(params.g, num(x), params.p)
    return dsa.DSAPrivateNumbers(num(x), dsa.DSAPublicNumbers(y, params)).private_key()


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw,
                                         serialization.PublicFormat.Raw)


def answer(words):
    op = words[0]
    if op == "dsa-pub":
        params = dsa_group(words[1])
        return pow(params.g, num(unhex(words[2])), params.p).to_bytes(128, "big").hex()
    if op == "dsa-sign":
        key = dsa_private(words[1], unhex(words[2]))
        return rs(key.sign(unhex(words[3]), hashes.SHA1()), 20).hex()
    if op == "dsa-verify":
        params = dsa_group(words[1])
        key = dsa.DSAPublicNumbers(num(unhex(words[2])), params).public_key()
        return verified(lambda: key.verify(der(unhex(words[4])), unhex(words[3]), hashes.SHA1()))
    if op.startswith("ecdsa-"):
        curve, digest, half = CURVES[words[1]]
        if op == "ecdsa-pub":
            n = ec.derive_private_key(num(unhex(words[2])), curve).public_key().public_numbers()
            return (n.x.to_bytes(half, "big") + n.y.to_bytes(half, "big")).hex()
        if op == "ecdsa-sign":
            key = ec.derive_private_key(num(unhex(words[2])), curve)
            return rs(key.sign(unhex(words[3]), ec.ECDSA(digest)), half).hex()
        if op == "ecdsa-verify":
            pub = unhex(words[2])
            key = ec.EllipticCurvePublicNumbers(num(pub[:half]), num(pub[half:]),
                                                curve).public_key()
            return verified(lambda: key.verify(der(unhex(words[4])), unhex(words[3]),
                                               ec.ECDSA(digest)))
    if op == "ed-pub":
        return raw_public(ed25519.Ed25519PrivateKey.from_private_bytes(unhex(words[1]))).hex()
    if op == "ed-sign":
        key = ed25519.Ed25519PrivateKey.from_private_bytes(unhex(words[1]))
        return key.sign(unhex(words[2])).hex()
    if op == "ed-verify":
        key = ed25519.Ed25519PublicKey.from_public_bytes(unhex(words[1]))
        return verified(lambda: key.verify(unhex(words[3]), unhex(words[2])))
    raise ValueError("unknown request " + op)


def main():
    for line in sys.stdin:
        words = line.split()
        if words:
            print(answer(words), flush=True)


if __name__ == "__main__":
    main()
