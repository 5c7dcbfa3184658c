#!/usr/bin/env python3
"""Self-test of the independent I2CP client (i2cp_client.py): its payloads
checked with the readers of tests/data/py and tests/destination/py, its
parsers against payloads laid out by hand, and its waits against a scripted
router on a loopback socket, before the router is tested with it."""
import os
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(1, os.path.join(HERE, "..", "..", "transport", "py"))
try:
    import i2cp_client as c
except ImportError as e:
    print("SKIP: python3 cryptography is missing (%s)" % e)
    sys.exit(0)
from test_ntcp2_peer import run_as_script  # noqa: E402  the self-tests' common ending

be, rd = c.be, c.rd


class Payloads(unittest.TestCase):
    def setUp(self):
        self.dest = c.Destination("selftest", 7)
        self.ecdsa = c.Destination("selftest-ecdsa", 1)

    def test_mapping_is_sorted_and_sized(self):
        m = c.mapping({"b": "2", "a": "1"})
        self.assertEqual(m, be(12, 2) + b"\x01a=\x011;\x01b=\x012;")
        self.assertEqual(c.mapping({}), b"\x00\x00")

    def test_frame_layout(self):
        self.assertEqual(c.frame(32, b"xyz"), b"\x00\x00\x00\x03\x20xyz")

    def test_create_session_signature_verifies(self):
        for dest in (self.dest, self.ecdsa):
            p = c.payload_create_session(dest, {"k": "v"}, date=1234)
            ident = c.ri.parse_identity(p)
            n = ident["length"]
            self.assertEqual(p[:n], dest.identity)
            self.assertEqual(p[n:n + 2], be(6, 2))
            self.assertEqual(rd(p, n + 8, 8), 1234)
            signed, sig = p[:n + 16], p[n + 16:]
            self.assertEqual(len(sig), ident["signature_length"])
            self.assertTrue(c.ri.verify(ident["signing_type"], bytes.fromhex(ident["signing_key"]), signed, sig))

    def test_reconfigure_signs_all_but_the_session_id(self):
        p = c.payload_reconfigure_session(0x1234, self.dest, {}, date=5)
        self.assertEqual(p[:2], b"\x12\x34")
        ident = c.ri.parse_identity(p[2:])
        sig_len = ident["signature_length"]
        self.assertTrue(c.ri.verify(7, bytes.fromhex(ident["signing_key"]), p[2:-sig_len], p[-sig_len:]))

    def test_leaseset2_reads_back(self):
        end = c.now_ms() + 600000
        leases = [{"gateway": b"\x11" * 32, "tunnel_id": 77, "end": end}]
        record = self.dest.leaseset2(leases)
        reading = c.ls.parse_ls2(record, c.STORE_LS2, c.now_ms())
        self.assertTrue(reading["valid"], reading)
        self.assertEqual(reading["keys"][0]["type"], 4)
        self.assertEqual(bytes.fromhex(reading["keys"][0]["key"]), self.dest.x25519_public)
        p = c.payload_create_leaseset2(9, record, [(4, self.dest.x25519_private)])
        self.assertEqual(p[:3], b"\x00\x09\x03")
        self.assertEqual(p[3:3 + len(record)], record)
        self.assertEqual(p[3 + len(record):], b"\x01" + be(4, 2) + be(32, 2) + self.dest.x25519_private)

    def test_x25519_pair_matches(self):
        from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
        from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
        pub = X25519PrivateKey.from_private_bytes(self.dest.x25519_private).public_key()
        self.assertEqual(pub.public_bytes(Encoding.Raw, PublicFormat.Raw), self.dest.x25519_public)

    def test_leaseset1_reads_back(self):
        leases = [{"gateway": b"\x22" * 32, "tunnel_id": 5, "end": c.now_ms() + 600000}]
        record = self.dest.leaseset1(leases)
        reading = c.ls.parse_ls1(record, c.now_ms())
        self.assertTrue(reading["valid"], reading)
        p = c.payload_create_leaseset(3, self.dest, record)
        self.assertEqual(len(p), 2 + 20 + 256 + len(record))
        # the ElGamal private key is the public key's exponent
        x = int.from_bytes(self.dest.elgamal_private, "big")
        self.assertEqual(be(pow(2, x, c.ls.ELGAMAL_P), 256), self.dest.elgamal_public)
        self.assertEqual(p[22:278], self.dest.elgamal_private)

    def test_send_message_layouts(self):
        remote = self.ecdsa.identity
        p = c.payload_send_message(7, remote, b"body", 99)
        self.assertEqual(p, be(7, 2) + remote + be(4, 4) + b"body" + be(99, 4))
        q = c.payload_send_message_expires(7, remote, b"body", 99, flags=1, expiration=2)
        self.assertEqual(q[:len(p)], p)
        self.assertEqual(q[len(p):], be(1, 2) + be(2, 6))

    def test_lookups_layouts(self):
        h = bytes(range(32))
        self.assertEqual(c.payload_host_lookup_hash(1, 2, h, timeout=3),
                         be(1, 2) + be(2, 4) + be(3, 4) + b"\x00" + h)
        self.assertEqual(c.payload_host_lookup_name(1, 2, "a.i2p", timeout=3),
                         be(1, 2) + be(2, 4) + be(3, 4) + b"\x01\x05a.i2p")

    def test_data_body_carries_ports_and_protocol(self):
        body = c.data_body(b"hello", c.PROTOCOL_RAW, 11, 12)
        got = c.read_data_body(body)
        self.assertEqual((got["from_port"], got["to_port"], got["protocol"], got["data"]),
                         (11, 12, c.PROTOCOL_RAW, b"hello"))

    def test_repliable_body_verifies(self):
        body = c.repliable_body(self.dest, b"signed")
        reading = c.datagram_codec.verify_data_message(be(len(body), 4) + body)
        self.assertTrue(reading["accepted"], reading)
        self.assertEqual(reading["sender"], self.dest.base64)
        self.assertEqual(bytes.fromhex(reading["payload"]), b"signed")

    def test_b32_of_the_hash(self):
        self.assertTrue(self.dest.b32.endswith(".b32.i2p"))
        self.assertEqual(len(self.dest.b32), 52 + 8)


