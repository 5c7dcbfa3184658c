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


# ------------------------------------------------ whole build messages

sys.path.insert(0, os.path.dirname(MODEL))
import build_record_model as brm  # noqa: E402
import tunnel_message_model as tmm  # noqa: E402

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402


def router(n):
    """A hop's test keys: static private key, public key, ident hash."""
    priv = bytes([n]) * 32
    return priv, X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes_raw(), sha(b"hop", bytes([n]))


def chain(n, kind, outbound):
    """Hop requests of an n-hop tunnel: each forwards to the next; an outbound
    tunnel's last hop is the endpoint, an inbound one's first is the gateway."""
    keys = [router(0x50 + i) for i in range(n)]
    hops = []
    for i, (_, pub, ident) in enumerate(keys):
        flags = (0x40 if outbound and i == n - 1 else 0) | (0x80 if not outbound and i == 0 else 0)
        hops.append({"pub": pub.hex(), "hash": ident.hex(), "flags": flags, "receive_tunnel_id": 100 + i,
                     "next_tunnel_id": 101 + i, "request_time": 28333333,
                     "next_ident": (keys[i + 1][2] if i + 1 < n else bytes(32)).hex()})
    return keys, hops


def op(name, **req):
    return getattr(brm, "op_" + name.replace("-", "_"))(dict(req, op=name))


def chacha(key, nonce, data):
    """ChaCha20 with the block counter at 1, as the router's cipher starts."""
    c = Cipher(algorithms.ChaCha20(key, b"\x01\0\0\0" + nonce), None).encryptor()
    return c.update(data) + c.finalize()


def test_build_round_trips_one_to_eight_hops():
    for kind in ("short", "long"):
        for n in range(1, 9):
            for outbound in (False, True):
                keys, hops = chain(n, kind, outbound)
                count = 4 if n <= 4 else 8
                built = op("create", kind=kind, records=count, hops=hops, seed="%s%d%d" % (kind, n, outbound))
                size = 218 if kind == "short" else 528
                assert len(bytes.fromhex(built["payload"])) == 1 + count * size
                assert sorted(h["index"] for h in built["hops"]) == sorted(set(h["index"] for h in built["hops"]))
                declined = n // 2
                answered = op("hops", kind=kind, payload=built["payload"],
                              hops=[{"priv": p.hex(), "hash": ident.hex(), "code": 30 if i == declined else 0}
                                    for i, (p, _, ident) in enumerate(keys)])
                # every hop read its record as the creator wrote it
                for mine, theirs in zip(built["hops"], answered["hops"]):
                    assert theirs["index"] == mine["index"] and theirs["fields"] == mine["fields"]
                    assert theirs["keys"] == mine["keys"] and theirs["h"] == mine["h"]
                got = op("read-reply", kind=kind, payload=answered["payload"], hops=built["hops"],
                         fillers=built["fillers"])
                want = [30 if i == declined else 0 for i in range(n)]
                assert got["ok"] and got["codes"] == want and not got["accepted"], (kind, n, got)
                assert got["fillers_ok"] is True, (kind, n)
                if kind == "long":
                    assert got["request_kept"] is True
                # the keys both ends hold layer a TunnelData the same way
                inner = tmm.i2np_message(20, 1, 2, b"x" * 50)
                payload = bytes.fromhex(tmm.op_build({"messages": [{"hex": inner.hex()}], "seed": 1})["payloads"][0])
                hop_keys = [(bytes.fromhex(h["keys"]["layer_key"]), bytes.fromhex(h["keys"]["iv_key"]))
                            for h in answered["hops"]]
                mine = [(bytes.fromhex(h["keys"]["layer_key"]), bytes.fromhex(h["keys"]["iv_key"]))
                        for h in built["hops"]]
                assert tmm.apply_layers(tmm.apply_layers(payload, hop_keys, True), mine[::-1], False) == payload


def test_short_answer_by_hand():
    (priv, pub, ident), = chain(1, "short", True)[0]
    hops = chain(1, "short", True)[1]
    built = op("create", kind="short", records=8, positions=[5, 0, 1, 2, 3, 4, 6, 7], hops=hops, seed="hand")
    state = built["hops"][0]
    assert state["index"] == 5
    assert brm.record_nonce(5) == bytes(4) + b"\x05" + bytes(7)
    answered = op("hops", kind="short", payload=built["payload"],
                  hops=[{"priv": priv.hex(), "hash": ident.hex(), "bandwidth": 1234}])
    before = bytes.fromhex(built["payload"])
    after = bytes.fromhex(answered["payload"])
    rec = lambda p, i: p[1 + i * 218:1 + (i + 1) * 218]  # noqa: E731
    ck = bytes.fromhex(state["ck"])
    reply_key = hk(ck, b"SMTunnelReplyKey")[32:]
    assert state["keys"]["reply_key"] == reply_key.hex()
    reply = ChaCha20Poly1305(reply_key).decrypt(brm.record_nonce(5), rec(after, 5), bytes.fromhex(state["h"]))
    assert reply[:11] == b"\x00\x09\x01b=\x041234;" and reply[11:201] == bytes(190) and reply[201] == 0
    for i in (0, 1, 2, 3, 4, 6, 7):
        assert rec(after, i) == chacha(reply_key, bytes(4) + bytes([i]) + bytes(7), rec(before, i)), i
    got = op("read-reply", kind="short", payload=answered["payload"], hops=built["hops"], fillers=built["fillers"])
    assert got["options"] == [{"b": "1234"}] and got["accepted"] and got["fillers_ok"]
    # a decline carries no bandwidth
    declined = op("hops", kind="short", payload=built["payload"],
                  hops=[{"priv": priv.hex(), "hash": ident.hex(), "bandwidth": 1234, "code": 30}])
    got = op("read-reply", kind="short", payload=declined["payload"], hops=built["hops"])
    assert got["codes"] == [30] and got["options"] == [{}] and got["fillers_ok"] is None


