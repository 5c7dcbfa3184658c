#!/usr/bin/env python3
"""Self-test of the Python SSU2 peer: header protection and nonces against
known answers, the handshake transcript recomputed from the plain formulas,
our Alice against our Bob in memory (versions 2, 3, 4, Retry and NewToken,
fragments, admission refusals, resends, path challenge), the signed relay
and peer-test data, and the peer and the relay over loopback UDP.

  python3 -m unittest test_ssu2_peer      (from this folder)
  python3 test_ssu2_peer.py               (prints "N passed, N failed, N skipped")

Without `cryptography` the whole module is skipped; without node (ML-KEM-512)
the version-3 cases are.  With VANTRO_REQUIRE_ORACLES=1 a missing oracle fails.
"""
import hashlib
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
REQUIRE = os.environ.get("VANTRO_REQUIRE_ORACLES") == "1"

MISSING = None
try:
    import ssu2_header as hdr
    import ssu2_peer as peer
    import ssu2_signed as signed
    import ssu2_driver as driver
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
    # the plain formulas, with cryptography's own HKDF and X25519
    from test_ntcp2_peer import H, kdf, x25519, pub_of, run_as_script
except ImportError as _e:
    if REQUIRE:
        raise
    MISSING = "python3 cryptography is missing (%s)" % _e

    def load_tests(loader, tests, pattern):
        """Without cryptography the module is one skipped test saying why."""
        class Missing(unittest.TestCase):
            def test_cryptography(self):
                self.skipTest(MISSING)
        return unittest.TestSuite([Missing("test_cryptography")])

HAS_V3 = MISSING is None and peer.mlkem_available(3)
HAS_V4 = MISSING is None and peer.mlkem_available(4)
PEER = os.path.join(HERE, "ssu2_peer.py")
RELAY = os.path.join(HERE, "ssu2_relay.py")


def versions():
    return [v for v in (2, 3, 4) if {3: HAS_V3, 4: HAS_V4}.get(v, True) or REQUIRE]


def run_tool(script, requests):
    r = subprocess.run([sys.executable, os.path.join(HERE, script)], input="\n".join(
        json.dumps(q) for q in requests) + "\n", capture_output=True, text=True, timeout=120)
    lines = r.stdout.splitlines()
    assert r.returncode == 0 and len(lines) == len(requests), (r.stdout, r.stderr)
    return [ln if ln.startswith("ERROR") else json.loads(ln) for ln in lines]


# ----------------------------------------------------------------- headers

class HeaderTest(unittest.TestCase):
    def test_chacha20_starts_at_block_1(self):
        # the RFC 8439 encryption example runs with counter 1
        key, nonce = bytes(range(32)), bytes.fromhex("000000000000004a00000000")
        text = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
                b"the future, sunscreen would be it.")
        self.assertEqual(hdr.chacha20(key, nonce, text)[:32].hex(),
                         "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b")
        self.assertEqual(hdr.header_mask(key, nonce), hdr.chacha20(key, nonce, bytes(64))[:8])

    def test_nonces_and_packet_number(self):
        self.assertEqual(hdr.create_nonce(1).hex(), "000000000100000000000000")
        self.assertEqual(hdr.create_nonce(258).hex(), "000000000201000000000000")
        header = hdr.pack_header(0, 258, hdr.DATA, 0)
        self.assertEqual(header[8:12].hex(), "00000102")
        self.assertEqual(hdr.create_nonce(hdr.parse_header(header)["packet_num"]), hdr.create_nonce(258))

    def test_connection_ids_are_little_endian(self):
        header = hdr.pack_header(0x0102030405060708, 7, hdr.TOKEN_REQUEST, 2, 2)
        self.assertEqual(header.hex(), "0807060504030201" "00000007" "0a020200")
        self.assertEqual(hdr.pack_extension(0x1122334455667788, 0)[:8].hex(), "8877665544332211")
        self.assertEqual(hdr.parse_header(header)["dest_id"], 0x0102030405060708)

    def test_second_confirmed_fragment_header(self):
        h = hdr.parse_header(hdr.pack_header(5, 0, hdr.SESSION_CONFIRMED, 0x12))
        self.assertEqual((h["packet_num"], h["byte13"], h["netid"], h["flags"]), (0, 0x12, 0, 0))

    def test_masks_every_row_both_ways(self):
        rng = random.Random(7)
        intro, ck, data_key = (bytes(rng.getrandbits(8) for _ in range(n)) for n in (32, 32, 64))
        for ptype in hdr.KEY_TABLE:
            k1, k2, _ = hdr.packet_keys(ptype, intro, ck, data_key)
            if ptype == hdr.DATA:
                self.assertEqual((k1, k2), (intro, data_key[32:]))
            elif ptype == hdr.SESSION_CREATED:
                self.assertEqual(k2, kdf(ck, b"", b"SessCreateHeader", 32))
            elif ptype == hdr.SESSION_CONFIRMED:
                self.assertEqual(k2, kdf(ck, b"", b"SessionConfirmed", 32))
            else:
                self.assertEqual(k2, intro)
            ext = hdr.EXT_LEN[ptype]
            clear = bytes(rng.getrandbits(8) for _ in range(16 + ext + 200))
            masked = hdr.mask_header(clear, k1, k2, ext)
            self.assertEqual(masked[16 + ext:], clear[16 + ext:])
            self.assertNotEqual(masked[:16], clear[:16])
            self.assertEqual(hdr.unmask_header(masked, k1, k2, ext), clear, ptype)
            # the masks come from the last 24 bytes: touching any of them spoils the header
            for i in range(1, 25):
                spoiled = bytearray(masked)
                spoiled[-i] ^= 0x40
                self.assertNotEqual(hdr.unmask_header(bytes(spoiled), k1, k2, ext)[:16], clear[:16], (ptype, i))
            # word 1 by hand: ChaCha20 of zeros under k1 with the 12 bytes 24 from the end
            want = bytes(a ^ b for a, b in zip(clear[:8], hdr.chacha20(k1, clear[-24:-12], bytes(8))))
            self.assertEqual(masked[:8], want)

    def test_a_tail_reaching_into_the_extension_cannot_be_unmasked(self):
        # the sender masks before it encrypts the extension, the receiver
        # unmasks what it got: the last 24 bytes must lie past the extension
        intro = bytes(range(32))
        short = bytes(range(55))            # 16 + 16 + 23: byte 31 is both
        self.assertNotEqual(hdr.unmask_header(hdr.mask_header(short, intro, intro, 16), intro, intro, 16), short)
        ok = bytes(range(56))
        self.assertEqual(hdr.unmask_header(hdr.mask_header(ok, intro, intro, 16), intro, intro, 16), ok)

    def test_sealed_packets_open_and_refuse_tampering(self):
        intro, data_key = bytes(32), bytes(range(64))
        for ptype in (hdr.TOKEN_REQUEST, hdr.RETRY, hdr.PEER_TEST, hdr.HOLE_PUNCH, hdr.DATA):
            header = hdr.pack_header(99, 258, ptype, 2 if ptype != hdr.DATA else 1, 2 if ptype != hdr.DATA else 0)
            ext = hdr.pack_extension(42, 0) if ptype != hdr.DATA else b""
            payload = bytes(40)
            dg = hdr.seal(ptype, header, ext, payload, intro=intro, data_key=data_key)
            fields, plain = hdr.open_packet(ptype, dg, intro=intro, data_key=data_key)
            self.assertEqual((plain, fields["packet_num"], fields["dest_id"]), (payload, 258, 99))
            # AEAD by hand: key, nonce of the packet number, the clear header as associated data
            key = data_key[:32] if ptype == hdr.DATA else intro
            self.assertEqual(dg[16 + len(ext):], ChaCha20Poly1305(key).encrypt(
                b"\0\0\0\0" + struct.pack("<Q", 258), payload, header + ext))
            bad = bytearray(dg)
            bad[20 + len(ext)] ^= 1
            with self.assertRaises(hdr.HeaderError):
                hdr.open_packet(ptype, bytes(bad), intro=intro, data_key=data_key)

    def test_tool_mode(self):
        k = "11" * 32
        dg = (bytes(range(48)) + bytes(20)).hex()
        out = run_tool("ssu2_header.py", [
            {"cmd": "nonce", "n": 258},
            {"cmd": "mask", "type": 10, "intro": k, "datagram": dg},
            {"cmd": "keys", "type": "SessionConfirmed", "intro": k, "ck": "22" * 32},
            {"cmd": "header", "dest_id": "1", "packet_num": 258, "type": 6, "byte13": 1},
            {"cmd": "bogus"}])
        self.assertEqual(out[0]["nonce"], "000000000201000000000000")
        back = run_tool("ssu2_header.py", [{"cmd": "unmask", "type": 10, "intro": k, "datagram": out[1]["datagram"]}])
        self.assertEqual(back[0]["datagram"], dg)
        self.assertEqual(out[2]["k2"], kdf(bytes.fromhex("22" * 32), b"", b"SessionConfirmed", 32).hex())
        self.assertEqual(out[3]["header"], "0100000000000000000001020601" "0000")
        self.assertTrue(out[4].startswith("ERROR"))