class Parsers(unittest.TestCase):
    def test_message_status(self):
        p = be(5, 2) + be(6, 4) + b"\x04" + be(7, 4) + be(8, 4)
        got = c.parse_message_status(p)
        self.assertEqual((got["session_id"], got["message_id"], got["status"], got["size"], got["nonce"]),
                         (5, 6, 4, 7, 8))

    def test_request_variable_leaseset(self):
        lease = b"\x33" * 32 + be(9, 4) + be(123456, 8)
        got = c.parse_request_variable_leaseset(be(2, 2) + b"\x01" + lease)
        self.assertEqual(got["count"], 1)
        self.assertEqual(got["leases"][0], {"gateway": b"\x33" * 32, "tunnel_id": 9, "end": 123456})

    def test_host_reply(self):
        ident = c.Destination("reply", 7).identity
        found = c.parse_host_reply(be(1, 2) + be(2, 4) + b"\x00" + ident)
        self.assertEqual((found["result"], found["identity"]), (0, ident))
        missing = c.parse_host_reply(be(1, 2) + be(2, 4) + b"\x01")
        self.assertEqual((missing["result"], missing["identity"]), (1, None))

    def test_set_date_and_limits(self):
        got = c.parse_set_date(be(1000, 8) + b"\x06" + b"0.9.66")
        self.assertEqual((got["date"], got["version"]), (1000, "0.9.66"))
        got = c.parse_bandwidth_limits(be(1, 4) + be(2, 4) + bytes(56))
        self.assertEqual((got["inbound"], got["outbound"], got["rest_zero"], got["length"]), (1, 2, True, 64))

    def test_message_payload(self):
        got = c.parse_message_payload(be(1, 2) + be(2, 4) + be(3, 4) + b"abc")
        self.assertEqual((got["message_id"], got["size"], got["payload"]), (2, 3, b"abc"))


class ScriptedRouter:
    """Accepts one connection and runs script(conn) on a thread."""

    def __init__(self, script):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.received = []
        self.thread = threading.Thread(target=self._run, args=(script,), daemon=True)
        self.thread.start()

    def _run(self, script):
        conn, _ = self.listener.accept()
        conn.settimeout(10)
        self.conn = conn
        try:
            script(self)
        finally:
            conn.close()
            self.listener.close()

    def read_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.conn.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def read_frame(self):
        head = self.read_exact(5)
        payload = self.read_exact(rd(head, 0, 4))
        self.received.append((head[4], payload))
        return head[4], payload

    def send(self, msg_type, payload):
        self.conn.sendall(c.frame(msg_type, payload))


def status(sid, mid, st, nonce):
    return be(sid, 2) + be(mid, 4) + bytes([st]) + be(0, 4) + be(nonce, 4)


