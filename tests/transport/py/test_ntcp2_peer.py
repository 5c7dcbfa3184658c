#!/usr/bin/env python3
"""Self-test of ntcp2_peer.py: SipHash and HKDF known answers, the handshake
state after every step recomputed here by hand from the plain formulas, the
frame layout, the router record writer, and Alice against Bob over loopback
for versions 2 and 4.  Plain python3; prints "N passed, N failed"."""
import hashlib
import json
import select
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
try:
    import ntcp2_peer as peer
except ImportError as e:
    print("SKIP: python3 cryptography is missing (%s)" % e)
    sys.exit(0)
import routerinfo  # noqa: E402  (put on the path by ntcp2_peer)

from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402
from cryptography.hazmat.primitives.kdf.hkdf import HKDF  # noqa: E402

PEER = os.path.join(HERE, "ntcp2_peer.py")
HAS_MLKEM = peer.mlkem is not None and hasattr(peer.mlkem, "MLKEM768PrivateKey")


def H(data):
    return hashlib.sha256(data).digest()


def kdf(salt, ikm, info, n):
    # cryptography's own HKDF, not the peer's
    return HKDF(hashes.SHA256(), n, salt, info).derive(ikm)


def x25519(priv, pub):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pub))


def pub_of(priv):
    return peer.raw_public(X25519PrivateKey.from_private_bytes(priv))


def aes(key, iv, data):
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(data) + e.finalize()


def aead(key, n, ad, data):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + n.to_bytes(8, "little"), data, ad)


class SipHashTest(unittest.TestCase):
    # the paper's vectors: key 00..0f, message 00 01 .. (len - 1), output as bytes
    VECTORS = ["310e0edd47db6f72", "fd67dc93c539f874", "5a4fa9d909806c0d", "2d7efbd796666785",
               "b7877127e09427cf", "8da699cd64557618", "cee3fe586e46c9cb", "37d1018bf50002ab",
               "6224939a79f5f593", "b0e4a90bdf82009e", "f3b9dd94c5bb5d7a", "a7ad6b22462fb3f4",
               "fbe50e86bc8f1e75", "903d84c02756ea14", "eef27a8e90ca23f7", "e545be4961ca29a1"]

    def test_published_vectors(self):
        key = bytes(range(16))
        for n, want in enumerate(self.VECTORS):
            self.assertEqual(peer.siphash24(key, bytes(range(n))).hex(), want, "length %d" % n)


class HKDFTest(unittest.TestCase):
    def test_rfc5869(self):
        ikm = b"\x0b" * 22
        self.assertEqual(peer.hkdf(bytes(range(13)), ikm, bytes(range(0xf0, 0xfa)), 42).hex(),
                         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                         "34007208d5b887185865")
        self.assertEqual(peer.hkdf(b"", ikm, b"", 42).hex(),
                         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
                         "9d201395faa4b61a96c8")

    def test_no_input_key_is_empty_input_key(self):
        salt = bytes(range(32))
        self.assertEqual(peer.hkdf(salt, b"", b"ask", 32), kdf(salt, b"", b"ask", 32))


class NoiseInitTest(unittest.TestCase):
    def test_constants(self):
        # ck = SHA-256(name), hh = SHA-256(ck), written down once
        table = {2: ("72e842c545e18080d39c4493bb91d7edf228981771218c1f624e206f28d32f71",
                     "49ff483fc404b9b26b11943672ff05b561270331ba89b8fc3315938757dd3d1e"),
                 4: ("b9c3445611cc80ecca15de37a41ab6c6fb59db83eb1e9d7e2763a8a534ec53d1",
                     "0bcd38afcfb7aaeb2573b84f748302948b53f542ce3f23dccc9ae9b021ab48ff")}
        names = {2: b"Noise_XKaesobfse+hs2+hs3_25519_ChaChaPoly_SHA256",
                 4: b"Noise_XKhfsaesobfse+hs2+hs3_25519+MLKEM768_ChaChaPoly_SHA256"}
        rs = bytes(range(32))
        for version, (ck, hh) in table.items():
            self.assertEqual(peer.protocol_name(version), names[version])
            n = peer.Noise(version, rs)
            self.assertEqual(n.ck.hex(), ck)
            self.assertEqual(n.h, H(bytes.fromhex(hh) + rs))


