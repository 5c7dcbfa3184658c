#!/usr/bin/env python3
"""Self-test of transit_driver.py against a stand-in transit router built
from the Python models: an NTCP2 responder that answers build records as a
middle hop does, forwards the build to the next ident over the same session,
and re-encrypts TunnelData on the tunnels it accepted. It also sends messages
nobody asked for and can be told to get one step wrong, so the driver's
checks are seen to fail. Plain python3:
python3 tests/tunnel/py/test_transit_driver.py"""
import json
import os
import secrets
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "transport", "py"))
import build_record_model as brm  # noqa: E402
import ntcp2_peer as peer  # noqa: E402
import tunnel_message_model as tmm  # noqa: E402

DRIVER = os.path.join(HERE, "transit_driver.py")
peer.emit = lambda event, **fields: None   # the stand-in's handshake steps are of no interest here
KINDS = {25: "short", 23: "long"}


class StandInRouter(threading.Thread):
    """Answers one session on 127.0.0.1 as a transit router would.
    fault: None, "layer" (TunnelData re-encrypted with a wrong key),
    "msg_id" (forwarded build under another message ID), "same_id"
    (TunnelData forwarded under the message ID it came with)."""

    def __init__(self, tmp, code=0, fault=None):
        super().__init__(daemon=True)
        self.code, self.fault = code, fault
        self.me = peer.LocalRouter()
        self.priv = self.me.crypto.private_bytes_raw()
        self.srv = socket.socket()
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(1)
        self.port = self.srv.getsockname()[1]
        self.ri = os.path.join(tmp, "router.ri")
        with open(self.ri, "wb") as f:
            f.write(self.me.router_info("127.0.0.1", self.port))
        self.tunnels, self.build_times, self.errors = {}, [], []

    def send(self, dp, msg_type, msg_id, expiry, payload):
        dp.send_frame(peer.block(peer.BLK_I2NP, peer.short_i2np(msg_type, msg_id, expiry, payload)))

    def noise(self, dp):
        """Something the driver did not ask for."""
        self.send(dp, 1, secrets.randbits(32), int(time.time()) + 10, os.urandom(50))

    def run(self):
        self.srv.settimeout(20)
        try:
            sock, _ = self.srv.accept()
        except OSError as e:
            self.errors.append("accept: %s" % e)
            return
        conn = peer.Conn(sock)
        try:
            dp, rec = peer.bob_handshake(conn, self.me, 2, 10)
            self.peer_hash = bytes.fromhex(rec["identity"]["hash_hex"])
            dp.send_frame(peer.datetime_block() + peer.routerinfo_block(self.me.router_info("127.0.0.1", self.port)))
            self.noise(dp)
            self.serve(dp)
        except peer.PeerError as e:
            self.errors.append(str(e))
        finally:
            conn.close()
            self.srv.close()

    def serve(self, dp):
        deadline = time.monotonic() + 30
        while True:
            try:
                _, payload = dp.recv_frame(deadline)
            except (peer.PeerTimeout, peer.PeerClosed):
                return
            for kind, data in peer.parse_blocks(payload):
                if kind == peer.BLK_TERMINATION:
                    return
                if kind == peer.BLK_I2NP:
                    msg_type, msg_id, expiry = struct.unpack_from(">BII", data)
                    self.handle(dp, msg_type, msg_id, expiry, data[9:])

    def handle(self, dp, msg_type, msg_id, expiry, payload):
        if msg_type in KINDS:
            self.build_times.append(time.monotonic())
            kind = KINDS[msg_type]
            answered, info = brm.hop_answer(kind, payload, self.priv, self.me.hash, self.code)
            f = info["fields"]
            if bytes.fromhex(f["next_ident"]) != self.peer_hash:
                self.errors.append("next ident is not the session's peer")
                return
            if self.code == 0:
                self.tunnels[f["receive_tunnel_id"]] = (f["next_tunnel_id"], bytes.fromhex(info["keys"]["layer_key"]),
                                                        bytes.fromhex(info["keys"]["iv_key"]))
            self.noise(dp)
            next_id = info["next_msg_id"] ^ (1 if self.fault == "msg_id" else 0)
            self.send(dp, msg_type, next_id, int(time.time()) + 60, answered)
        elif msg_type == 18:
            tunnel = self.tunnels.get(struct.unpack_from(">I", payload)[0])
            if tunnel is None:
                self.errors.append("TunnelData for an unknown tunnel")
                return
            next_tunnel, layer_key, iv_key = tunnel
            if self.fault == "layer":
                layer_key = bytes(32)
            out = struct.pack(">I", next_tunnel) + tmm.apply_layers(payload, [(layer_key, iv_key)], True)[4:]
            self.send(dp, 18, msg_id if self.fault == "same_id" else secrets.randbits(32), expiry, out)