# ------------------------------------------------------------- Noise, keys

class NoiseTest(unittest.TestCase):
    def test_names_and_initial_state(self):
        rs, bob_hash = bytes(range(32)), bytes(range(32, 64))
        names = {2: b"Noise_XKchaobfse+hs1+hs2+hs3_25519_ChaChaPoly_SHA256",
                 3: b"Noise_XKhfschaobfse+hs1+hs2+hs3_25519+MLKEM512_ChaChaPoly_SHA256",
                 4: b"Noise_XKhfschaobfse+hs1+hs2+hs3_25519+MLKEM768_ChaChaPoly_SHA256"}
        for v, name in names.items():
            n = peer.Noise(v, rs, bob_hash)
            ck = H(name)
            h = H(H(ck) + rs)
            if v > 2:
                h = H(h + bob_hash)
            self.assertEqual((n.ck, n.h), (ck, h), v)

    def test_data_phase_keys(self):
        ck = bytes(range(32))
        keydata = kdf(ck, b"", b"", 64)
        ab, ba = peer.data_phase_keys(ck)
        self.assertEqual(ab, kdf(keydata[:32], b"", b"HKDFSSU2DataKeys", 64))
        self.assertEqual(ba, kdf(keydata[32:], b"", b"HKDFSSU2DataKeys", 64))
        self.assertNotEqual(ab, ba)


class MLKEMHelperTest(unittest.TestCase):
    def test_node_helper_agrees_with_cryptography(self):
        # the two independent ML-KEM-768 implementations from one seed; the
        # helper's 512 then serves version 3 with the same code
        if not (HAS_V3 and HAS_V4):
            if REQUIRE:
                self.fail("node helper or ML-KEM-768 missing")
            self.skipTest("node helper or ML-KEM-768 missing")
        seed = bytes(range(64))
        out = peer.NodeKem.ask({"cmd": "keygen", "size": 768, "seed": seed.hex()})
        mine = peer.py_mlkem.MLKEM768PrivateKey.from_seed_bytes(seed)
        self.assertEqual(out["ek"], mine.public_key().public_bytes_raw().hex())
        enc = peer.NodeKem.ask({"cmd": "encaps", "size": 768, "ek": out["ek"], "msg": "11" * 32})
        self.assertEqual(mine.decapsulate(bytes.fromhex(enc["ct"])).hex(), enc["ss"])
        pair = peer.KemPair(3, seed)
        ct, ss = peer.KemPeerKey(3, pair.public).encapsulate()
        self.assertEqual((len(pair.public), len(ct)), (800, 768))
        self.assertEqual(pair.decapsulate(ct), ss)


# -------------------------------------------------------------------- acks

class AckTest(unittest.TestCase):
    def ack(self, received, rpn, room=1500):
        body = peer.ack_block(set(received), rpn, room)[3:]
        through, acnt = struct.unpack_from(">IB", body)
        return through, acnt, [tuple(body[i:i + 2]) for i in range(5, len(body), 2)]

    def test_examples(self):
        self.assertEqual(self.ack([], 10), (10, 10, []))
        self.assertEqual(self.ack([8, 9, 10], 5), (10, 2, [(2, 6)]))
        self.assertEqual(self.ack([300], 1), (300, 0, [(255, 0), (43, 2)]))
        self.assertEqual(len(peer.ack_block(set(), 10)), 8)
        # a run of 300 below ack-through: acnt 255 and a leading (0, 45)
        through, acnt, ranges = self.ack(list(range(10, 311)), 5)
        self.assertEqual((through, acnt, ranges[0]), (310, 255, (0, 45)))
        self.assertLessEqual(len(self.ack([8, 9, 10, 20, 30, 40], 5, room=10)[2]), 1)
        self.assertIsNone(peer.ack_block(set(), 3, room=7))

    def test_reader_walks_the_ranges(self):
        for received, rpn in (([8, 9, 10], 5), ([300], 1), ([20, 21, 40, 41, 42, 100], 3)):
            acked, through = peer.read_ack(peer.ack_block(set(received), rpn)[3:])
            self.assertEqual(acked, set(received) | set(range(rpn + 1)), received)
        # nacks beyond first - 1 end the walk: only the top run counts
        acked, _ = peer.read_ack(struct.pack(">IB", 10, 2) + bytes([200, 1]))
        self.assertEqual(acked, {8, 9, 10})


# ------------------------------------------------------------ in memory

def pair(version=2, **kw):
    events = []
    out = peer.pair_in_memory(version, lambda e, **k: events.append(dict(k, event=e)), **kw)
    out["events"] = events
    return out


def names(out, side=None):
    return [e["event"] for e in out["events"] if (side is None or e.get("side") == side) and e["event"] != "block"]