def fixed_router(seed, netid=2):
    me = peer.LocalRouter(netid)
    me.static = X25519PrivateKey.from_private_bytes(bytes([seed]) * 32)
    me.static_pub = peer.raw_public(me.static)
    me.iv = bytes([seed + 1]) * 16
    me.hash = bytes([seed + 2]) * 32
    return me


def run_handshake(va, vb, ri=b"R" * 100, pad=None, clock=None):
    """Alice and Bob in memory; returns (alice, bob, msg1, msg2, msg3, request info)."""
    clock = clock or (lambda: 1700000000.0)
    alice, bob = fixed_router(0x10), fixed_router(0x40)
    a = peer.Handshake(alice, va, bob.hash, bob.static_pub, bob.iv,
                       eph=X25519PrivateKey.from_private_bytes(b"\x21" * 32), pad=pad, clock=clock)
    b = peer.Handshake(bob, vb, eph=X25519PrivateKey.from_private_bytes(b"\x51" * 32), pad=pad, clock=clock)
    msg1, p1 = a.session_request(ri)
    extra = b.process_request_x(msg1[:64])
    req = b.process_request_options(msg1[:64 + extra])
    b.apply_padding(msg1[req["unpadded"]:])
    self_len = req["unpadded"] + req["padding"]
    assert self_len == len(msg1)
    msg2, p2 = b.session_created()
    head = a.created_head_length()
    created = a.process_created(msg2[:head])
    a.apply_padding(msg2[head:head + created["padding"]])
    msg3 = a.session_confirmed()
    plain = b.process_confirmed(msg3)
    assert plain == a.m3p2_plain
    return a, b, msg1, msg2, msg3, req