def test_long_answer_by_hand():
    keys, hops = chain(1, "long", False)
    priv, _, ident = keys[0]
    hops[0].update(reply_key=(b"\x0b" * 32).hex(), reply_iv=(b"\x0c" * 16).hex())
    built = op("create", kind="long", records=4, positions=[2, 0, 1, 3], hops=hops, seed="long")
    answered = op("hops", kind="long", payload=built["payload"], hops=[{"priv": priv.hex(), "hash": ident.hex()}])
    before, after = bytes.fromhex(built["payload"]), bytes.fromhex(answered["payload"])
    rec = lambda p, i: p[1 + i * 528:1 + (i + 1) * 528]  # noqa: E731
    state = built["hops"][0]
    clear = ChaCha20Poly1305(bytes.fromhex(state["ck"])).decrypt(bytes(12), rec(after, 2), bytes.fromhex(state["h"]))
    assert clear == b"\0\0" + rec(before, 2)[2:511] + b"\0"
    for i in (0, 1, 3):
        e = Cipher(algorithms.AES(b"\x0b" * 32), modes.CBC(b"\x0c" * 16)).encryptor()
        assert rec(after, i) == e.update(rec(before, i)) + e.finalize(), i
    got = op("read-reply", kind="long", payload=answered["payload"], hops=built["hops"], fillers=built["fillers"])
    assert got["accepted"] and got["fillers_ok"] and got["request_kept"]


def test_layers_compensated_in_advance():
    keys, hops = chain(2, "short", True)
    built = op("create", kind="short", records=4, positions=[3, 1, 0, 2], hops=hops, seed="pre")
    first = built["hops"][0]
    written = bytes.fromhex(built["hops"][1]["record_hex"])
    sent = bytes.fromhex(built["payload"])[1 + 218:1 + 2 * 218]
    assert sent == chacha(bytes.fromhex(first["keys"]["reply_key"]), brm.record_nonce(1), written)
    assert sent[:16] != written[:16]   # only the first hop's layer makes it readable again


def test_reply_refusals():
    keys, hops = chain(2, "short", False)
    built = op("create", kind="short", records=4, hops=hops, seed="bad")
    answered = bytearray.fromhex(op("hops", kind="short", payload=built["payload"],
                                    hops=[{"priv": p.hex(), "hash": i.hex()} for p, _, i in keys])["payload"])
    idx = built["hops"][0]["index"]
    answered[1 + idx * 218 + 100] ^= 1
    got = op("read-reply", kind="short", payload=answered.hex(), hops=built["hops"])
    assert not got["ok"] and "Hop 0 reply AEAD" in got["error"], got
    got = op("read-reply", kind="short", payload=answered[:-1].hex(), hops=built["hops"])
    assert not got["ok"] and "too short" in got["error"]
    got = op("read-reply", kind="short", payload=("09" + "00" * 9 * 218), hops=built["hops"])
    assert not got["ok"] and "at most 8" in got["error"]


def test_json_lines():
    _, hops = chain(1, "short", True)
    create = {"op": "create", "kind": "short", "hops": hops, "seed": 3}
    reqs = [json.dumps(create), json.dumps({"op": "nope"}), "[]",
            json.dumps({"op": "hops", "kind": "short", "payload": "00",
                        "hops": [{"priv": "00" * 32, "hash": "00" * 32}]})]
    p = subprocess.run([sys.executable, MODEL], input="\n".join(reqs) + "\n", capture_output=True, text=True,
                       timeout=60)
    lines = p.stdout.splitlines()
    assert p.returncode == 0 and len(lines) == 4, p.stdout + p.stderr
    assert json.loads(lines[0]) == op("create", kind="short", hops=hops, seed=3)
    assert all(line.startswith("ERROR") for line in lines[1:]), lines
    assert "no record" in lines[3]


def main():
    tests = [(n, f) for n, f in sorted(globals().items()) if n.startswith("test_")]
    for name, fn in tests:
        fn()
        print("ok", name)
    print("all %d passed" % len(tests))


if __name__ == "__main__":
    main()