class HandshakeTest(unittest.TestCase):
    def test_versions_with_retry(self):
        for v in versions():
            with self.subTest(version=v):
                out = pair(v, send=2, sizes=[100, 2500])
                self.assertTrue(out["delivered_ok"], out)
                self.assertTrue(out["keys_match"])
                self.assertEqual(out["version"], v)
                a = names(out, "alice")
                self.assertEqual(a[:3], ["token_request_sent", "retry_received", "session_request_sent"])

    def test_mlkem_frames(self):
        for v, frame in ((3, 816), (4, 1200)):
            if v not in versions():
                continue
            out = pair(v)
            sent = [e for e in out["events"] if e["event"] == "session_request_sent"][0]
            self.assertEqual(sent["mlkem_frame"], frame)

    def test_alice_at_version_2_ignores_pq(self):
        out = pair(2, bob_opts={"version": 4})
        self.assertEqual(out["version"], 2)
        self.assertTrue(out["alice"].state == peer.ST_ESTABLISHED)

    def test_version_4_needs_room(self):
        if 4 not in versions():
            self.skipTest("no ML-KEM-768")
        # Bob's MTU gives a max payload of 1257: a version-4 request gets a
        # Retry with reason 20 and a zero token
        out = pair(4, bob_opts={"mtu": 1317})
        retry = [e for e in out["events"] if e["event"] == "retry_received"]
        self.assertEqual((retry[-1]["termination"], retry[-1]["token"]), (20, "00" * 8))
        self.assertEqual(pair(4, bob_opts={"mtu": 1318})["version"], 4)

    def test_transcript_by_hand(self):
        a_s, a_e, b_s, b_e = (bytes([n]) * 32 for n in (1, 3, 2, 4))
        bob_intro, bob_hash = bytes([6]) * 32, bytes([7]) * 32
        res = driver.run_handshake({"version": 2, "alice_static": a_s.hex(), "alice_eph": a_e.hex(),
                                    "bob_static": b_s.hex(), "bob_eph": b_e.hex(), "bob_intro": bob_intro.hex(),
                                    "alice_intro": (bytes([5]) * 32).hex(), "bob_hash": bob_hash.hex()})
        self.assertTrue(res["established"], res["failure"])
        dgs = {d["type_name"]: d for d in res["datagrams"] if "type_name" in d}
        req = bytes.fromhex(dgs["SessionRequest"]["hex"])
        clear = bytes.fromhex(dgs["SessionRequest"]["header"]) + bytes.fromhex(dgs["SessionRequest"]["ext"])
        self.assertEqual(hdr.mask_header(clear + req[64:], bob_intro, bob_intro, 48), req)
        x, y = pub_of(a_e), pub_of(b_e)
        self.assertEqual(clear[32:64], x)
        ck = H(b"Noise_XKchaobfse+hs1+hs2+hs3_25519_ChaChaPoly_SHA256")
        h = H(H(H(ck) + pub_of(b_s)) + clear[:32])
        h = H(h + x)
        out = kdf(ck, x25519(a_e, pub_of(b_s)), b"", 64)
        ck, k = out[:32], out[32:]
        plain = ChaCha20Poly1305(k).decrypt(bytes(12), req[64:], h)
        self.assertEqual(plain[0], peer.BLK_DATETIME)
        h = H(h + req[64:])
        self.assertEqual({k: res["trace"][0][k] for k in ("side", "step", "h", "ck")},
                         {"side": "alice", "step": "session_request", "h": h.hex(), "ck": ck.hex()})
        created = dgs["SessionCreated"]
        k2 = kdf(ck, b"", b"SessCreateHeader", 32)
        self.assertEqual(res["alice"]["session_created_k2"], k2.hex())
        cdg = bytes.fromhex(created["hex"])
        cclear = bytes.fromhex(created["header"]) + bytes.fromhex(created["ext"])
        self.assertEqual(cclear[32:64], y)
        h = H(H(h + cclear[:32]) + y)
        out = kdf(ck, x25519(a_e, y), b"", 64)
        ck, k = out[:32], out[32:]
        blocks = peer.parse_blocks(ChaCha20Poly1305(k).decrypt(bytes(12), cdg[64:], h))
        kinds = [b[0] for b in blocks]
        self.assertEqual(kinds[:2], [peer.BLK_DATETIME, peer.BLK_ADDRESS])
        self.assertIn(peer.BLK_NEW_TOKEN, kinds)
        h = H(h + cdg[64:])
        # SessionConfirmed: static key under nonce 0 of this k, then MixKey(se)
        conf = bytes.fromhex(dgs["SessionConfirmed"]["hex"])
        k2c = kdf(ck, b"", b"SessionConfirmed", 32)
        header = hdr.unmask_header(conf, bob_intro, k2c)[:16]
        self.assertEqual((header[12], header[13], struct.unpack_from(">I", header, 8)[0]), (2, 1, 0))
        h = H(h + header)
        self.assertEqual(ChaCha20Poly1305(k).decrypt(hdr.create_nonce(1), conf[16:64], h), pub_of(a_s))
        h = H(h + conf[16:64])
        out = kdf(ck, x25519(a_s, y), b"", 64)
        ck = out[:32]
        ab, ba = peer.data_phase_keys(ck)
        self.assertEqual((res["alice"]["send_key"], res["bob"]["send_key"]), (ab.hex(), ba.hex()))
        self.assertEqual((res["alice"]["receive_key"], res["bob"]["receive_key"]), (ba.hex(), ab.hex()))

    def test_steps_replay_a_handshake(self):
        keys = {"alice_static": "01" * 32, "alice_eph": "03" * 32, "bob_static": "02" * 32, "bob_eph": "04" * 32,
                "bob_intro": "06" * 32, "alice_intro": "05" * 32, "bob_hash": "07" * 32}
        bob_pub = pub_of(bytes([2]) * 32).hex()
        for v in versions():
            res = driver.run_handshake(dict(keys, version=v, token="0102030405060708", mlkem_seed="08" * 64,
                                            encaps_msg="09" * 32, fragments=2))
            sent = {}
            for d in res["datagrams"]:
                sent.setdefault(d.get("type_name"), []).append(d["hex"])
            tr = {(t["side"], t["step"]): t for t in res["trace"]}
            b = driver.run_bob_read_request(dict(keys, version=v, datagram=sent["SessionRequest"][0],
                                                 encaps_msg="09" * 32, now_ms=res["bob_time_ms"]))
            self.assertTrue(b["accepted"], b.get("why"))
            self.assertEqual(b["trace"][0]["h"], tr[("bob", "session_request")]["h"])
            if v != 4:   # Python's ML-KEM-768 draws its own encapsulation
                self.assertEqual(b["answers"], sent["SessionCreated"])   # the same bytes again
            t = tr[("alice", "session_request")]
            a = driver.run_alice_read_created(dict(keys, version=v, datagram=sent["SessionCreated"][0], ck=t["ck"],
                                                   h=t["h"], mlkem_seed="08" * 64, bob_static_pub=bob_pub))
            self.assertTrue(a["accepted"], a.get("why"))
            self.assertEqual(a["trace"][0]["h"], tr[("alice", "session_created")]["h"])
            t = tr[("bob", "session_created")]
            c = driver.run_bob_read_confirmed(dict(keys, version=v, datagrams=sent["SessionConfirmed"][::-1],
                                                   ck=t["ck"], h=t["h"], k=t["k"], n=t["n"]))
            self.assertTrue(c["accepted"], c.get("why"))
            self.assertEqual((c["receive_key"], c["send_key"]), (res["bob"]["receive_key"], res["bob"]["send_key"]))
            self.assertEqual(c["alice_static"], pub_of(bytes([1]) * 32).hex())

    def test_new_token_skips_the_retry(self):
        out = pair(2)
        net, alice, bob = out["net"], out["alice_peer"], out["bob_peer"]
        first = out["alice"]
        first.request_termination(peer.REASON_NORMAL)
        net.run(lambda: first.state in (peer.ST_CLOSING_CONFIRMED, peer.ST_TERMINATED), max_ms=5000)
        bob_rec = bob.me.ssu2_record("127.0.0.1", 20002)
        _, addr = peer.read_peer_record(bob_rec, 2)
        before = len(out["events"])
        second = alice.connect(("127.0.0.1", 20002), addr, bob.me.hash)
        net.run(lambda: second.state == peer.ST_ESTABLISHED, max_ms=10000)
        later = [e["event"] for e in out["events"][before:] if e.get("side") == "alice"]
        self.assertEqual(second.state, peer.ST_ESTABLISHED)
        self.assertEqual(later[0], "session_request_sent")
        self.assertNotIn("token_request_sent", later)
        self.assertNotIn("retry_received", later)

    def test_confirmed_in_two_fragments_either_order(self):
        for order in ("12", "21"):
            first = 1 if order == "12" else 2
            for opts in ({"fragments": 2, "fragment_order": order}, {"fragments": 2, "repeat_fragment": first,
                                                                     "fragment_order": order}):
                out = pair(2, alice_opts=opts, send=1)
                self.assertTrue(out["delivered_ok"], (opts, out["bob_failure"]))
                got = [e for e in out["events"] if e["event"] == "confirmed_fragment_received"]
                self.assertEqual([e["fragment"] for e in got], [0, 1] if order == "12" else [1, 0])
                if opts.get("repeat_fragment"):
                    self.assertIn("confirmed_fragment_ignored", names(out, "bob"))

    def test_big_record_needs_two_fragments(self):
        def record(me, now):
            return me.ssu2_record(published_ms=now, props={"x%02d" % i: os.urandom(60).hex() for i in range(14)})
        out = pair(2, alice_record=record, send=1)
        self.assertTrue(out["delivered_ok"], out["bob_failure"])
        sent = [e for e in out["events"] if e["event"] == "session_confirmed_sent"][0]
        self.assertEqual(sent["fragments"], 2)
        self.assertEqual(sent["byte13"], [0x02, 0x12])