class HandshakeByHandTest(unittest.TestCase):
    """Version 2 with fixed keys, no padding: every ck and h recomputed here."""

    def test_steps(self):
        ri = b"R" * 100
        a, b, msg1, msg2, msg3, _ = run_handshake(2, 2, ri, pad=0)
        x, y, sa, sb = b"\x21" * 32, b"\x51" * 32, b"\x10" * 32, b"\x40" * 32
        X, Y, SA, SB = pub_of(x), pub_of(y), pub_of(sa), pub_of(sb)
        bob_hash, bob_iv = b"\x42" * 32, b"\x41" * 16
        ts = 1700000000
        expect = []

        ck = H(b"Noise_XKaesobfse+hs2+hs3_25519_ChaChaPoly_SHA256")
        h = H(H(ck) + SB)
        expect.append(("init", ck, h))
        h = H(h + X)
        ck, k = kdf(ck, x25519(x, SB), b"", 64)[:32], kdf(ck, x25519(x, SB), b"", 64)[32:]
        expect.append(("es", ck, h))
        m3p2 = bytes([2]) + struct.pack(">H", len(ri) + 1) + b"\0" + ri
        options = struct.pack(">BBHHHII", 2, 2, 0, len(m3p2) + 16, 0, ts, 0)
        c = aead(k, 0, h, options)
        h = H(h + c)
        expect.append(("options", ck, h))
        self.assertEqual(msg1, aes(bob_hash, bob_iv, X) + c)

        h = H(h + Y)
        out = kdf(ck, x25519(y, X), b"", 64)
        ck, k = out[:32], out[32:]
        expect.append(("ee", ck, h))
        c2 = aead(k, 0, h, struct.pack(">HHIII", 0, 0, 0, ts, 0))
        h = H(h + c2)
        expect.append(("options", ck, h))
        self.assertEqual(msg2, aes(bob_hash, msg1[16:32], Y) + c2)

        p1 = aead(k, 1, h, SA)
        h = H(h + p1)
        expect.append(("part1", ck, h))
        out = kdf(ck, x25519(sa, Y), b"", 64)
        ck, k = out[:32], out[32:]
        p2 = aead(k, 0, h, m3p2)
        h = H(h + p2)
        expect.append(("se", ck, h))
        self.assertEqual(msg3, p1 + p2)

        self.assertEqual(a.trace, expect)
        self.assertEqual(b.trace, expect)
        # the final state, written down from the walk above
        self.assertEqual(h.hex(), "e437ff911b88965104ab0eb6173a54d681385c7c1010561a67a24f10a76df1e9")

        ab = kdf(ck, b"", b"", 64)
        ask = kdf(ck, b"", b"ask", 32)
        sip = kdf(kdf(ask, h + b"siphash", b"", 32), b"", b"", 64)
        self.assertEqual(a.keys(), (ab[:32], ab[32:], sip[:32], sip[32:]))
        self.assertEqual(b.keys(), (ab[32:], ab[:32], sip[32:], sip[:32]))
        self.assertEqual(hashlib.sha256(ab + sip).hexdigest(),
                         "2c80752ddd00958bc347ba26e244f618f031e0127d772b4cfdeb93af316a10dc")

    def test_padding_enters_the_hash(self):
        a, b, msg1, msg2, _, req = run_handshake(2, 2, pad=37)
        self.assertEqual((len(msg1), len(msg2), req["padding"]), (101, 101, 37))
        self.assertEqual(a.keys()[0], b.keys()[1])
        self.assertEqual(a.trace, b.trace)
        steps = [s for s, _, _ in b.trace]
        self.assertEqual(steps.count("padding"), 2)
        i = steps.index("padding")
        self.assertEqual(b.trace[i][2], H(b.trace[i - 1][2] + msg1[64:]))

    def forge_request(self, bob, fields, x=b"\x21" * 32):
        """A SessionRequest with the given option fields, built by hand."""
        X, SB = pub_of(x), bob.static_pub
        ck = H(b"Noise_XKaesobfse+hs2+hs3_25519_ChaChaPoly_SHA256")
        h = H(H(H(ck) + SB) + X)
        k = kdf(ck, x25519(x, SB), b"", 64)[32:]
        return aes(bob.hash, bob.iv, X) + aead(k, 0, h, struct.pack(">BBHHHII", *fields))

    def test_request_options(self):
        now = peer.now_seconds()
        cases = [  # (netid, version, m3p2 length, refusal text or None)
            (2, 2, 40, None), (0, 2, 40, None), (7, 2, 40, "networkID 7 mismatch. Expected 2"),
            (2, 3, 40, "version mismatch 3"), (2, 2, 15, "m3p2len=15 is too short"), (2, 2, 16, None)]
        for netid, version, m3p2, text in cases:
            bob = fixed_router(0x40)
            msg = self.forge_request(bob, [netid, version, 0, m3p2, 0, now, 0])
            b = peer.Handshake(bob, 2, pad=0)
            self.assertEqual(b.process_request_x(msg), 0)
            if text is None:
                req = b.process_request_options(msg)
                self.assertEqual((req["netid"], req["m3p2_len"], req["padding"]), (netid, m3p2, 0))
            else:
                with self.assertRaises(peer.PeerError) as err:
                    b.process_request_options(msg)
                self.assertIn(text, str(err.exception))

    def test_clock_skew(self):
        now = float(int(time.time()))
        for off, skewed in ((60, False), (-60, False), (61, True), (-61, True)):
            alice, bob = fixed_router(0x10), fixed_router(0x40)
            a = peer.Handshake(alice, 2, bob.hash, bob.static_pub, bob.iv, pad=0, clock=lambda: now - off)
            b = peer.Handshake(bob, 2, pad=0, clock=lambda: now)
            msg1, _ = a.session_request(b"R" * 20)
            b.process_request_x(msg1)
            self.assertEqual(b.process_request_options(msg1)["clock_skew"], skewed, off)
            # SessionCreated with the same skew is refused by Alice
            msg2, _ = b.session_created()
            if skewed:
                with self.assertRaises(peer.PeerError):
                    a.process_created(msg2)
            else:
                a.process_created(msg2)


@unittest.skipUnless(HAS_MLKEM, "cryptography offers no ML-KEM-768")
class HybridTest(unittest.TestCase):
    def test_v4_lengths_and_agreement(self):
        for _ in range(3):
            a, b, msg1, msg2, _, req = run_handshake(4, 4)
            self.assertTrue(a.mlkem and b.mlkem)
            self.assertTrue(1264 <= len(msg1) <= 2527, len(msg1))
            self.assertTrue(1168 <= len(msg2) <= 2335, len(msg2))
            self.assertEqual([s for s, _, _ in a.trace], [s for s, _, _ in b.trace])
            self.assertEqual(a.trace, b.trace)
            self.assertEqual(a.keys()[:2], b.keys()[1::-1])
        steps = [s for s, _, _ in a.trace if s != "padding"]
        self.assertEqual(steps, ["init", "es", "encap_key", "options", "ee", "kem", "options", "part1", "se"])
        self.assertEqual(a.trace[0][2], H(H(H(peer.protocol_name(4))) + b.me.static_pub))

    def test_plain_request_to_v4_bob(self):
        a, b, msg1, _, _, _ = run_handshake(2, 4)
        self.assertEqual(b.version, 2)
        self.assertTrue(64 <= len(msg1) <= 286)

    def test_v2_bob_refuses_request_bit(self):
        alice, bob = fixed_router(0x10), fixed_router(0x40)
        a = peer.Handshake(alice, 4, bob.hash, bob.static_pub, bob.iv)
        msg1, _ = a.session_request(b"R" * 20)
        b = peer.Handshake(bob, 2)
        with self.assertRaises(peer.PeerError) as err:
            b.process_request_x(msg1)
        self.assertIn("ML-KEM requested but not supported", str(err.exception))