class Waits(unittest.TestCase):
    def test_protocol_byte_then_frames_in_order(self):
        def script(r):
            r.first = r.read_exact(1)
            r.read_frame()
            r.send(c.SET_DATE, be(42, 8) + b"\x01x")
        router = ScriptedRouter(script)
        cl = c.Client("127.0.0.1", router.port)
        self.assertEqual(cl.get_date()["date"], 42)
        router.thread.join(10)
        self.assertEqual(router.first, b"\x2a")
        self.assertEqual(router.received, [(c.GET_DATE, b"")])

    def test_other_types_wait_for_their_turn(self):
        def script(r):
            r.read_exact(1)
            r.send(c.MESSAGE_PAYLOAD, be(1, 2) + be(0, 4) + be(1, 4) + b"p")
            r.send(c.MESSAGE_STATUS, status(1, 1, 1, 5))
            r.send(c.MESSAGE_STATUS, status(1, 2, 1, 6))
            r.send(c.MESSAGE_STATUS, status(1, 3, 4, 6))
            r.send(c.MESSAGE_STATUS, status(1, 4, 4, 5))
            r.read_exact(1)
        router = ScriptedRouter(script)
        cl = c.Client("127.0.0.1", router.port)
        self.assertEqual(cl.statuses_until_final(6), [1, 4])
        self.assertEqual(cl.statuses_until_final(5), [1, 4])
        self.assertEqual(cl.message_payload()["payload"], b"p")
        self.assertEqual(cl.message_ids, [(c.MESSAGE_PAYLOAD, 0), (c.MESSAGE_STATUS, 1), (c.MESSAGE_STATUS, 2),
                                          (c.MESSAGE_STATUS, 3), (c.MESSAGE_STATUS, 4)])
        cl.send_raw(b"x")
        router.thread.join(10)

    def test_leaseset_requests_answered_while_waiting(self):
        dest = c.Destination("selftest-open", 7)
        lease = b"\x44" * 32 + be(3, 4) + be(c.now_ms() + 600000, 8)

        def script(r):
            r.read_exact(1)
            r.read_frame()
            r.send(c.SESSION_STATUS, be(0x0102, 2) + b"\x01")
            r.send(c.REQUEST_VARIABLE_LEASESET, be(0x0102, 2) + b"\x01" + lease)
            r.read_frame()
            r.send(c.REQUEST_VARIABLE_LEASESET, be(0x0102, 2) + b"\x01" + lease)
            r.send(c.HOST_REPLY, be(0x0102, 2) + be(9, 4) + b"\x01")
            r.read_frame()
        router = ScriptedRouter(script)
        cl = c.Client("127.0.0.1", router.port)
        cl.open(dest, {})
        self.assertEqual(cl.session_id, 0x0102)
        self.assertEqual(cl.expect(c.HOST_REPLY)["request_id"], 9)
        router.thread.join(10)
        types = [t for t, _ in router.received]
        self.assertEqual(types, [c.CREATE_SESSION, c.CREATE_LEASESET2, c.CREATE_LEASESET2])
        record = router.received[1][1][3:-37]
        self.assertTrue(c.ls.parse_ls2(record, 3, c.now_ms())["valid"])

    def test_background_reader_answers_while_nobody_waits(self):
        dest = c.Destination("selftest-background", 7)
        lease = b"\x55" * 32 + be(4, 4) + be(c.now_ms() + 600000, 8)

        def script(r):
            r.read_exact(1)
            for _ in range(2):
                r.send(c.REQUEST_VARIABLE_LEASESET, be(7, 2) + b"\x01" + lease)
                r.read_frame()
            r.send(c.SET_DATE, be(3, 8) + b"\x00")
            r.read_exact(1)
        router = ScriptedRouter(script)
        cl = c.Client("127.0.0.1", router.port)
        cl.answer_in_background(dest)
        self.assertEqual(cl.wait_first_answer(10)["session_id"], 7)
        # the second is answered too, with nobody waiting on this client
        deadline = time.monotonic() + 10
        while len(router.received) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual([t for t, _ in router.received], [c.CREATE_LEASESET2] * 2)
        self.assertEqual(cl.expect(c.SET_DATE)["date"], 3)
        cl.send_raw(b"x")
        router.thread.join(10)
        self.assertTrue(cl.wait_closed(10))

    def test_close_and_deadline(self):
        def script(r):
            r.read_exact(1)
            r.send(c.SET_DATE, be(1, 8) + b"\x00")
        router = ScriptedRouter(script)
        cl = c.Client("127.0.0.1", router.port)
        self.assertTrue(cl.wait_closed(10))
        self.assertEqual([t for t, _ in cl.pending], [c.SET_DATE])

        def quiet(r):
            r.read_exact(1)
            r.read_exact(1)
        router = ScriptedRouter(quiet)
        cl = c.Client("127.0.0.1", router.port)
        with self.assertRaises(c.Timeout):
            cl.expect(c.SET_DATE, 0.2)
        cl.send_raw(b"x")
        router.thread.join(10)


if __name__ == "__main__":
    run_as_script(sys.modules[__name__])