class AdmissionTest(unittest.TestCase):
    """What our Bob refuses, from Alice's scripted knobs."""

    def refused(self, out):
        return out["bob_failure"][0] if out["bob_failure"] else None

    def test_session_request_sizes(self):
        for size, ok in ((89, False), (90, True)):
            out = pair(2, alice_opts={"request_size": size})
            refused = [e for e in out["events"] if e["event"] == "session_request_refused"]
            self.assertEqual(not refused, ok, size)
            req = [e for e in out["events"] if e["event"] == "session_request_sent"]
            self.assertEqual(req[0]["length"], size)

    def test_clock_skew(self):
        for skew, ok in ((60, True), (61, False), (-61, False)):
            out = pair(2, alice_opts={"skew": skew, "token": "0102030405060708"})
            if ok:
                self.assertEqual(out["alice_state"], "established", skew)
            else:
                retry = [e for e in out["events"] if e["event"] == "retry_received"]
                self.assertEqual((retry[-1]["termination"], retry[-1]["token"]), (7, "00" * 8))
                self.assertEqual(out["alice_failure"][1], peer.EXIT_REFUSED)

    def test_foreign_token_gets_a_fresh_one(self):
        out = pair(2, alice_opts={"token": "0102030405060708"})
        retry = [e for e in out["events"] if e["event"] == "retry_received"]
        self.assertEqual(len(retry), 1)
        self.assertNotEqual(retry[0]["token"], "00" * 8)
        self.assertEqual(out["alice_state"], "established")
        self.assertEqual(len(out["bob_peer"].established_sessions), 1)

    def test_confirmed_header_cases(self):
        for opts, why in (({"fragment_total": 3}, "Too many fragments"),
                          ({"confirmed_pn": 1}, "Non zero packet number")):
            out = pair(2, alice_opts=dict(opts, confirmed_resend=False))
            self.assertIn(why, self.refused(out) or "", opts)
            self.assertNotEqual(out["alice_state"], "established")
        # the shortest fragment whose header can be unmasked at all is 40
        # bytes; a 31-byte one reaches no session (its word-1 mask reads
        # header bytes) and the handshake stays open
        out = pair(2, alice_opts={"fragments": 2, "short_fragment": 40})
        self.assertEqual(out["alice_state"], "established")
        out = pair(2, alice_opts={"fragments": 2, "short_fragment": 31, "confirmed_resend": False})
        self.assertNotEqual(out["alice_state"], "established")
        self.assertNotIn("session_confirmed_received", names(out, "bob"))

    def test_records(self):
        now = int(time.time() * 1000)
        cases = [(dict(published_ms=now - 91 * 60000), "too old"),
                 (dict(published_ms=now + 3 * 60000), "from future"),
                 (dict(published_ms=now - 89 * 60000), None),
                 (dict(router_version="0.9.57"), "too old in SessionConfirmed"),
                 (dict(router_version="0.9.57", caps="OR"), None),
                 (dict(netid=78), "verification failed"),
                 (dict(spoil_signature=True), "verification failed"),
                 (dict(static_pub=bytes(32)), "Wrong static key"),
                 (dict(host="127.0.0.2", port=9), "Host mismatch"),
                 (dict(host="127.0.0.1", port=9), None)]
        for knobs, why in cases:
            def record(me, t, knobs=knobs):
                k = dict(knobs)
                k.setdefault("published_ms", t)
                return me.ssu2_record(**k)
            out = pair(2, alice_record=record)
            if why:
                self.assertIn(why, self.refused(out) or "", knobs)
            else:
                self.assertIsNone(out["bob_failure"], knobs)
                self.assertEqual(out["alice_state"], "established", knobs)

    def test_ipv6_host_check_uses_the_prefix(self):
        for host, ok in (("::2", True), ("1::1", False)):
            def record(me, t, host=host):
                return me.ssu2_record(host, 9, published_ms=t)
            out = pair(2, v6=True, alice_record=record)
            self.assertEqual(out["bob_failure"] is None, ok, (host, out["bob_failure"]))


def data_of(out, side, event="data_received"):
    return [e for e in out["events"] if e["event"] == event and e.get("side") == side]


def reassembled(packets):
    """The short form rebuilt by hand from the fragment blocks of packets."""
    first, follow = b"", {}
    for _, payload, _ in packets:
        for kind, body in peer.parse_blocks(payload):
            if kind == peer.BLK_FIRST_FRAGMENT:
                first = body
            elif kind == peer.BLK_FOLLOW_ON:
                follow[body[0] >> 1] = body
    return first + b"".join(follow[n][5:] for n in sorted(follow)), follow


