#!/usr/bin/env python3
"""Writes the router test vectors for transit build records:

  vectors/router.keys         a router key file (Ed25519 signing, X25519
                              encryption) made from a fixed seed: test keys,
                              never a real router's
  vectors/build_records.json  records for that router made by the independent
                              build-record model (tests/tunnel/py), each with
                              the cleartext and the (ck, h) a hop ends with,
                              and one ("foreign") encrypted to another key

Run from anywhere: python3 tests/router/py/make_build_record_vectors.py
"""
import hashlib
import json
import os
import struct
import subprocess
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "vectors")
MODEL = os.path.join(HERE, "..", "..", "tunnel", "py", "build_record_model.py")


def seeded(label, n):
    return hashlib.sha256(b"router-test-vectors/" + label).digest()[:n]


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def router_keys():
    """Identity (X25519 key first in its 256-byte area, Ed25519 key last in
    its 128-byte area, key certificate 7/4), then both private keys."""
    enc_priv = seeded(b"x25519", 32)
    sig_priv = seeded(b"ed25519", 32)
    enc_pub = raw_public(x25519.X25519PrivateKey.from_private_bytes(enc_priv))
    sig_pub = raw_public(ed25519.Ed25519PrivateKey.from_private_bytes(sig_priv))
    filler = hashlib.sha256(b"router-test-vectors/filler").digest() * 8
    identity = enc_pub + filler[:224] + filler[:96] + sig_pub
    identity += bytes([5]) + struct.pack(">HHH", 4, 7, 4)
    return identity + enc_priv + sig_priv, enc_pub, hashlib.sha256(identity).digest()


def model(*args):
    out = subprocess.run([sys.executable, MODEL] + list(args), capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    keys, pub, ident_hash = router_keys()
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "router.keys"), "wb") as f:
        f.write(keys)
    common = ["--router-pub", pub.hex(), "--router-hash", ident_hash.hex()]
    records = [
        model("make-long", *common, "--seed", "7"),
        model("make-short", *common, "--seed", "8", "--flags", "64", "--request-time", "29000000",
              "--option", "a=b"),
        model("make-short", *common, "--seed", "9", "--flags", "128", "--request-time", "29000000"),
    ]
    # addressed to this router by its hash, encrypted to another key
    other = raw_public(x25519.X25519PrivateKey.from_private_bytes(seeded(b"other", 32)))
    foreign = model("make-long", "--router-pub", other.hex(), "--router-hash", ident_hash.hex(),
                    "--seed", "10")
    foreign["kind"] = "foreign"
    records.append(foreign)
    keep = ("kind", "record_hex", "cleartext_hex", "ck", "h")
    with open(os.path.join(OUT, "build_records.json"), "w") as f:
        json.dump({"router_hash": ident_hash.hex(),
                   "records": [{k: r[k] for k in keep} for r in records]}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