class FrameTest(unittest.TestCase):
    def test_length_mask_byte_order(self):
        # mask = IV[0] + 256 * IV[1]; the masked length goes out big-endian
        iv = bytes([0x12, 0x34, 0, 0, 0, 0, 0, 0])
        self.assertEqual(struct.pack(">H", 0x0100 ^ peer.DataPhase.mask(iv)), b"\x35\x12")

    def pair(self):
        a, b, *_ = run_handshake(2, 2)
        s1, s2 = socket.socketpair()
        return peer.DataPhase(peer.Conn(s1), *a.keys()), peer.DataPhase(peer.Conn(s2), *b.keys()), a, s1, s2

    def test_first_frame_on_the_wire(self):
        da, db, a, s1, s2 = self.pair()
        try:
            k_ab, _, sip_ab, _ = a.keys()
            payload = peer.block(peer.BLK_PADDING, b"")
            da.send_frame(payload)
            wire = s2.recv(100)
            body = aead(k_ab, 0, None, payload)
            iv = peer.siphash24(sip_ab[:16], sip_ab[16:24])
            want = len(body) ^ (iv[0] | iv[1] << 8)
            self.assertEqual(wire, struct.pack(">H", want) + body)
        finally:
            s1.close()
            s2.close()

    def test_blocks_both_ways(self):
        da, db, _, s1, s2 = self.pair()
        deadline = time.monotonic() + 5
        try:
            record = fixed_router(0x70).router_info("127.0.0.1", 12345)
            _, msg = peer.i2np_data_message(300)
            payload = (peer.datetime_block() + peer.block(peer.BLK_OPTIONS, b"\x01\x02")
                       + peer.routerinfo_block(record) + peer.block(peer.BLK_I2NP, msg))
            payload += peer.padding_block(len(payload))
            for _ in range(3):  # several frames: nonces and IVs advance
                da.send_frame(payload)
                _, got = db.recv_frame(deadline)
                self.assertEqual(got, payload)
                db.send_frame(payload)
                self.assertEqual(da.recv_frame(deadline)[1], payload)
            kinds = [peer.describe_block(k, d, 2)["type"] for k, d in peer.parse_blocks(payload)]
            self.assertEqual(kinds, ["DateTime", "Options", "RouterInfo", "I2NP", "Padding"])
            ri = peer.describe_block(*peer.parse_blocks(payload)[2], 2)
            self.assertTrue(ri["valid"])
            da.terminate(0)
            term = peer.describe_block(*peer.parse_blocks(db.recv_frame(deadline)[1])[0], 2)
            self.assertEqual((term["type"], term["frames_received"], term["reason"]), ("Termination", 3, 0))
        finally:
            s1.close()
            s2.close()

    def test_bad_frames(self):
        da, db, _, s1, s2 = self.pair()
        deadline = time.monotonic() + 5
        try:
            # a length that unmasks to 15 is refused
            iv = peer.siphash24(da.send_sip, da.send_iv)
            s1.sendall(struct.pack(">H", 15 ^ peer.DataPhase.mask(iv)))
            with self.assertRaises(peer.PeerError) as err:
                db.recv_frame(deadline)
            self.assertIn("Received length 15 is too short", str(err.exception))
        finally:
            s1.close()
            s2.close()
        da, db, _, s1, s2 = self.pair()
        try:
            # a flipped ciphertext byte fails AEAD and draws a termination with reason 4
            body = da.send_key.encrypt(peer.nonce(0), b"\xfe\0\0", None)
            da.send_iv = peer.siphash24(da.send_sip, da.send_iv)
            s1.sendall(struct.pack(">H", len(body) ^ da.mask(da.send_iv)) + bytes([body[0] ^ 1]) + body[1:])
            with self.assertRaises(peer.PeerError) as err:
                db.recv_frame(deadline)
            self.assertIn("AEAD verification failed", str(err.exception))
            term = peer.parse_blocks(da.recv_frame(deadline)[1])[0]
            self.assertEqual(peer.describe_block(*term, 2)["reason"], 4)
        finally:
            s1.close()
            s2.close()

    def test_padding_sizes(self):
        self.assertEqual(peer.padding_block(10, 2), b"")
        self.assertEqual(peer.padding_block(10, 3), b"\xfe\0\0")
        for _ in range(50):
            self.assertLessEqual(len(peer.padding_block(12, 19)), 3 + 15)
            self.assertLessEqual(len(peer.padding_block(100, 1000)), 3 + 15)