class DataPhaseTest(unittest.TestCase):
    def established(self, **kw):
        out = pair(2, **kw)
        self.assertTrue(out["alice_state"] == "established", out.get("alice_failure"))
        return out

    def test_cutting_follows_the_max_payload_size(self):
        out = self.established()
        a = out["alice"]
        a.recv_pn = 40                     # something to acknowledge
        m = a.mps
        for size in (m - 2, m - 1, 2 * m, 5 * m + 17, 60000):
            msg = peer.i2np_short(20, 77, 99, bytes(random.Random(size).getrandbits(8) for _ in range(size - 9)))
            packets = a.fragment_packets(msg)
            with self.subTest(size=size):
                self.assertTrue(all(len(p) <= m for _, p, _ in packets))
                kinds = [[k for k, _ in peer.parse_blocks(p)] for _, p, _ in packets]
                self.assertEqual(kinds[0][:2], [peer.BLK_ACK, peer.BLK_FIRST_FRAGMENT])
                whole, follow = reassembled(packets)
                self.assertEqual(whole, msg)
                numbers = sorted(follow)
                self.assertEqual(numbers, list(range(1, len(numbers) + 1)))
                self.assertEqual([n for n in numbers if follow[n][0] & 1], [numbers[-1]])
                flags = [f for _, _, f in packets]
                self.assertEqual(flags[:-1], [0] * (len(flags) - 1))
                if len(numbers) <= 2:
                    self.assertEqual(flags[-1], 0)
        # however large the random shrink, the FirstFragment is cut (a message
        # just over one packet leaves the most slack)
        msg = peer.i2np_short(20, 78, 99, bytes(m - 1 - 9))
        for seed in range(300):
            a.rng = random.Random(seed)
            self.assertIsNotNone(a.fragment_packets(msg), seed)

    def test_packing_behind_the_ack_block(self):
        out = self.established()
        a, net = out["alice"], out["net"]
        m = a.mps
        sent = len(data_of(out, "alice", "data_sent"))
        # exactly M - 3 goes whole, one byte more goes fragmented
        a.send_messages([peer.i2np_short(20, 1, 99, bytes(m - 3 - 9)),
                         peer.i2np_short(20, 2, 99, bytes(m - 2 - 9))])
        new = data_of(out, "alice", "data_sent")[sent:]
        self.assertEqual(new[0]["kind"], "whole")
        self.assertNotIn(peer.BLK_ACK, new[0]["blocks"])     # the Ack block is left out: L + 8 >= M
        self.assertEqual([e["kind"] for e in new[1:3]], ["first", "follow-on 1"])
        net.run(lambda: not a.sent, max_ms=5000)
        # small messages share packets behind one Ack block; only the last asks for an Ack
        sent = len(data_of(out, "alice", "data_sent"))
        a.send_messages([peer.i2np_short(20, 10 + i, 99, bytes(500)) for i in range(7)])
        new = data_of(out, "alice", "data_sent")[sent:]
        self.assertEqual([e["blocks"][:3] for e in new[:3]], [[peer.BLK_ACK, 3, 3]] * 3)
        self.assertEqual([e["flags"] for e in new], [0] * (len(new) - 1) + [1])
        net.run(lambda: not a.sent, max_ms=5000)

    def test_a_large_ack_block_is_cut_to_fit(self):
        out = self.established()
        a = out["alice"]
        a.recv_pn, a.out_of_seq = 1, set(range(3, 200, 3))   # many gaps: a long Ack block
        ack = a.ack_or_nothing(a.mps)
        size = a.mps - 3 - 20                                  # fits only behind a shorter block
        before = len(data_of(out, "alice", "data_sent"))
        a.send_messages([peer.i2np_short(20, 5, 99, bytes(size - 9))])
        e = data_of(out, "alice", "data_sent")[before]
        self.assertEqual(e["blocks"][:2], [peer.BLK_ACK, peer.BLK_I2NP])
        self.assertGreater(len(ack), 20)
        payload = a.sent[e["packet_num"]].payload
        ack_len = 3 + struct.unpack_from(">H", payload, 1)[0]
        self.assertEqual(ack_len % 2, 0)
        self.assertLessEqual(ack_len + 3 + size, a.mps)
        self.assertEqual(payload[3:ack_len], ack[3:ack_len])   # the same block, ranges cut off

    def test_the_window_holds_the_queue(self):
        out = self.established(bob_opts={"withhold_acks": True})
        a = out["alice"]
        a.send_messages([peer.i2np_short(20, 100 + i, 99, bytes(1300)) for i in range(30)])
        self.assertEqual(len(a.sent), peer.MIN_WINDOW + 1)      # up to window + 1 outstanding
        self.assertEqual(len(a.queue), 30 - peer.MIN_WINDOW - 1)
        self.assertFalse(a.send_queue())
        self.assertEqual(len(a.sent), peer.MIN_WINDOW + 1)
        # fragments ignore the window
        a.send_messages([peer.i2np_short(20, 999, 99, bytes(5000))])
        self.assertEqual(len(a.queue), 30 - peer.MIN_WINDOW - 1 + 1)

    def test_driver_packs_one_pass(self):
        gaps = list(range(3, 60, 3))
        cases = [  # request, blocks (type, body size) of each packet without Padding, flags, left queued
            ({"sizes": [100, 100], "outstanding": 17}, [], [], 2),
            ({"sizes": [100, 100], "outstanding": 16}, [[(12, 5), (3, 100), (3, 100)]], [1], 0),
            ({"sizes": [1437, 1438]}, [[(3, 1437)], [(12, 5), (4, None)], [(5, None)]], [0, 0, 0], 0),
            ({"sizes": [1417], "receive_pn": 1, "received": gaps}, [[(12, 17), (3, 1417)]], [0], 0),
            ({"sizes": [1417], "withhold_acks": True}, [[(3, 1417)]], [1], 0),
        ]
        for req, want, flags, left in cases:
            with self.subTest(req=req):
                out = driver.serve(dict(req, cmd="send_queue"))
                got = [[(t, n) for t, n in p["blocks"] if t != peer.BLK_PADDING] for p in out["packets"]]
                # None: a fragment of any size
                self.assertEqual([[(t, n if w is not None else None) for (t, n), (_, w) in zip(g, wp)]
                                  for g, wp in zip(got, want)], want)
                self.assertEqual([len(g) for g in got], [len(w) for w in want])
                self.assertEqual([p["flags"] for p in out["packets"]], flags)
                self.assertEqual(out["queued"], left)
                self.assertTrue(all(p["length"] <= 1440 for p in out["packets"]))

    def test_fragment_orders(self):
        for how in ("inorder", "followons-first", "reverse", "shuffle", "2,3,0,1", "3,2,1,0", "1,1,0"):
            out = pair(2, send=3, sizes=[5000, 9000, 200], alice_opts={"fragment_send": how},
                       bob_opts={"fragment_send": how})
            self.assertTrue(out["delivered_ok"], how)
            sent = [e for e in data_of(out, "alice", "data_sent") if e.get("msg_id")]
            kinds = [e["kind"] for e in sent if e["msg_id"] == sent[0]["msg_id"]]
            last = "follow-on %d" % (len(kinds) - 1)
            want = {"inorder": "first", "followons-first": "follow-on 1", "reverse": last,
                    "2,3,0,1": "follow-on 2", "3,2,1,0": "follow-on 3", "1,1,0": "follow-on 1"}.get(how)
            if want:
                self.assertEqual(kinds[0], want, how)
            if how == "followons-first":
                self.assertEqual(kinds[-1], "first")
            if how == "1,1,0":
                self.assertEqual(kinds[:3], ["follow-on 1", "follow-on 1", "first"])

    def test_reassembly_rules(self):
        msg = peer.i2np_short(20, 0x01020304, 99, bytes(range(256)) * 12)
        first, follow = driver._Fragments(1220).fragment_blocks(msg)
        self.assertGreaterEqual(len(follow), 2)
        want = hashlib.sha256(msg[9:]).hexdigest()
        for order in ([first] + follow, follow[::-1] + [first], follow[1:] + [first, follow[0]],
                      [follow[0], follow[0], first] + follow[1:],
                      # a resent FirstFragment after a follow-on was taken in
                      [first, follow[0], first] + follow[1:]):
            out = driver.run_reassemble({"blocks": [b.hex() for b in order]})
            self.assertEqual([d["body_sha256"] for d in out["delivered"]], [want])
            self.assertEqual(out["delivered"][0]["length"], len(msg))
        for n in (0, 64):
            bad = bytearray(follow[0])
            bad[3] = n * 2
            out = driver.run_reassemble({"blocks": [first.hex(), bytes(bad).hex()] + [b.hex() for b in follow[1:]]})
            self.assertEqual(out["delivered"], [], n)
        # a FirstFragment shorter than the short header starts nothing
        short = peer.block(peer.BLK_FIRST_FRAGMENT, msg[:8])
        out = driver.run_reassemble({"blocks": [short.hex()] + [b.hex() for b in follow]})
        self.assertEqual((out["delivered"], out["incomplete"]), ([], [0x01020304]))

    def test_withheld_acks_show_resends(self):
        out = pair(2, send=1, sizes=[300], bob_opts={"withhold_acks": True})
        a, b = out["alice"], out["bob"]
        out["net"].run(lambda: out["bob_peer"].peer_terminated is not None, max_ms=60000)
        resent = [e for e in out["events"] if e["event"] == "data_resent" and e.get("side") == "alice"]
        seen = [e for e in out["events"] if e["event"] == "resend_seen" and e.get("side") == "bob"]
        self.assertEqual(len(resent), 6)
        self.assertEqual(len(seen), 6)
        self.assertEqual(len({e["packet_num"] for e in seen}), 6)            # new packet numbers
        self.assertEqual(len({e["payload_sha256"] for e in seen}), 1)        # same payload
        gaps = [e["since_previous_ms"] for e in seen]
        for k, gap in enumerate(gaps, 1):                                     # k x RTO after the previous
            self.assertAlmostEqual(gap, k * peer.INITIAL_RTO, delta=20)
        self.assertIn("too_many_resends", names(out, "alice"))
        self.assertEqual(len(b.delivered), 1)                                # the duplicates are dropped
        # the receive log holds each packet's number, time, blocks and payload
        log = [e for e in data_of(out, "bob") if peer.BLK_I2NP in e["blocks"]]
        self.assertEqual(len(log), 7)
        self.assertEqual(len({e["payload"] for e in log}), 1)
        self.assertEqual([e["flags"] for e in log], [1, 0, 0, 1, 1, 1, 1])   # from the second resend on
        self.assertEqual(hashlib.sha256(bytes.fromhex(log[0]["payload"])).hexdigest(), log[0]["payload_sha256"])
        self.assertEqual(out["bob_peer"].peer_terminated, peer.REASON_RESENDS)

    def test_acks_resume_after_resends(self):
        out = pair(2, send=3, sizes=[300, 4000], bob_opts={"withhold_acks": True, "resume_acks_after": 2})
        a, b, net = out["alice"], out["bob"], out["net"]
        net.run(lambda: not a.sent, max_ms=30000)
        self.assertEqual(a.state, peer.ST_ESTABLISHED)
        self.assertEqual(a.sent, {})
        self.assertIn("acks_resumed", names(out, "bob"))
        self.assertEqual(len(b.delivered), 3)
        self.assertEqual(max(e["count"] for e in data_of(out, "bob", "resend_seen")), 3)

    def test_repeated_retry_and_first_fragment(self):
        # every datagram twice: a second Retry must not restart the handshake,
        # a second FirstFragment must not restart its message. Bob reads the
        # second copy of a SessionRequest as a SessionConfirmed with the wrong
        # header key: about once in 256 handshakes its type comes out as 2 and
        # its packet number as not 0, which ends Bob's handshake as the
        # SessionConfirmed rules have it. That run says nothing of either
        # point, and another run (new keys) is made.
        for _ in range(5):
            out = pair(2, send=4, sizes=[5000, 200], drop=None, dup=True)
            if out["bob_failure"] != ("Non zero packet number in SessionConfirmed", peer.EXIT_REFUSED):
                break
        self.assertTrue(out["delivered_ok"], (out.get("alice_failure"), out.get("bob_failure")))
        self.assertIn("retry_ignored", names(out, "alice"))

    def test_loss_is_repaired(self):
        drops = {3, 6, 9, 12, 15}
        for _ in range(3):
            out = pair(2, send=6, sizes=[100, 3000], drop=lambda n, dg: n in drops)
            # When Bob's first Ack is lost, Alice's next SessionConfirmed gets
            # a quick ack only because its header, unmasked with the data
            # keys, shows another type than Data; about one handshake in 256
            # it shows Data, fails authentication and is dropped, and Bob,
            # with nothing to send here, never acks. That is the protocol,
            # not a loss left unrepaired: such a pair is made again.
            stuck = out["alice_state"] == "session_confirmed_sent" and "data_refused" in names(out, "bob")
            if not stuck:
                break
        self.assertTrue(out["delivered_ok"], out.get("alice_failure"))

    def test_path_challenge_is_answered(self):
        for how, matched in (("echo", True), ("wrong", False), ("none", None)):
            with self.subTest(how=how):
                out = pair(2, bob_opts={"path_response": how})
                a, b, net = out["alice"], out["bob"], out["net"]
                a.remote = ("127.0.0.1", 20002)
                a.send_path_challenge(("127.0.0.1", 20002))
                value = a.path_challenge[0]
                net.run(lambda: a.path_result is not None, max_ms=1000)
                if matched is None:
                    self.assertIsNone(a.path_result)
                    self.assertEqual(a.path_challenge[0], value)
                    continue
                self.assertEqual(a.path_result["matched"], matched)
                self.assertEqual(bytes.fromhex(a.path_result["response"]) == value, matched)
                self.assertEqual(a.path_challenge is None, matched)

    def test_a_new_endpoint_is_checked_before_the_move(self):
        out = pair(2)
        a, b, net = out["alice"], out["bob"], out["net"]
        alice_peer = out["alice_peer"]
        del net.peers[alice_peer.endpoint]
        alice_peer.endpoint = ("127.0.0.1", 20009)
        net.add(alice_peer)
        a.send_messages([peer.i2np_short(20, 5, 99, bytes(100))])
        net.run(lambda: b.remote == alice_peer.endpoint, max_ms=2000)
        self.assertEqual(b.remote, ("127.0.0.1", 20009))
        self.assertIn("path_challenge_sent", names(out, "bob"))
        self.assertIn("path_response_sent", names(out, "alice"))
        self.assertTrue([e for e in out["events"] if e["event"] == "path_response_received"
                         and e["side"] == "bob" and e["matched"]])

    def test_termination_reason_is_reported(self):
        out = pair(2)
        a, b, net = out["alice"], out["bob"], out["net"]
        a.request_termination(3)
        net.run(lambda: a.state == peer.ST_CLOSING_CONFIRMED, max_ms=2000)
        self.assertEqual(out["bob_peer"].peer_terminated, 3)
        self.assertEqual(a.state, peer.ST_CLOSING_CONFIRMED)      # Bob answered with reason 1