def run_driver(router, *extra):
    p = subprocess.run([sys.executable, DRIVER, "--port", str(router.port), "--peer-ri", router.ri,
                        "--timeout", "10", *extra], capture_output=True, text=True, timeout=90)
    router.join(30)
    return p.returncode, [json.loads(line) for line in p.stdout.splitlines() if line.strip()], p.stderr


def events(lines, name):
    return [e for e in lines if e["event"] == name]


class DriverTest(unittest.TestCase):
    def drive(self, code=0, fault=None, *extra):
        with tempfile.TemporaryDirectory() as tmp:
            router = StandInRouter(tmp, code, fault)
            router.start()
            rc, lines, err = run_driver(router, *extra)
        self.assertEqual(router.errors, [], err[-3000:])
        return rc, lines, router

    def test_both_kinds_accepted(self):
        rc, lines, router = self.drive()
        result = lines[-1]
        self.assertEqual((rc, result["event"], result["ok"]), (0, "result", True), lines)
        forwarded = events(lines, "build_forwarded")
        self.assertEqual([(f["kind"], f["code"], f["layers_ok"]) for f in forwarded],
                         [("short", 0, True), ("long", 0, True)])
        self.assertEqual(len(events(lines, "data_returned")), 4)
        checks = {c["name"] for c in events(lines, "check")}
        for name in ("short.next_msg_id", "long.request_kept", "short.data1.layer", "long.data0.new_msg_id",
                     "long.data1.expiry_kept"):
            self.assertIn(name, checks)
        # what the router sent unasked was passed over
        self.assertGreaterEqual(len(events(lines, "ignored")), 3)
        # the two build requests did not share a burst
        self.assertEqual(len(router.build_times), 2)
        self.assertGreater(router.build_times[1] - router.build_times[0], 0.5)

    def test_declined(self):
        rc, lines, _ = self.drive(30, None, "--expect-code", "30", "--kind", "short")
        self.assertEqual(rc, 0, lines)
        self.assertEqual([f["code"] for f in events(lines, "build_forwarded")], [30])
        self.assertEqual(events(lines, "data_sent"), [])
        rc, lines, _ = self.drive(30, None, "--kind", "long")
        self.assertEqual(rc, 1)
        self.assertEqual(lines[-1]["failed"], ["long.code"])

    def test_faults_are_caught(self):
        cases = [("layer", ["short.data0.layer", "short.data1.layer"]),
                 ("same_id", ["short.data0.new_msg_id", "short.data1.new_msg_id"]),
                 ("msg_id", ["short.next_msg_id"])]
        for fault, failed in cases:
            rc, lines, _ = self.drive(0, fault, "--kind", "short")
            self.assertEqual((rc, lines[-1]["failed"]), (1, failed), fault)

    def test_no_router(self):
        with tempfile.TemporaryDirectory() as tmp:
            router = StandInRouter(tmp)
            router.srv.close()
            p = subprocess.run([sys.executable, DRIVER, "--port", str(router.port), "--peer-ri", router.ri,
                                "--timeout", "3"], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, peer.EXIT_IO)
        self.assertFalse(json.loads(p.stdout.splitlines()[-1])["ok"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
