#!/usr/bin/env python3
"""Self-test of build_record_model.py: the record layouts, the Noise N
decryption and the hop's key derivation worked out by hand from their
formulas, round trips, and the failures. Plain python3, no pytest."""
import hashlib
import json
import os
import struct
import subprocess
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MODEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "build_record_model.py")
ROUTER_PRIV = bytes([0x33]) * 32
ROUTER_PUB = X25519PrivateKey.from_private_bytes(ROUTER_PRIV).public_key().public_bytes_raw()
ROUTER_HASH = bytes(range(32))


def sha(*p):
    return hashlib.sha256(b"".join(p)).digest()


def hk(salt, info, n=64, ikm=b""):
    return HKDF(hashes.SHA256(), n, salt, info or None).derive(ikm)


def run(*args):
    p = subprocess.run([sys.executable, MODEL] + list(args), capture_output=True, text=True, timeout=60)
    return p.returncode, json.loads(p.stdout)


def make(kind, *extra):
    rc, out = run("make-" + kind, "--router-pub", ROUTER_PUB.hex(), "--router-hash", ROUTER_HASH.hex(),
                  "--seed", "5", "--request-time", "28333333", *extra)
    assert rc == 0, out
    return out


def decrypt_by_hand(record, size):
    """Noise N over the router's key, step by step."""
    ck = b"Noise_N_25519_ChaChaPoly_SHA256\x00"
    h = sha(sha(sha(ck), ROUTER_PUB), record[16:48])
    shared = X25519PrivateKey.from_private_bytes(ROUTER_PRIV).exchange(X25519PublicKey.from_public_bytes(record[16:48]))
    out = hk(ck, None, 64, shared)
    clear = ChaCha20Poly1305(out[32:]).decrypt(bytes(12), record[48:], h)
    assert len(clear) == size
    return clear, out[:32], sha(h, record[48:])


def test_short_record_by_hand():
    out = make("short", "--flags", "64", "--next-msg-id", "4242", "--receive-tunnel-id", "7")
    record = bytes.fromhex(out["record_hex"])
    assert len(record) == 218 and record[:16] == ROUTER_HASH[:16]
    clear, ck, h = decrypt_by_hand(record, 154)
    assert clear.hex() == out["cleartext_hex"] and ck.hex() == out["ck"] and h.hex() == out["h"]
    assert struct.unpack(">I", clear[:4])[0] == 7 and clear[40] == 0x40
    assert clear[41:44] == bytes(3) and struct.unpack(">III", clear[44:56]) == (28333333, 600, 4242)
    assert clear[56:] == bytes(98), "an empty mapping and zero filler"
    # the hop's keys: HKDF over ck alone, each step replacing (ck, k)
    d1 = hk(ck, b"SMTunnelReplyKey")
    d2 = hk(d1[:32], b"SMTunnelLayerKey")
    d3 = hk(d2[:32], b"TunnelLayerIVKey")
    d4 = hk(d3[:32], b"RGarlicKeyAndTag")
    keys = out["reply_keys"]
    assert keys["reply_key"] == d1[32:].hex() and keys["layer_key"] == d2[32:].hex()
    assert keys["iv_key"] == d3[32:].hex()
    assert keys["garlic_key"] == d4[32:].hex() and keys["garlic_tag"] == d4[:8].hex()
    assert keys["reply_ad"] == out["h"]


def test_short_record_non_endpoint_keys_and_options():
    out = make("short", "--flags", "128", "--option", "r=200", "--option", "m=100")
    clear = bytes.fromhex(out["cleartext_hex"])
    assert clear[40] == 0x80
    assert clear[56:74] == b"\x00\x10\x01m=\x03100;\x01r=\x03200;" and clear[74:] == bytes(80)
    assert out["fields"]["options"] == {"m": "100", "r": "200"}
    ck = bytes.fromhex(out["ck"])
    d2 = hk(hk(ck, b"SMTunnelReplyKey")[:32], b"SMTunnelLayerKey")
    assert out["reply_keys"]["iv_key"] == d2[:32].hex() and "garlic_key" not in out["reply_keys"]


def test_long_record_by_hand():
    out = make("long", "--flags", "64", "--next-msg-id", "99", "--next-tunnel-id", "5")
    record = bytes.fromhex(out["record_hex"])
    assert len(record) == 528 and record[:16] == ROUTER_HASH[:16]
    clear, ck, h = decrypt_by_hand(record, 464)
    assert ck.hex() == out["ck"] and h.hex() == out["h"]
    f = out["fields"]
    assert clear[152] == 0x40 and struct.unpack(">I", clear[164:168])[0] == 99
    assert struct.unpack(">I", clear[4:8])[0] == 5
    assert clear[104:136].hex() == f["reply_key"] and clear[136:152].hex() == f["reply_iv"]
    assert clear[40:72].hex() == f["layer_key"] and clear[72:104].hex() == f["iv_key"]
    assert out["reply_keys"] == {"reply_aead_key": out["ck"], "reply_ad": out["h"],
                                 "reply_key": f["reply_key"], "reply_iv": f["reply_iv"]}


def test_round_trip_and_determinism():
    for kind in ("long", "short"):
        out = make(kind)
        assert make(kind) == out, "deterministic from the seed"
        rc, opened = run("open-" + kind, "--router-priv", ROUTER_PRIV.hex(), "--record", out["record_hex"],
                         "--router-hash", ROUTER_HASH.hex())
        assert rc == 0 and opened == out


def test_failures():
    out = make("short")
    record = bytes.fromhex(out["record_hex"])
    cases = [
        ("wrong key", ["--router-priv", "44" * 32, "--record", record.hex()], "AEAD"),
        ("corrupted", ["--router-priv", ROUTER_PRIV.hex(), "--record", (record[:-1] + b"\x00").hex()
                       if record[-1] else (record[:-1] + b"\x01").hex()], "AEAD"),
        ("top bit", ["--router-priv", ROUTER_PRIV.hex(),
                     "--record", (record[:47] + bytes([record[47] | 0x80]) + record[48:]).hex()], "ephemeral"),
        ("length", ["--router-priv", ROUTER_PRIV.hex(), "--record", record[:-1].hex()], "expected 218"),
        ("not ours", ["--router-priv", ROUTER_PRIV.hex(), "--record", record.hex(), "--router-hash", "ff" * 32],
         "not addressed"),
    ]
    for name, args, text in cases:
        rc, err = run("open-short", *args)
        assert rc == 1 and text in err["error"], (name, err)
    rc, err = run("make-short", "--router-pub", "00")
    assert rc == 2 and "error" in err


def main():
    tests = [(n, f) for n, f in sorted(globals().items()) if n.startswith("test_")]
    for name, fn in tests:
        fn()
        print("ok", name)
    print("all %d passed" % len(tests))


if __name__ == "__main__":
    main()
