#!/usr/bin/env python3
"""Self-test of elgamal_aes_model.py: a message laid out here byte by byte with
the IV taken from the tag is opened, a wrong IV is refused, and the writer's
output of both forms opens again. Plain python3, no pytest."""
import hashlib
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "crypto", "py"))
import elgamal  # noqa: E402
import elgamal_aes_model as m  # noqa: E402

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402


def cbc(key, iv, data):
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(data) + e.finalize()


def i2np(kind, msg_id, body):
    return struct.pack(">BIQHB", kind, msg_id, 0, len(body), hashlib.sha256(body).digest()[0]) + body


def garlic_message(data):
    payload = struct.pack(">I", len(data)) + data
    return i2np(11, 1, payload)


def check(cond, what):
    if not cond:
        print("FAIL:", what)
        sys.exit(1)


def main():
    key, tag = bytes(range(32)), bytes(range(32, 64))
    data_msg = i2np(20, 77, b"hello garlic")
    clove = b"\x00" + data_msg + struct.pack(">IQ", 5, 6) + b"\x00" * 3
    payload = b"\x01" + clove + b"\x00" * 3 + struct.pack(">IQ", 9, 10)
    block = struct.pack(">H", 1) + b"\xAA" * 32 + struct.pack(">I", len(payload))
    block += hashlib.sha256(payload).digest() + b"\x00" + payload
    block += b"\x00" * (-len(block) % 16)
    good = garlic_message(tag + cbc(key, hashlib.sha256(tag).digest()[:16], block)).hex()
    out = m.open_message({"msg": good, "keys": [[tag.hex(), key.hex()]]})
    check(out["kind"] == "tag" and out["tags"] == ["aa" * 32], "tags of the hand-made message")
    check(out["msgId"] == 9 and out["expiration"] == 10, "payload trailer")
    check(out["cloves"][0]["body"] == b"hello garlic".hex(), "clove body")
    wrong_iv = garlic_message(tag + cbc(key, tag[:16], block)).hex()
    try:
        m.open_message({"msg": wrong_iv, "keys": [[tag.hex(), key.hex()]]})
        check(False, "a wrong IV is refused")
    except m.ModelError:
        pass

    priv = bytes(255) + b"\x07"
    pub = elgamal.i2b(pow(elgamal.G, int.from_bytes(priv, "big"), elgamal.P), 256)
    cloves = [{"delivery": 1, "hash": "bb" * 32, "i2np": data_msg.hex()}]
    for form in ({"tag": tag.hex()}, {"pub": pub.hex()}):
        req = {"key": key.hex(), "tags": ["cc" * 32], "cloves": cloves, "msgId": 3}
        req.update(form)
        made = bytes.fromhex(m.make_message(req)["garlic"])
        opened = m.open_message({"msg": garlic_message(made[4:]).hex(), "priv": priv.hex(),
                                 "keys": [[tag.hex(), key.hex()]]})
        check(opened["kind"] == ("tag" if "tag" in form else "elgamal"), "kind of %s" % list(form))
        check(opened["sessionKey"] == key.hex() and opened["tags"] == ["cc" * 32], "round trip")
        check(opened["cloves"][0]["hash"] == "bb" * 32, "destination hash")
    print("ok")


if __name__ == "__main__":
    main()
