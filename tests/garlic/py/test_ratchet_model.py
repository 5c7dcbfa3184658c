#!/usr/bin/env python3
"""Self-test of ratchet_model.py: known answers (RFC 5869, RFC 9380's map as
modelled in tests/crypto/py, values worked out by hand from the derivation
formulas) and round trips of every message kind. Plain python3, no pytest."""
import hashlib
import json
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "crypto", "py"))
import ratchet_model as rm  # noqa: E402
import elligator2_model  # noqa: E402
import h2c_curve25519  # noqa: E402

from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402
from cryptography.hazmat.primitives.kdf.hkdf import HKDF  # noqa: E402

MODEL = os.path.join(HERE, "ratchet_model.py")
HAVE_MLKEM = rm.mlkem is not None and hasattr(rm.mlkem, "MLKEM768PrivateKey")
NOW = 1700000000123


def sha(*p):
    return hashlib.sha256(b"".join(p)).digest()


def hk(salt, ikm, info, n):
    return HKDF(hashes.SHA256(), n, salt, info).derive(ikm)


def halves(d):
    return d[:32], d[32:]


def keypair(byte):
    priv = bytes([byte]) * 32
    return priv, X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes_raw()


def message(payload=b"hello garlic"):
    return {"type": 20, "msg_id": 0x01020304, "expiration": NOW + 8000, "payload": payload}


def raises(fn, text=""):
    try:
        fn()
    except rm.ModelError as e:
        assert text in str(e), (text, str(e))
        return
    raise AssertionError("no error")


# ----------------------------------------------------------- known answers