class RouterRecordTest(unittest.TestCase):
    def test_published_and_unpublished(self):
        me = peer.LocalRouter()
        rec = routerinfo.parse(me.router_info("127.0.0.1", 4567, 4), check_reserved=False)
        self.assertTrue(rec["valid"] and rec["signature_valid"])
        ident = rec["identity"]
        self.assertEqual((ident["signing_type"], ident["crypto_type"], ident["length"]), (7, 4, 391))
        self.assertEqual(ident["hash_hex"], me.hash.hex())
        addr = rec["addresses"][0]
        self.assertEqual((addr["style"], addr["host"], addr["port"], addr["protocol_version"]),
                         ("NTCP2", "127.0.0.1", 4567, 4))
        self.assertEqual(addr["s"], routerinfo.b64encode(me.static_pub))
        self.assertEqual(addr["i"], routerinfo.b64encode(me.iv))
        self.assertEqual(addr["options"]["v"], "2")
        self.assertEqual(rec["published_transports"], routerinfo.NTCP2_V4)
        _, found = peer.read_peer_record(me.router_info("127.0.0.1", 4567), 2)
        self.assertEqual((found["s"], found["i"]), (me.static_pub, me.iv))

        rec = routerinfo.parse(me.router_info(), check_reserved=False)
        addr = rec["addresses"][0]
        self.assertTrue(rec["valid"])
        self.assertEqual((addr["host"], addr["i"], addr["options"].get("caps")), (None, None, "4"))
        self.assertEqual(rec["slots"][0], 0)
        with self.assertRaises(peer.PeerError):
            peer.read_peer_record(me.router_info(), 2)


class MessageInputTest(unittest.TestCase):
    def test_loopback_addresses(self):
        for host in ("127.0.0.1", "127.0.0.2", "127.255.255.254", "::1"):
            self.assertEqual(peer.loopback(host)[0], host)
        for host in ("128.0.0.1", "10.0.0.1", "0.0.0.0", "::2", "::", "localhost", "192.0.2.1"):
            with self.assertRaises(peer.PeerError, msg=host):
                peer.loopback(host)

    def test_message_forms(self):
        whole = struct.pack(">BIQH", 18, 0x01020304, 1700000123456, 3) + b"\x00" + b"abc"
        clock = lambda: 1700000000.5  # noqa: E731
        cases = [  # (JSON value, messages)
            ({"type": 20, "id": 5, "expiry": 99, "payload": "0a0b"}, [(20, 5, 99, b"\x0a\x0b")]),
            ([{"type": 1, "id": 0, "payload": ""}, {"hex": whole.hex()}],
             [(1, 0, 1700000060, b""), (18, 0x01020304, 1700000123, b"abc")]),
        ]
        for value, want in cases:
            self.assertEqual(peer.load_messages(json.dumps(value), clock), want)
        lines = "\n".join(json.dumps(m) for m in cases[1][0]) + "\n\n"
        self.assertEqual(peer.load_messages(lines, clock), cases[1][1])
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "m.json")
            with open(path, "w") as f:
                f.write(lines)
            self.assertEqual(peer.load_messages("@" + path, clock), cases[1][1])
            with self.assertRaises(peer.PeerError):
                peer.load_messages("@" + os.path.join(tmp, "missing"))
        msg_type, msg_id, expiry, payload = peer.load_messages('{"type": 3}')[0]
        self.assertEqual((msg_type, payload), (3, b""))
        self.assertLessEqual(abs(expiry - time.time() - 60), 2)
        for bad in ('{"id": 1}', '{"hex": "00"}', '{"type": 1, "payload": "zz"}', "[1]", "{nope"):
            with self.assertRaises(peer.PeerError, msg=bad):
                peer.load_messages(bad)

    def test_short_header(self):
        self.assertEqual(peer.short_i2np(19, 0xAABBCCDD, 2**32 + 7, b"xy"),
                         b"\x13\xaa\xbb\xcc\xdd\x00\x00\x00\x07xy")