# ----------------------------------------------------------- signed data

class SignedDataTest(unittest.TestCase):
    SEED = bytes(range(32))
    BOB, CHARLIE, ALICE = b"\xb0" * 32, b"\xc0" * 32, b"\xa0" * 32

    def test_sizes(self):
        v4, v6 = signed.encode_endpoint(("127.0.0.1", 9000)), signed.encode_endpoint(("::1", 9000))
        rr = lambda ep: signed.relay_request_data(self.BOB, self.CHARLIE, signed.relay_request_fields(1, 2, 3, 2, ep))  # noqa: E731
        self.assertEqual((len(rr(v4)), len(rr(v6))), (100, 112))
        resp = lambda code, ep: signed.relay_response_data(self.BOB, signed.relay_response_fields(code, 1, 3, ep))  # noqa: E731
        self.assertEqual((len(resp(0, v4)), len(resp(0, v6)), len(resp(5, b""))), (64, 76, 58))
        pt = signed.peer_test_fields(1, 3, v4)
        self.assertEqual(len(signed.peer_test_data("peer_test_alice", self.BOB, pt)), 64)
        self.assertEqual(len(signed.peer_test_data("peer_test_charlie", self.BOB, pt, self.ALICE)), 96)
        pt6 = signed.peer_test_fields(1, 3, v6)
        self.assertEqual(len(signed.peer_test_data("peer_test_charlie", self.BOB, pt6, self.ALICE)), 108)
        self.assertEqual(len(signed.signed_data(bytes(100), bytes(50))), 128)

    def test_layouts_by_hand(self):
        ep = signed.encode_endpoint(("127.0.0.1", 9000))
        self.assertEqual(ep.hex(), "23287f000001")
        body, sig, data = signed.build("relay_request", self.SEED, self.BOB, self.CHARLIE, nonce=0x11223344,
                                       tag=5, timestamp=6, version=2, endpoint=ep)
        self.assertEqual(data, b"RelayRequestData" + self.BOB + self.CHARLIE + body[1:15 + 6])
        self.assertEqual(body[:15].hex(), "00" "11223344" "00000005" "00000006" "02" "06")
        body, sig, data = signed.build("relay_response", self.SEED, self.BOB, code=0, nonce=7, timestamp=8,
                                       endpoint=ep, token=b"T" * 8)
        self.assertEqual(data, b"RelayAgreementOK" + self.BOB + body[2:12 + 6])
        self.assertEqual((body[1], body[10], body[11], body[-8:]), (0, 2, 6, b"T" * 8))
        body, sig, data = signed.build("peer_test_charlie", self.SEED, self.BOB, alice_hash=self.ALICE,
                                       nonce=9, timestamp=10, endpoint=ep)
        self.assertEqual(data, b"PeerTestValidate" + self.BOB + self.ALICE + body[:16])

    def test_sign_and_verify_every_kind(self):
        pub = signed.public_of(self.SEED)
        ep = signed.encode_endpoint(("::1", 1))
        for kind in ("relay_request", "relay_response", "peer_test_alice", "peer_test_charlie"):
            body, sig, _ = signed.build(kind, self.SEED, self.BOB, self.CHARLIE, self.ALICE, nonce=1, tag=2,
                                        timestamp=3, endpoint=ep, token=bytes(8))
            self.assertTrue(signed.check(kind, pub, body, self.BOB, self.CHARLIE, self.ALICE)[0], kind)
            self.assertFalse(signed.check(kind, pub, body, self.CHARLIE, self.BOB, self.ALICE)[0], kind)
            bad = bytearray(body)
            bad[3] ^= 1
            self.assertFalse(signed.check(kind, pub, bytes(bad), self.BOB, self.CHARLIE, self.ALICE)[0], kind)

    def test_tool_round_trip(self):
        out = run_tool("ssu2_signed.py", [
            {"cmd": "keygen", "seed": self.SEED.hex()},
            {"cmd": "sign", "kind": "relay_request", "seed": self.SEED.hex(), "bob_hash": self.BOB.hex(),
             "charlie_hash": self.CHARLIE.hex(), "nonce": 1, "tag": 2, "timestamp": 3, "endpoint": "127.0.0.1:9"}])
        res = run_tool("ssu2_signed.py", [
            {"cmd": "verify", "kind": "relay_request", "public": out[0]["public"], "body": out[1]["body"],
             "bob_hash": self.BOB.hex(), "charlie_hash": self.CHARLIE.hex()}])
        self.assertTrue(res[0]["valid"])