def test_hkdf():
    okm = rm.hkdf(bytes(range(13)), b"\x0b" * 22, bytes(range(0xF0, 0xFA)), 42)
    assert okm.hex() == ("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                         "34007208d5b887185865"), "RFC 5869 case 1"
    salt = bytes(range(32))
    assert rm.hkdf(salt, b"", b"", 64) == hk(salt, b"", None, 64)
    assert rm.hkdf(salt, b"", b"SessionReplyTags", 32) == hk(salt, b"", b"SessionReplyTags", 32)


def test_nonce_and_noise_init():
    assert rm.nonce(0) == bytes(12)
    assert rm.nonce(2).hex() == "000000000200000000000000"
    assert rm.nonce(0x0102030405060708).hex() == "000000000807060504030201"
    _, pub = keypair(7)
    s = rm.ik_state(4, pub)
    ck = sha(b"Noise_IKelg2+hs2_25519_ChaChaPoly_SHA256")
    assert s.ck == ck and s.h == sha(sha(ck), pub)
    for t, n in ((5, b"512"), (6, b"768"), (7, b"1024")):
        ck = sha(b"Noise_IKhfselg2_25519+MLKEM" + n + b"_ChaChaPoly_SHA256")
        s = rm.ik_state(t, pub)
        assert s.ck == ck and s.h == sha(sha(ck), pub)
    s = rm.n_state(pub)
    assert s.ck == b"Noise_N_25519_ChaChaPoly_SHA256\x00" and s.h == sha(sha(s.ck), pub)
    # MixKey resets the nonce; Encrypt uses and advances it
    s.mix_key(bytes(32))
    assert (s.ck + s.k) == hk(b"Noise_N_25519_ChaChaPoly_SHA256\x00", bytes(32), None, 64) and s.n == 0
    c0, c1 = s.encrypt(b"a"), s.encrypt(b"b")
    assert c1 == ChaCha20Poly1305(s.k).encrypt(bytes(4) + struct.pack("<Q", 1), b"b", s.h) and c0 != c1


def test_elligator():
    # the decoder is the RFC 9380 map (Z = 2) restricted to u <= (p-1)/2
    for msg in (b"", b"abc", b"ratchet"):
        for u in h2c_curve25519.hash_to_field(msg, b"QUUX-V01-CS02-with-curve25519_XMD:SHA-512_ELL2_RO_", 2):
            u = min(u, rm.P - u)
            x = h2c_curve25519.map_to_curve_elligator2(u)[0]
            assert rm.elligator_decode(u.to_bytes(32, "little")) == x.to_bytes(32, "little")
    rng, encodable = rm.Rng("ell"), 0
    for i in range(200):
        pub = rm.x25519_public(rng.bytes(32))
        b = rng.bytes(1)[0]
        rep = rm.elligator_encode(pub, b)
        assert (rep is None) == (elligator2_model.encode(pub, False) is None)
        if rep is None:
            continue
        encodable += 1
        assert rep[31] & 0xC0 == b & 0xC0
        assert rm.elligator_decode(rep) == pub == elligator2_model.decode(rep)
        # the decoder ignores the two top bits
        assert rm.elligator_decode(rep[:31] + bytes([rep[31] ^ 0xC0])) == pub
        # without random bits and with the first root: the other model's output
        assert rm.elligator_encode(pub, 0) == elligator2_model.encode(pub, False)
        assert rm.elligator_encode(pub, 1) == elligator2_model.encode(pub, True)
    assert 70 < encodable < 130, encodable
    assert rm.elligator_decode(((rm.P - 1) // 2 + 1).to_bytes(32, "little")) is None
    assert rm.elligator_decode(((rm.P - 1) // 2).to_bytes(32, "little")) is not None


def test_tag_set_by_hand():
    root, k = bytes(range(32)), bytes(range(32, 64))
    ts = rm.TagSet(root, k)
    out = hk(root, k, b"KDFDHRatchetStep", 64)
    kd = hk(out[32:], b"", b"TagAndKeyGenKeys", 64)
    st = hk(kd[:32], b"", b"STInitialization", 64)
    assert ts.next_root_key == out[:32]
    tags, chain = [], st[:32]
    for _ in range(3):
        d = hk(chain, st[32:], b"SessionTagKeyGen", 64)
        chain = d[:32]
        tags.append(d[32:40])
    assert [ts.next_tag() for _ in range(3)] == list(enumerate(tags))
    keys, chain = [], kd[32:]
    for _ in range(6):
        d = hk(chain, b"", b"SymmetricRatchet", 64)
        chain = d[:32]
        keys.append(d[32:])
    assert [ts.symm_key(i) for i in range(6)] == keys
    # the reply tag set of a New Session: k from "SessionReplyTags" over ck
    ck = sha(b"ck")
    assert rm.reply_tag_set(ck).tag_at(0) == rm.TagSet(ck, hk(ck, b"", b"SessionReplyTags", 32)).tag_at(0)
    kab, kba = rm.split_keys(ck)
    assert kab + kba == hk(ck, b"", None, 64)


def test_tag_set_exhaustion():
    ts = rm.TagSet(bytes(32), bytes(32))
    ts.next_index = 65533
    assert ts.next_tag()[0] == 65533
    raises(ts.next_tag, "empty")


def test_padding_rules():
    for length in (1909, 1910, 1911, 1912):
        assert all(rm.session_padding(length, r) == 0 for r in range(64))
    assert {rm.session_padding(1908, r) for r in range(64)} == {1}
    assert {rm.session_padding(100, r) for r in range(64)} == set(range(1, 17))
    assert {rm.session_padding(1913, r) for r in range(64)} == set(range(1, 17))
    assert {rm.session_padding(1906, r) for r in range(64)} == {1, 2, 3}
    assert all(rm.oneshot_padding(l, 956, r) is None for l in (953, 954, 955, 956) for r in range(32))
    assert {rm.oneshot_padding(952, 956, r) for r in range(32)} == {0, 1}
    assert {rm.oneshot_padding(1000, 956, r) for r in range(32)} == set(range(16))
    assert {rm.oneshot_padding(100, 956, r) for r in range(32)} == set(range(16))


def test_blocks_round_trip():
    blocks = [
        {"type": 0, "seconds": 1700000000},
        {"type": 4, "data_hex": "00"},
        {"type": 5, "data_hex": "0102"},
        {"type": 7, "flags": 1, "key_id": 3, "public_key": "aa" * 32},
        {"type": 7, "flags": 6, "key_id": 0},
        {"type": 8, "acks": [[0, 5], [1, 65535]]},
        {"type": 9, "flags": 0},
        {"type": 11, "clove": {"delivery": "destination", "destination_hash": "11" * 32, "i2np_type": 1,
                               "msg_id": 7, "expiration": 99, "body_hex": "22" * 32 + "03" + "00000000" + "ff"}},
        {"type": 11, "clove": {"delivery": "tunnel", "gateway_hash": "33" * 32, "gateway_tunnel_id": 1234,
                               "i2np_type": 20, "msg_id": 8, "expiration": 100, "body_hex": "beef"}},
        {"type": 11, "clove": {"delivery": "router", "rest_hex": "44" * 40}},
        {"type": 254, "size": 5},
        {"type": 200, "data_hex": "99"},
    ]
    payload = rm.build_payload(blocks)
    parsed = rm.parse_payload(payload)
    assert rm.build_payload(parsed) == payload
    assert [b["name"] for b in parsed] == ["DateTime", "Termination", "Options", "NextKey", "NextKey", "Ack",
                                           "AckRequest", "GarlicClove", "GarlicClove", "GarlicClove",
                                           "Padding", "Unknown"]
    assert parsed[3]["key_present"] and not parsed[3]["reverse"] and parsed[4]["request_reverse"]
    assert parsed[7]["clove"]["flag"] == 0x20 and parsed[7]["clove"]["store"]["store_type"] == 3
    assert parsed[8]["clove"]["flag"] == 0x60 and parsed[8]["clove"]["gateway_tunnel_id"] == 1234
    # a block running past the end stops the reading after the blocks before it
    cut = rm.parse_payload(payload[:-1])
    assert cut[-1]["error"].startswith("Unexpected block length") and len(cut) == len(blocks)
    # the clove block layout by hand: type 11, size, flag, type, id, expiration seconds, body
    clove = rm.build_block(rm.message_clove(message(b"xy")))
    assert clove == bytes([11, 0, 12, 0, 20, 1, 2, 3, 4]) + struct.pack(">I", (NOW + 8000) // 1000) + b"xy"


# -------------------------------------------------------------- round trips

def handshake(crypto_type, seed="hs"):
    alice_priv, alice_pub = keypair(0x41)
    bob_priv, bob_pub = keypair(0x42)
    rng = rm.Rng(seed)
    body, alice, info = rm.make_ns(alice_priv, bob_pub, crypto_type,
                                   rm.session_payload(message(), True, NOW, rng), rng)
    assert len(body) == 32 + 48 + 16 + len(rm.session_payload(message(), True, NOW, rm.Rng(seed))) + (
        rm.MLKEM[crypto_type][1] + 16 if crypto_type > 4 else 0)
    out, bob = rm.open_ns(bob_priv, body, crypto_type)
    assert out["static_key"] == alice_pub.hex() and out["hybrid"] == (crypto_type > 4)
    assert out["ck"] == info["ck"] and out["h"] == info["h"]
    assert out["blocks"][1]["clove"]["body_hex"] == b"hello garlic".hex()
    reply, rinfo = rm.make_nsr(bob, rm.session_payload(message(b"reply"), True, NOW, rng), rng)
    assert reply[:8].hex() == info["reply_tag0"]
    got = rm.open_nsr(alice, reply)
    assert got["tag_index"] == 0 and got["ck"] == rinfo["ck"] and got["h"] == rinfo["h"]
    assert got["blocks"][1]["clove"]["body_hex"] == b"reply".hex()
    return alice, bob, bob_priv, body


def test_session_type4_with_repeated_reply():
    alice, bob, _, _ = handshake(4)
    again, info = rm.make_nsr(bob, b"\xfe\x00\x00", rm.Rng(1))
    assert info["tag_index"] == 1
    first = json.loads(json.dumps(alice))
    got = rm.open_nsr(alice, again)
    assert got["tag_index"] == 1 and got["ck"] == first["ck"]   # same keys as the first reply
    for sender, receiver in ((alice, bob), (bob, alice)):
        for index in (0, 3, 17):
            body, _ = rm.make_es(sender, b"\x09\x00\x01\x00", index)
            got = rm.open_es(receiver, body)
            assert got["tag_index"] == index and got["blocks"][0]["name"] == "AckRequest"
            # the sender's own receive side cannot read it
            raises(lambda: rm.open_es(sender, body, 32), "not in receive tag set")
    body, _ = rm.make_es(alice, b"\x09\x00\x01\x00", 0)
    bad = body[:-1] + bytes([body[-1] ^ 1])
    raises(lambda: rm.open_es(bob, bad), "AEAD")


def test_ns_and_nsr_by_hand():
    alice_priv, alice_pub = keypair(0x41)
    bob_priv, bob_pub = keypair(0x42)

    def dh(priv, pub):
        return rm.x25519(priv, pub, "key")

    def aead(key, n, data, ad):
        return ChaCha20Poly1305(key).encrypt(rm.nonce(n), data, ad)

    body, alice, info = rm.make_ns(alice_priv, bob_pub, 4, b"\xfe\x00\x02\x00\x00", rm.Rng("by hand"))
    eph_priv = bytes.fromhex(alice["ephemeral_priv"])
    eph_pub = rm.x25519_public(eph_priv)
    ck = sha(b"Noise_IKelg2+hs2_25519_ChaChaPoly_SHA256")
    h = sha(sha(sha(ck), bob_pub), eph_pub)
    ck, k = halves(hk(ck, dh(eph_priv, bob_pub), None, 64))
    assert body[32:80] == aead(k, 0, alice_pub, h)
    h = sha(h, body[32:80])
    ck, k = halves(hk(ck, dh(alice_priv, bob_pub), None, 64))
    assert body[80:] == aead(k, 0, b"\xfe\x00\x02\x00\x00", h)
    h = sha(h, body[80:])
    assert (ck.hex(), h.hex()) == (info["ck"], info["h"])

    _, bob = rm.open_ns(bob_priv, body)
    reply, _ = rm.make_nsr(bob, b"\xfe\x00\x00", rm.Rng("reply"))
    tag, bob_eph = reply[:8], rm.elligator_decode(reply[8:40])
    reply_k = hk(ck, b"", b"SessionReplyTags", 32)
    assert tag == rm.TagSet(ck, reply_k).tag_at(0)
    h2 = sha(sha(h, tag), bob_eph)
    eph_priv_b = bytes.fromhex(bob["nsr"]["ephemeral_priv"])
    ck2, k2 = halves(hk(ck, dh(eph_priv_b, eph_pub), None, 64))
    ck2, k2 = halves(hk(ck2, dh(eph_priv_b, alice_pub), None, 64))
    assert reply[40:56] == aead(k2, 0, b"", h2)
    h2 = sha(h2, reply[40:56])
    k_ba = hk(ck2, b"", None, 64)[32:]
    assert reply[56:] == aead(hk(k_ba, b"", b"AttachPayloadKDF", 32), 0, b"\xfe\x00\x00", h2)


def test_es_by_hand():
    alice, bob, _, _ = handshake(4, "es")
    ck = bytes.fromhex(alice["ck"])
    kab = rm.hkdf(ck, b"", b"", 64)[:32]
    ts = rm.TagSet(ck, kab)
    tag, key = ts.tag_at(2), rm.TagSet(ck, kab).symm_key(2)
    body, _ = rm.make_es(alice, b"payload", 2)
    assert body == tag + ChaCha20Poly1305(key).encrypt(rm.nonce(2), b"payload", tag)


def test_hybrid_sessions():
    if not HAVE_MLKEM:
        print("  skipped: no ML-KEM in this cryptography")
        return
    for t in (6, 7):
        alice, bob, bob_priv, ns = handshake(t)
        body, _ = rm.make_es(bob, b"\x00\x00\x04\x00\x00\x00\x01", 4)
        assert rm.open_es(alice, body)["tag_index"] == 4
        raises(lambda: rm.make_nsr(bob, b"", rm.Rng(0)), "hybrid")
        # a destination of type 4 alone cannot read the hybrid New Session
        raises(lambda: rm.open_ns(bob_priv, ns, 4), "AEAD")
    # a plain New Session reaches a hybrid destination through its type-4 key
    _, bob_pub = keypair(0x42)
    body, _, _ = rm.make_ns(keypair(0x41)[0], bob_pub, 4, b"\xfe\x00\x00", rm.Rng(3))
    out, _ = rm.open_ns(keypair(0x43)[0], body, 6, priv4=keypair(0x42)[0])
    assert out["type"] == 4 and not out["hybrid"]
    raises(lambda: rm.open_ns(keypair(0x42)[0], body, 6), "No supported encryption type")


def test_one_time_new_session():
    bob_priv, bob_pub = keypair(0x42)
    body, state, _ = rm.make_ns(None, bob_pub, 4, b"\xfe\x00\x01\x00", rm.Rng(9))
    out, session = rm.open_ns(bob_priv, body)
    assert out["one_time"] and out["static_key"] is None
    raises(lambda: rm.make_nsr(session, b"", rm.Rng(0)), "static key")


def test_new_session_failures():
    alice_priv, _ = keypair(0x41)
    bob_priv, bob_pub = keypair(0x42)
    body, _, _ = rm.make_ns(alice_priv, bob_pub, 4, b"\xfe\x00\x00", rm.Rng(2))
    raises(lambda: rm.open_ns(keypair(0x44)[0], body), "AEAD")
    raises(lambda: rm.open_ns(bob_priv, body[:60]), "too short")
    raises(lambda: rm.open_ns(bob_priv, body[:-1] + bytes([body[-1] ^ 1])), "Payload section")
    raises(lambda: rm.open_ns(bob_priv, b"\xff" * 31 + b"\x3f" + body[32:]), "elligator")


def test_oneshot():
    key, tag = bytes(range(32)), bytes(range(8))
    payload = rm.oneshot_payload(message(), False, 956, NOW, rm.Rng(4))
    assert payload[0] == 11 and payload[3 + 22] == 0xFE
    body = rm.make_oneshot(key, tag, payload)
    assert body == tag + ChaCha20Poly1305(key).encrypt(bytes(12), payload, tag)
    out = rm.open_oneshot(key, tag, body)
    assert out["clove"]["body_hex"] == b"hello garlic".hex() and out["clove"]["msg_id"] == 0x01020304
    raises(lambda: rm.open_oneshot(key, tag, rm.make_oneshot(key, tag, b"\x00\x00\x04\x00\x00\x00\x00")),
           "unexpected block 0")
    raises(lambda: rm.open_oneshot(key, tag, rm.make_oneshot(key, tag, b"\x0b\x00\x09\x00")), "too long")
    raises(lambda: rm.open_oneshot(bytes(32), tag, body), "AEAD")


def test_router_message_by_hand():
    router_priv, router_pub = keypair(0x52)
    eph_priv, eph_pub = keypair(0x45)
    name = b"Noise_N_25519_ChaChaPoly_SHA256\x00"
    h = sha(sha(sha(name), router_pub), eph_pub)
    shared = X25519PrivateKey.from_private_bytes(eph_priv).exchange(
        X25519PrivateKey.from_private_bytes(router_priv).public_key())
    k = hk(name, shared, None, 64)[32:]
    payload = rm.oneshot_payload(message(), True, 900, NOW, rm.Rng(5))
    body = eph_pub + ChaCha20Poly1305(k).encrypt(bytes(12), payload, h)
    out = rm.open_router(router_priv, body)
    assert out["payload_hex"] == payload.hex() and out["blocks"][0]["seconds"] == NOW // 1000
    made, _ = rm.make_router(router_pub, payload, rm.Rng(5))
    assert rm.open_router(router_priv, made)["payload_hex"] == payload.hex()
    raises(lambda: rm.open_router(router_priv, body[:47]), "too short")
    raises(lambda: rm.open_router(router_priv, bytes(31) + b"\x80" + body[32:]), "Incorrect")


def test_unwrap_forms():
    body = b"\x00" * 40
    framed = rm.framed(body, 77, NOW)
    for form in ("body_hex", "garlic_hex", "i2np_hex"):
        got, kind = rm.unwrap(bytes.fromhex(framed[form]))
        assert got == body and kind == form[:-4], (form, kind)
    i2np = bytes.fromhex(framed["i2np_hex"])
    assert i2np[0] == 11 and struct.unpack(">IQH", i2np[1:15]) == (77, NOW + 8000, 44)
    assert i2np[15] == sha(i2np[16:])[0]
    raises(lambda: rm.unwrap(b"\x00\x00\x00\x09abc", "garlic"), "exceeds")


def test_cli():
    def run(*args):
        p = subprocess.run([sys.executable, MODEL] + list(args), capture_output=True, text=True, timeout=60)
        return p.returncode, json.loads(p.stdout)

    import tempfile
    bob_priv, bob_pub = keypair(0x42)
    with tempfile.TemporaryDirectory() as tmp:
        a, b = os.path.join(tmp, "a.json"), os.path.join(tmp, "b.json")
        rc, ns = run("make-ns", "--peer-pub", bob_pub.hex(), "--seed", "7", "--now-ms", str(NOW), "--state-out", a)
        assert rc == 0
        rc2, ns2 = run("make-ns", "--peer-pub", bob_pub.hex(), "--seed", "7", "--now-ms", str(NOW))
        assert ns2["i2np_hex"] == ns["i2np_hex"], "deterministic from the seed"
        rc, opened = run("open-ns", "--priv", bob_priv.hex(), "--msg", ns["i2np_hex"], "--state-out", b)
        assert rc == 0 and opened["form"] == "i2np" and opened["blocks"] == ns["blocks"]
        rc, nsr = run("make-nsr", "--state", b, "--seed", "8", "--now-ms", str(NOW))
        rc, got = run("open-nsr", "--state", a, "--msg", nsr["garlic_hex"])
        assert rc == 0 and got["form"] == "garlic" and got["blocks"] == nsr["blocks"]
        rc, es = run("make-es", "--state", a, "--index", "3", "--blocks", '[{"type": 254, "size": 2}]')
        rc, got = run("open-es", "--state", b, "--msg", es["body_hex"])
        assert rc == 0 and got["tag_index"] == 3 and got["blocks"] == [{"type": 254, "name": "Padding", "size": 2}]
        rc, err = run("open-es", "--state", b, "--msg", "00" * 24)
        assert rc == 1 and "error" in err
        rc, err = run("open-router", "--priv", "00")
        assert rc == 2 and "error" in err


def main():
    tests = [(n, f) for n, f in sorted(globals().items()) if n.startswith("test_")]
    for name, fn in tests:
        fn()
        print("ok", name)
    print("all %d passed" % len(tests))


if __name__ == "__main__":
    main()