def start_bob(tmp, version, extra=()):
    ri = os.path.join(tmp, "bob%d.ri" % version)
    proc = subprocess.Popen([sys.executable, PEER, "listen", "--port", "0", "--write-ri", ri,
                             "--version", str(version), "--once", "--accept-timeout", "10",
                             "--wait", "5", *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ready, _, _ = select.select([proc.stdout], [], [], 15)
    first = json.loads(proc.stdout.readline() or "{}") if ready else {}
    if first.get("event") != "listening":
        proc.kill()
        raise AssertionError("Bob did not start: %s %s" % (first, proc.stderr.read()))
    return proc, first, ri


def lines(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def events(out, name):
    return [e for e in out if e.get("event") == name]


class LoopbackTest(unittest.TestCase):
    def run_pair(self, va, vb, n=3):
        with tempfile.TemporaryDirectory() as tmp:
            bob, first, ri = start_bob(tmp, vb)
            try:
                alice = subprocess.run([sys.executable, PEER, "connect", "--port", str(first["port"]),
                                        "--peer-ri", ri, "--version", str(va), "--send-i2np", str(n)],
                                       capture_output=True, text=True, timeout=30)
                bob_out, bob_err = bob.communicate(timeout=30)
            finally:
                if bob.poll() is None:
                    bob.kill()
                    bob.wait()
        return alice.returncode, lines(alice.stdout), bob.returncode, [first] + lines(bob_out)

    def check_session(self, va, vb, expect_version):
        rc_a, a, rc_b, b = self.run_pair(va, vb)
        self.assertEqual((rc_a, rc_b), (0, 0), (a[-3:], b[-3:]))
        ea, eb = events(a, "established")[0], events(b, "established")[0]
        for key in ("h", "ck_sha256", "k_ab_sha256", "k_ba_sha256", "sip_ab_sha256", "sip_ba_sha256"):
            self.assertEqual(ea[key], eb[key], key)
        self.assertEqual((ea["version"], eb["version"]), (expect_version, expect_version))
        self.assertEqual(events(b, "session_confirmed_received")[0]["peer_hash"],
                         events(a, "start")[0]["own_hash"])
        self.assertEqual(events(a, "start")[0]["peer_hash"], events(b, "listening")[0]["own_hash"])
        # Bob's DateTime and I2NP reach Alice; Alice's three messages reach Bob, then her termination
        a_blocks = [blk["type"] for blk in events(a, "block")]
        self.assertEqual(a_blocks[:2], ["DateTime", "I2NP"])
        sent_by_bob = [e["payload_sha256"] for e in events(b, "i2np_sent")]
        got_by_alice = [blk["payload_sha256"] for blk in events(a, "block") if blk["type"] == "I2NP"]
        self.assertEqual(sent_by_bob, got_by_alice)
        sent = [e["payload_sha256"] for e in events(a, "i2np_sent")]
        got = [blk["payload_sha256"] for blk in events(b, "block") if blk["type"] == "I2NP"]
        self.assertEqual((len(sent), got), (3, sent))
        term = [blk for blk in events(b, "block") if blk["type"] == "Termination"]
        self.assertEqual((term[0]["reason"], term[0]["frames_received"]), (0, 1))
        self.assertTrue(events(b, "done")[0]["terminated_by_peer"])

    def test_version2(self):
        self.check_session(2, 2, 2)

    @unittest.skipUnless(HAS_MLKEM, "cryptography offers no ML-KEM-768")
    def test_version4(self):
        self.check_session(4, 4, 4)

    @unittest.skipUnless(HAS_MLKEM, "cryptography offers no ML-KEM-768")
    def test_plain_alice_to_v4_bob(self):
        self.check_session(2, 4, 2)

    @unittest.skipUnless(HAS_MLKEM, "cryptography offers no ML-KEM-768")
    def test_v4_alice_refused_by_v2_bob(self):
        rc_a, a, rc_b, b = self.run_pair(4, 2, n=0)
        self.assertEqual(rc_b, peer.EXIT_REFUSED)
        self.assertIn("ML-KEM requested but not supported", b[-1]["error"])
        self.assertEqual(rc_a, peer.EXIT_IO)
        self.assertIn("error", a[-1])

    def test_given_messages_on_another_loopback_address(self):
        payloads = [os.urandom(n) for n in (0, 1, 1028, 5000)]
        messages = [{"type": 18 + i, "id": 1000 + i, "expiry": 1800000000 + i, "payload": p.hex()}
                    for i, p in enumerate(payloads)]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "send.json")
            with open(path, "w") as f:
                f.write("\n".join(json.dumps(m) for m in messages))
            bob, first, ri = start_bob(tmp, 2, ["--host", "127.0.0.2"])
            try:
                alice = subprocess.run([sys.executable, PEER, "connect", "--host", "127.0.0.2", "--port",
                                        str(first["port"]), "--peer-ri", ri, "--messages", "@" + path,
                                        "--linger", "0.5"], capture_output=True, text=True, timeout=30)
                bob_out, _ = bob.communicate(timeout=30)
            finally:
                if bob.poll() is None:
                    bob.kill()
                    bob.wait()
        self.assertEqual(alice.returncode, 0, alice.stdout[-2000:])
        self.assertEqual(first["host"], "127.0.0.2")
        got = [(e["i2np_type"], e["msg_id"], e["expiry"], e["payload_hex"])
               for e in events(lines(bob_out), "i2np_received")]
        self.assertEqual(got, [(m["type"], m["id"], m["expiry"], m["payload"]) for m in messages])
        # Bob's own Data message reaches Alice whole
        sent = events(lines(bob_out), "i2np_sent")[0]
        received = events(lines(alice.stdout), "i2np_received")
        self.assertEqual([(e["i2np_type"], e["msg_id"]) for e in received], [(20, sent["msg_id"])])
        self.assertEqual(hashlib.sha256(bytes.fromhex(received[0]["payload_hex"])).hexdigest(),
                         sent["payload_sha256"])

    def test_cli_errors(self):
        with tempfile.TemporaryDirectory() as tmp:
            bad = os.path.join(tmp, "bad.ri")
            with open(bad, "wb") as f:
                f.write(b"\0" * 50)
            good = os.path.join(tmp, "good.ri")
            with open(good, "wb") as f:
                f.write(peer.LocalRouter().router_info("127.0.0.1", 9))
            cases = [  # (arguments, exit code)
                (["connect", "--host", "192.0.2.1", "--port", "1", "--peer-ri", good], peer.EXIT_USAGE),
                (["connect", "--port", "1", "--peer-ri", os.path.join(tmp, "missing")], peer.EXIT_USAGE),
                (["connect", "--port", "1", "--peer-ri", bad], peer.EXIT_USAGE),
                (["connect", "--port", "1", "--peer-ri", good, "--messages", "{bad"], peer.EXIT_USAGE),
                (["connect", "--host", "128.0.0.1", "--port", "1", "--peer-ri", good], peer.EXIT_USAGE),
                (["listen", "--host", "0.0.0.0", "--port", "0", "--write-ri", good], peer.EXIT_USAGE),
            ]
            for argv, code in cases:
                r = subprocess.run([sys.executable, PEER, *argv], capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, code, argv)
                self.assertIn("error", json.loads(r.stdout.splitlines()[-1]), argv)
            # nobody listens: a refused connection, not a hang
            srv = socket.socket()
            srv.bind(("127.0.0.1", 0))
            port = srv.getsockname()[1]
            srv.close()
            r = subprocess.run([sys.executable, PEER, "connect", "--port", str(port), "--peer-ri", good,
                                "--timeout", "3"], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, peer.EXIT_IO)


def run_as_script(module):
    """Runs a module's tests and ends with "N passed, N failed, N skipped"."""
    suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    failed = len(result.failures) + len(result.errors)
    skipped = len(result.skipped)
    print("%d passed, %d failed, %d skipped" % (result.testsRun - failed - skipped, failed, skipped))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    run_as_script(sys.modules[__name__])
