#!/usr/bin/env python3
"""Checks the console's name-registration records independently: the
destination's identity and its signature are read and verified here with
Python's cryptography (through the identity reader of tests/data/py).

One request per line on standard input, one answer line each:
  b32 KEYFILE                 -> the base32 address (52 characters, without
                                 ".b32.i2p") of the key file's destination
  verify B32 NAME RECORD      -> "ok" when RECORD is NAME "=" the full
                                 identity in I2P base64, "#!sig=" and that
                                 identity's signature over the text before
                                 "#!sig=", and the identity's hash is B32
A failed check gives "ERROR <why>".
"""
import base64
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "py"))
try:
    import routerinfo  # noqa: E402
except ImportError as e:
    print("SKIP: python3 cryptography is missing (%s)" % e)
    sys.exit(0)


def i2p_b64decode(text):
    return base64.b64decode(text.replace("-", "+").replace("~", "/"), validate=True)


def b32(digest):
    return base64.b32encode(digest).decode().lower().rstrip("=")


def address(keyfile):
    ident = routerinfo.parse_identity(open(keyfile, "rb").read())
    return b32(bytes.fromhex(ident["hash_hex"]))


def verify(expected_b32, name, record):
    signed, sep, signature = record.partition("#!sig=")
    if not sep:
        return "ERROR no #!sig="
    if not signed.startswith(name + "="):
        return "ERROR the record does not start with the name"
    identity = i2p_b64decode(signed[len(name) + 1:])
    ident = routerinfo.parse_identity(identity)
    if ident["length"] != len(identity):
        return "ERROR the identity is %d bytes, its length says %d" % (len(identity), ident["length"])
    if b32(bytes.fromhex(ident["hash_hex"])) != expected_b32:
        return "ERROR the identity is another destination's"
    sig = i2p_b64decode(signature)
    if len(sig) != ident["signature_length"]:
        return "ERROR signature of %d bytes" % len(sig)
    ok = routerinfo.verify(ident["signing_type"], bytes.fromhex(ident["signing_key"]), signed.encode(), sig)
    return "ok" if ok else "ERROR the signature does not verify (type %d)" % ident["signing_type"]


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "b32":
                print(address(words[1]))
            elif words[0] == "verify":
                print(verify(words[1], words[2], words[3]))
            else:
                print("ERROR unknown request " + words[0])
        except (OSError, ValueError) as e:
            print("ERROR %s" % e)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