class RelayReadingTest(unittest.TestCase):
    def test_long_headers_are_named_and_others_not(self):
        import ssu2_relay
        intro, other = bytes([1]) * 32, bytes([2]) * 32
        for ptype in (hdr.TOKEN_REQUEST, hdr.RETRY, hdr.PEER_TEST, hdr.HOLE_PUNCH):
            dg = hdr.seal(ptype, hdr.pack_header(1, 2, ptype, 4, 2), hdr.pack_extension(3, 0), bytes(30),
                          intro=intro)
            self.assertEqual(ssu2_relay.classify(dg, [other, intro], 2), (ptype, 4, 2))
            self.assertIsNone(ssu2_relay.classify(dg, [other], None))
        data = hdr.seal(hdr.DATA, hdr.pack_header(1, 2, hdr.DATA, 0), b"", bytes(30), intro=intro,
                        data_key=bytes(64))
        self.assertIsNone(ssu2_relay.classify(data, [intro], 2))


# -------------------------------------------------------------- over UDP

def spawn(args, out_path):
    f = open(out_path, "w")
    return subprocess.Popen([sys.executable, *args], stdout=f, stderr=subprocess.STDOUT), f


def wait_for(pred, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return False


def events_of(path):
    out = []
    with open(path) as f:
        for line in f:
            if line.startswith("{"):
                out.append(json.loads(line))
    return out


class UdpTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.procs = []

    def tearDown(self):
        for p, f in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
            f.close()
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def start(self, args, name):
        p, f = spawn(args, self.path(name))
        self.procs.append((p, f))
        return p

    def bob(self, extra, host="127.0.0.1"):
        ri = self.path("bob.ri")
        p = self.start([PEER, "listen", "--host", host, "--write-ri", ri, "--accept-timeout", "60", "--wait", "10",
                        *extra], "bob.out")
        self.assertTrue(wait_for(lambda: os.path.exists(ri)), "Bob wrote no record")
        return p, ri

    def alice(self, ri, extra, host="127.0.0.1"):
        r = subprocess.run([sys.executable, PEER, "connect", "--host", host, "--peer-ri", ri, "--timeout", "60",
                            "--wait", "10", *extra], capture_output=True, text=True, timeout=150)
        return r.returncode, [json.loads(ln) for ln in r.stdout.splitlines() if ln.startswith("{")]

    def test_versions_and_the_new_token(self):
        for v in versions():
            with self.subTest(version=v):
                bob, ri = self.bob(["--version", str(v), "--sessions", "2", "--send-i2np", "2",
                                    "--i2np-sizes", "300,3500", "--expect-i2np", "2"])
                code, ev = self.alice(ri, ["--version", str(v), "--connections", "2", "--send-i2np", "2",
                                           "--i2np-sizes", "200,4000", "--expect-i2np", "2"])
                self.assertEqual(code, 0, ev[-3:])
                self.assertEqual(bob.wait(timeout=60), 0)
                kinds = [e.get("event") for e in ev]
                self.assertEqual(kinds.count("established"), 2)
                # The first connection asks for a token (once per attempt: a
                # loaded machine may let one attempt time out); the second
                # uses the one the first session gave.
                first = kinds.index("established")
                retries = kinds[:first].count("retry_received")
                self.assertTrue(1 <= retries <= kinds[:first].count("connect_timeout") + 1, ev)
                self.assertEqual(kinds[first:].count("retry_received"), 0)
                self.assertTrue(all(e["all_acked"] for e in ev if e.get("event") == "acks"))
                self.assertEqual([e["version"] for e in ev if e.get("event") == "established"], [v, v])
                os.unlink(ri)

    def test_ipv6_and_migration(self):
        bob, ri = self.bob(["--send-i2np", "1", "--expect-i2np", "1"], host="::1")
        code, ev = self.alice(ri, ["--send-i2np", "1", "--expect-i2np", "1", "--migrate"], host="::1")
        self.assertEqual(code, 0, ev[-3:])
        bob.wait(timeout=60)
        bob_ev = events_of(self.path("bob.out"))
        self.assertIn("path_challenge_sent", [e.get("event") for e in bob_ev])
        self.assertIn("path_response_sent", [e.get("event") for e in ev])

    def test_through_the_lossy_relay(self):
        bob, ri = self.bob(["--version", "2", "--send-i2np", "10", "--i2np-sizes", "200,3000", "--expect-i2np", "10",
                            "--wait", "30"])
        port = json.loads(open(self.path("bob.out")).readline())["port"]
        relay = self.start([RELAY, "--listen", "127.0.0.1:0", "--target", "127.0.0.1:%d" % port, "--drop", "10",
                            "--dup", "5", "--reorder", "5", "--seed", "4", "--record", ri, "--lifetime", "90"],
                           "relay.out")
        self.assertTrue(wait_for(lambda: open(self.path("relay.out")).readline().startswith("PORT ")))
        rport = int(open(self.path("relay.out")).readline().split()[1])
        code, ev = self.alice(ri, ["--port", str(rport), "--send-i2np", "10", "--i2np-sizes", "100,4000",
                                   "--expect-i2np", "10", "--wait", "30"])
        self.assertEqual(code, 0, ev[-3:])
        self.assertEqual(bob.wait(timeout=60), 0)
        relay.terminate()
        relay.wait(timeout=10)
        lines = [json.loads(ln) for ln in open(self.path("relay.out")).read().splitlines()[1:]]
        seen = {(e["type_name"], e["version"]) for e in lines if e.get("event") == "packet"}
        self.assertIn(("TokenRequest", 2), seen)
        self.assertIn(("SessionRequest", 2), seen)
        self.assertEqual(lines[-1]["event"], "summary")

    def test_scripted_data_phase(self):
        bob, ri = self.bob(["--withhold-acks", "--resume-acks-after", "1", "--expect-i2np", "2"])
        code, ev = self.alice(ri, ["--send-i2np", "2", "--i2np-sizes", "200,5000", "--fragment-send", "2,3,0,1",
                                   "--send-path-challenge", "--terminate-reason", "3", "--seed", "5", "--wait", "3"])
        self.assertEqual(code, 0, ev[-3:])
        self.assertEqual(bob.wait(timeout=60), 0)
        bob_ev = events_of(self.path("bob.out"))
        by = lambda evs, name: [e for e in evs if e.get("event") == name]
        sent = sorted((e["msg_id"], e["body_sha256"]) for e in by(ev, "i2np_sent"))
        got = sorted((e["msg_id"], e["body_sha256"]) for e in by(bob_ev, "i2np_received"))
        self.assertEqual(got, sent)
        kinds = [e["kind"] for e in by(ev, "data_sent") if e.get("msg_id")]
        self.assertEqual(kinds[:2], ["follow-on 2", "follow-on 3"])
        self.assertTrue(by(bob_ev, "resend_seen"))
        self.assertEqual(len(by(bob_ev, "acks_resumed")), 1)
        self.assertTrue(by(ev, "acks")[0]["all_acked"])
        self.assertEqual([(e["answered"], e["matched"]) for e in by(ev, "path_checked")], [(True, True)])
        self.assertEqual([e["reason"] for e in by(bob_ev, "terminated_by_peer")], [3])
        for e in by(bob_ev, "data_received"):
            self.assertEqual(hashlib.sha256(bytes.fromhex(e["payload"])).hexdigest(), e["payload_sha256"])
            # timed by the kernel's stamp of its arrival, read no earlier
            self.assertEqual(e["clock"], "kernel")
            self.assertTrue(0 <= e["read_ms"] - e["t_ms"] < 60000, e)

    def test_bad_arguments(self):
        good = self.path("good.ri")
        with open(good, "wb") as f:
            f.write(peer.SSU2Router().ssu2_record("127.0.0.1", 9))
        for argv in (["connect", "--host", "192.0.2.1", "--peer-ri", good],
                     ["connect", "--peer-ri", self.path("missing")],
                     ["listen", "--host", "0.0.0.0", "--write-ri", good]):
            r = subprocess.run([sys.executable, PEER, *argv], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, peer.EXIT_USAGE, argv)
        # nobody answers: a time-out, not a hang
        r = subprocess.run([sys.executable, PEER, "connect", "--peer-ri", good, "--timeout", "2"],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, peer.EXIT_IO, r.stdout)


if __name__ == "__main__":
    if MISSING:
        print("0 passed, 0 failed, 1 skipped (%s)" % MISSING)
        sys.exit(0)
    run_as_script(sys.modules[__name__])
