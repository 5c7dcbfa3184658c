#!/usr/bin/env python3
"""Self-test of streaming_peer.py: packet layouts byte by byte (first packet
with the remote hash in its NACK slots, 255 NACKs, the option order with an
offline block, signatures over the zeroed field checked with cryptography's
own Ed25519), malformed packets, the Data-payload framing, ping and pong,
the receive rules (reordering, out-of-window drops, the NACK cut), two
engines moving 1 MB each way through a lossy simulated link, and the script
itself over loopback against an engine playing the other side.
Plain python3; prints "N passed, N failed, N skipped"."""
import hashlib
import os
import random
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(1, os.path.join(HERE, "..", "..", "transport", "py"))
try:
    import streaming_peer as sp
except ImportError as e:
    print("SKIP: python3 cryptography is missing (%s)" % e)
    sys.exit(0)
from test_ntcp2_peer import run_as_script  # noqa: E402  the self-tests' common ending
import leaseset  # noqa: E402  (put on the path by streaming_peer)
import routerinfo  # noqa: E402

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey  # noqa: E402

PEER = os.path.join(HERE, "streaming_peer.py")
ALICE, BOB = sp.LocalDestination("selftest/alice"), sp.LocalDestination("selftest/bob")
ALICE_AS_REMOTE, BOB_AS_REMOTE = sp.RemoteDestination(ALICE.identity), sp.RemoteDestination(BOB.identity)
ED25519_IDENTITY_LEN = 391         # 387 + the key certificate's 4 bytes


def ed25519_ok(public, data, signature):
    try:
        Ed25519PublicKey.from_public_bytes(public).verify(signature, data)
        return True
    except Exception:  # noqa: BLE001
        return False


def u16(buf, at):
    return struct.unpack_from(">H", buf, at)[0]


def u32(buf, at):
    return struct.unpack_from(">I", buf, at)[0]


class PacketLayout(unittest.TestCase):
    def test_first_packet_with_remote_hash_in_nack_slots(self):
        p = sp.Packet(0, 0x01020304, 0, 0, sp.hash_as_nacks(BOB.hash), 9,
                      sp.SYNCHRONIZE | sp.FROM_INCLUDED | sp.MAX_PACKET_SIZE_INCLUDED
                      | sp.SIGNATURE_INCLUDED | sp.NO_ACK,
                      from_identity=ALICE.identity, max_packet_size=1730, payload=b"hello")
        wire = sp.encode(p, ALICE)
        self.assertEqual(u32(wire, 0), 0)
        self.assertEqual(u32(wire, 4), 0x01020304)
        self.assertEqual((u32(wire, 8), u32(wire, 12), wire[16]), (0, 0, 8))
        self.assertEqual(wire[17:49], BOB.hash)
        self.assertEqual(wire[49], 9)
        self.assertEqual(u16(wire, 50), 0x04a9)
        k = ED25519_IDENTITY_LEN + 2 + 64
        self.assertEqual(u16(wire, 52), k)
        self.assertEqual(wire[54:54 + ED25519_IDENTITY_LEN], ALICE.identity)
        self.assertEqual(u16(wire, 54 + ED25519_IDENTITY_LEN), 1730)
        sig_at = 54 + ED25519_IDENTITY_LEN + 2
        self.assertEqual(wire[54 + k:], b"hello")
        zeroed = wire[:sig_at] + bytes(64) + wire[sig_at + 64:]
        self.assertTrue(ed25519_ok(ALICE.key.public, zeroed, wire[sig_at:sig_at + 64]))
        self.assertFalse(ed25519_ok(ALICE.key.public, wire, wire[sig_at:sig_at + 64]))
        q = sp.decode(wire, ALICE_AS_REMOTE)
        self.assertEqual(sp.nacks_as_hash(q.nacks), BOB.hash)
        self.assertEqual((q.from_identity, q.max_packet_size, q.payload), (ALICE.identity, 1730, b"hello"))
        self.assertEqual(q.signature_at, sig_at)
        self.assertTrue(sp.verify_signature(q, ALICE_AS_REMOTE))
        self.assertFalse(sp.verify_signature(q, BOB_AS_REMOTE))
        tampered = bytearray(wire)
        tampered[-1] ^= 1
        self.assertFalse(sp.verify_signature(sp.decode(bytes(tampered), ALICE_AS_REMOTE), ALICE_AS_REMOTE))

    def test_ack_with_255_nacks_is_22_plus_1020_bytes(self):
        nacks = list(range(1, 511, 2))
        wire = sp.encode(sp.Packet(7, 8, 0, 511, nacks, 0, 0))
        self.assertEqual(len(wire), 22 + 1020)
        self.assertEqual(wire[16], 255)
        q = sp.decode(wire)
        self.assertEqual((q.nacks, q.ack_through, q.flags, q.option_size), (nacks, 511, 0, 0))
        with self.assertRaises(ValueError):
            sp.encode(sp.Packet(7, 8, 0, 600, range(256), 0, 0))

    def test_options_in_order_with_offline_block(self):
        transient = leaseset.SigningKey(7, "selftest/transient")
        body = struct.pack(">IH", int(time.time()) + 3600, 7) + transient.public
        block = body + ALICE.sign(body)
        flags = (sp.DELAY_REQUESTED | sp.FROM_INCLUDED | sp.MAX_PACKET_SIZE_INCLUDED
                 | sp.OFFLINE_SIGNATURE | sp.SIGNATURE_INCLUDED | sp.CLOSE)
        p = sp.Packet(1, 2, 3, 4, (), 0, flags, delay=0x1234, from_identity=ALICE.identity,
                      max_packet_size=1812, offline=block)
        wire = sp.encode(p, transient)
        at = 22
        self.assertEqual(u16(wire, at), 0x1234)
        self.assertEqual(wire[at + 2:at + 2 + ED25519_IDENTITY_LEN], ALICE.identity)
        at += 2 + ED25519_IDENTITY_LEN
        self.assertEqual(u16(wire, at), 1812)
        self.assertEqual(wire[at + 2:at + 2 + len(block)], block)
        at += 2 + len(block)
        self.assertEqual(len(wire), at + 64)
        self.assertEqual(u16(wire, 20), len(wire) - 22)
        q = sp.decode(wire, BOB_AS_REMOTE)     # FROM decides, not the known identity
        self.assertEqual((q.delay, q.offline, q.signature_at), (0x1234, block, at))
        self.assertTrue(sp.verify_signature(q, ALICE_AS_REMOTE))
        forged = bytearray(wire)
        forged[at - 1] ^= 1                    # the identity's signature over the block
        self.assertFalse(sp.verify_signature(sp.decode(bytes(forged), ALICE_AS_REMOTE), ALICE_AS_REMOTE))

    def test_malformed_packets_fail(self):
        good = sp.encode(sp.Packet(1, 2, 3, 0, (), 0, sp.CLOSE | sp.SIGNATURE_INCLUDED), ALICE)
        ack = sp.encode(sp.Packet(1, 2, 0, 5, [3], 0, 0))
        cases = [
            ("short", good[:21]),
            ("NACKs beyond the packet", ack[:16] + b"\x05" + ack[17:]),
            ("option size beyond", good[:20] + struct.pack(">H", 65) + good[22:]),
            ("signature beyond options", good[:20] + struct.pack(">H", 63) + good[22:]),
            ("unknown flag", sp.encode(sp.Packet(1, 2, 0, 5, [3], 0, 0x0010))),
            ("delay beyond options", sp.encode(sp.Packet(1, 2, 0, 5, (), 0, 0))[:18]
             + struct.pack(">HH", sp.DELAY_REQUESTED, 1) + b"\0"),
            ("FROM truncated", sp.encode(sp.Packet(1, 2, 3, 0, (), 0, sp.FROM_INCLUDED,
                                                   from_identity=ALICE.identity))[:300]),
            ("signature without identity", good),
        ]
        for name, wire in cases:
            with self.subTest(name), self.assertRaises(sp.Fail):
                sp.decode(wire, ALICE_AS_REMOTE if name != "signature without identity" else None)
        sp.decode(good, ALICE_AS_REMOTE)


class Framing(unittest.TestCase):
    def test_payload_carries_ports_protocol_and_one_packet(self):
        packet = bytes(range(200))
        for compress in (False, True):
            f = sp.frame(packet, compress)
            self.assertEqual(u32(f, 0), len(f) - 4)
            member = f[4:]
            self.assertEqual(member[:2], b"\x1f\x8b")
            self.assertEqual((u16(member, 4), u16(member, 6), member[9]), (0, 0, 6))
            if not compress:
                self.assertEqual(member[10] & 0x07, 0x01)    # final stored block
            self.assertEqual(sp.unframe(member), packet)
        reader = sp.FrameReader()
        stream = sp.frame(b"a" * 30, False) + sp.frame(b"b" * 40, True)
        out = reader.feed(stream[:7]) + reader.feed(stream[7:])
        self.assertEqual([sp.unframe(m) for m in out], [b"a" * 30, b"b" * 40])

    def test_bad_members_fail(self):
        member = sp.frame(b"x" * 100, False)[4:]
        big = sp.frame(b"y" * 3073, True)[4:]
        cases = [member[:9] + b"\x11" + member[10:], member + b"\0", member[:-3], b"\0" * 20, big]
        for m in cases:
            with self.assertRaises(sp.Fail):
                sp.unframe(m)
        with self.assertRaises(sp.Fail):
            sp.FrameReader().feed(struct.pack(">I", 70000))


class Captured:
    """An engine whose frames land in a list, on a settable clock."""

    def __init__(self, local, remote, **kw):
        self.frames, self.now = [], 1000.0
        self.engine = sp.Engine(local, remote, self.frames.append, lambda: self.now, **kw)

    def packets(self, remote=None):
        out = [sp.decode(sp.unframe(f[4:]), remote) for f in self.frames]
        self.frames.clear()
        return out


class PingPong(unittest.TestCase):
    def test_ping_and_pong_fields(self):
        a = Captured(ALICE, BOB_AS_REMOTE)
        b = Captured(BOB, ALICE_AS_REMOTE, answer_pings=True)
        a.engine.send_ping()
        (ping,) = [f for f in a.frames]
        p = sp.decode(sp.unframe(ping[4:]), ALICE_AS_REMOTE)
        self.assertEqual((p.send_sid, p.recv_sid, p.seqn, p.ack_through, p.nacks, p.resend_delay),
                         (a.engine.ping_sid, 0, 0, 0, [], 0))
        self.assertEqual(p.flags, sp.ECHO | sp.FROM_INCLUDED | sp.SIGNATURE_INCLUDED)
        self.assertEqual((p.from_identity, p.payload), (ALICE.identity, b""))
        self.assertTrue(sp.verify_signature(p, ALICE_AS_REMOTE))
        b.engine.feed(ping[4:])
        (pong,) = b.frames
        self.assertEqual(sp.unframe(pong[4:]), sp.encode(sp.Packet(0, a.engine.ping_sid, 0, 0, (), 0, sp.ECHO)))
        a.engine.feed(pong[4:])
        self.assertTrue(a.engine.pong_ok)

    def test_wrong_pongs_fail(self):
        a = Captured(ALICE, BOB_AS_REMOTE)
        a.engine.send_ping()
        sid = a.engine.ping_sid
        bad = [sp.Packet(0, sid ^ 1, 0, 0, (), 0, sp.ECHO), sp.Packet(0, sid, 0, 0, (), 0, sp.ECHO | sp.NO_ACK),
               sp.Packet(0, sid, 0, 0, (), 0, sp.ECHO, payload=b"x"), sp.Packet(0, sid, 1, 0, (), 0, sp.ECHO)]
        for p in bad:
            with self.assertRaises(sp.Fail):
                a.engine.feed(sp.frame(sp.encode(p), False)[4:])

    def test_forged_ping_is_refused(self):
        b = Captured(BOB, ALICE_AS_REMOTE, answer_pings=True)
        p = sp.Packet(5, 0, 0, 0, (), 0, sp.ECHO | sp.FROM_INCLUDED | sp.SIGNATURE_INCLUDED,
                      from_identity=ALICE.identity)
        with self.assertRaises(sp.Fail):
            b.engine.feed(sp.frame(sp.encode(p, BOB), False)[4:])   # Bob's key, Alice's identity


class Receiving(unittest.TestCase):
    """Alice's engine receives a stream that Bob opens, packet by packet."""

    def setUp(self):
        self.a = Captured(ALICE, BOB_AS_REMOTE)
        self.a.engine.accept("B", b"")
        self.bob_sid = 0x0b0b0b0b

    def bob(self, seqn, payload=b"", flags=0, ack=0, send_sid=None, nacks=()):
        sid = self.stream.recv_sid if send_sid is None else send_sid
        return sp.Packet(sid, self.bob_sid, seqn, ack, nacks, 0, flags, payload=payload)

    def feed(self, p, signer=None):
        self.a.engine.feed(sp.frame(sp.encode(p, signer), False)[4:])

    def open(self):
        syn = sp.Packet(0, self.bob_sid, 0, 0, sp.hash_as_nacks(ALICE.hash), 9,
                        sp.SYNCHRONIZE | sp.FROM_INCLUDED | sp.MAX_PACKET_SIZE_INCLUDED
                        | sp.SIGNATURE_INCLUDED | sp.NO_ACK,
                        from_identity=BOB.identity, max_packet_size=1730, payload=b"s")
        self.feed(syn, BOB)
        self.stream = self.a.engine.incoming[1]
        (reply,) = self.a.packets(BOB_AS_REMOTE)
        self.assertEqual((reply.send_sid, reply.recv_sid, reply.seqn, reply.ack_through, reply.nacks),
                         (self.bob_sid, self.stream.recv_sid, 0, 0, []))
        self.assertEqual(reply.flags, sp.SYNCHRONIZE | sp.FROM_INCLUDED | sp.MAX_PACKET_SIZE_INCLUDED
                         | sp.SIGNATURE_INCLUDED)
        self.assertTrue(sp.verify_signature(reply, ALICE_AS_REMOTE))

    def last_ack(self):
        self.a.now += 1000
        self.a.engine.tick()
        acks = [p for p in self.a.packets() if p.seqn == 0]
        return acks[-1]

    def test_reordered_packets_are_delivered_in_order(self):
        self.open()
        for n in (2, 3, 3):
            self.feed(self.bob(n, b"%d" % n))
        ack = self.a.packets()[-1]
        self.assertEqual((ack.seqn, ack.ack_through, ack.nacks, ack.flags), (0, 3, [1], 0))
        self.feed(self.bob(1, b"1"))
        self.assertEqual(bytes(self.stream.received), b"s123")
        self.assertEqual(self.last_ack().ack_through, 3)

    def test_out_of_window_drop_and_its_signal(self):
        self.open()
        self.feed(self.bob(256, b"x"))
        self.assertEqual(self.stream.saved, {})
        self.feed(self.bob(255, b"y"))
        self.assertEqual(list(self.stream.saved), [255])
        ack = self.a.packets()[-1]
        self.assertEqual((ack.ack_through, len(ack.nacks), ack.flags), (255, 254, 0))
        self.assertEqual(ack.nacks, list(range(1, 255)))

    def test_first_drop_is_signalled_with_0xffff(self):
        self.open()
        self.feed(self.bob(256, b"x"))
        ack = self.a.packets()[-1]
        self.assertEqual((ack.ack_through, ack.nacks, ack.flags, ack.delay), (0, [], sp.DELAY_REQUESTED, 0xffff))

    def test_nack_cut_chokes_with_60000(self):
        self.open()
        for n in (100, 200):
            self.stream.saved[n] = self.bob(n, b"z")
        self.feed(self.bob(300, b"z"))               # 2 + 97 + 98 missing: refused when saving
        self.assertNotIn(300, self.stream.saved)
        self.stream.out_of_window_drop = False
        self.stream.saved[400] = self.bob(400, b"z")   # as if kept: the acknowledgement must cut
        ack = self.stream.build_ack()
        self.assertEqual((ack.ack_through, len(ack.nacks), ack.delay), (200, 198, 60000))

    def test_close_is_checked_and_acknowledged(self):
        self.open()
        self.feed(self.bob(1, b"d", flags=sp.DELAY_REQUESTED))
        with self.assertRaises(sp.Fail):
            self.feed(self.bob(2, flags=sp.CLOSE))                  # unsigned
        with self.assertRaises(sp.Fail):
            self.feed(self.bob(2, flags=sp.CLOSE | sp.SIGNATURE_INCLUDED), ALICE)   # wrong key
        self.feed(self.bob(2, flags=sp.CLOSE | sp.SIGNATURE_INCLUDED), BOB)
        self.assertTrue(self.stream.remote_closed)
        (close,) = [p for p in self.a.packets(ALICE_AS_REMOTE) if p.has(sp.CLOSE)]   # nothing to send: closes at once
        self.assertEqual((close.seqn, close.ack_through, close.nacks, close.resend_delay, close.payload,
                          close.flags), (1, 2, [], 0, b"", sp.CLOSE | sp.SIGNATURE_INCLUDED))
        self.assertTrue(sp.verify_signature(close, ALICE_AS_REMOTE))
        self.assertEqual([s.name for s in self.a.engine.finished], ["B"])
        with self.assertRaises(sp.Fail):
            self.feed(self.bob(3, b"late"))

    def test_violations_fail(self):
        self.open()
        cases = [
            ("ack beyond sent", self.bob(1, b"a", ack=1)),
            ("NACK above ack", self.bob(0, ack=0, nacks=[0])),
            ("unknown stream", self.bob(1, b"a", send_sid=self.stream.recv_sid ^ 1)),
            ("reset", self.bob(1, flags=sp.RESET)),
        ]
        for name, p in cases:
            with self.subTest(name), self.assertRaises(sp.Fail):
                self.feed(p)

    def test_first_packets_that_do_not_name_us_fail(self):
        flags = sp.SYNCHRONIZE | sp.FROM_INCLUDED | sp.SIGNATURE_INCLUDED | sp.NO_ACK
        cases = [(sp.hash_as_nacks(BOB.hash), flags), ([], flags), ([1, 2, 3], flags),
                 (sp.hash_as_nacks(ALICE.hash), flags & ~sp.NO_ACK)]
        for nacks, f in cases:
            self.setUp()               # a failed first packet leaves its stream behind
            syn = sp.Packet(0, 9, 0, 0, nacks, 0, f, from_identity=BOB.identity)
            with self.subTest(nacks=len(nacks), flags=f), self.assertRaises(sp.Fail):
                self.feed(syn, BOB)


class SimulatedLink:
    """Two engines joined by queues with 2 ms of delay each way, on a virtual
    clock that jumps to the next event when nothing is due."""

    def __init__(self, drop, seed):
        self.now, self.queue, self.order = 0.0, [], 0
        self.a = sp.Engine(ALICE, BOB_AS_REMOTE, lambda f: self.post("b", f), lambda: self.now, drop, seed)
        self.b = sp.Engine(BOB, ALICE_AS_REMOTE, lambda f: self.post("a", f), lambda: self.now, drop, seed + 1,
                           answer_pings=True)

    def post(self, to, f):
        self.order += 1
        self.queue.append((self.now + 2, self.order, to, f[4:]))

    def run(self, done, limit_ms):
        while not done() and self.now < limit_ms:
            self.queue.sort()
            while self.queue and self.queue[0][0] <= self.now:
                _, _, to, member = self.queue.pop(0)
                (self.a if to == "a" else self.b).feed(member)
            deadlines = [d for d in (self.a.tick(), self.b.tick()) if d is not None]
            if self.queue:
                deadlines.append(self.queue[0][0])
            nxt = min(deadlines, default=self.now + 1)
            self.now = max(self.now + 0.1, nxt) if not self.queue or self.queue[0][0] > self.now else self.now


class Transfer(unittest.TestCase):
    def test_one_megabyte_each_way_with_5_percent_loss(self):
        n = 1 << 20
        rng = random.Random(7)
        data = {k: rng.randbytes(n) for k in ("a-out", "a-in", "b-out", "b-in")}
        link = SimulatedLink(0.05, 11)
        link.b.accept("A", data["a-in"], close_after=n)        # the other side closes after reading
        link.a.accept("B", data["b-out"])
        link.a.send_ping()
        link.run(lambda: link.a.pong_ok, 10000)
        self.assertTrue(link.a.pong_ok)
        link.a.open_stream("A", data["a-out"])
        link.b.open_stream("B", data["b-in"], close_after=n)
        link.run(lambda: len(link.a.finished) == 2 and len(link.b.finished) == 2, 600000)
        got = {s.name: s for s in link.a.finished}
        self.assertEqual(sorted(got), ["A", "B"])
        other = {s.name: s for s in link.b.finished}
        self.assertEqual(bytes(other["A"].received), data["a-out"])
        self.assertEqual(bytes(got["A"].received), data["a-in"])
        self.assertEqual(bytes(other["B"].received), data["b-out"])
        self.assertEqual(bytes(got["B"].received), data["b-in"])
        self.assertGreater(link.a.dropped, 20)     # NACKs and resends did happen
        self.assertGreater(link.b.dropped, 20)


def read_line(proc, deadline):
    line = b""
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([proc.stdout], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            raise AssertionError("no line from the peer in time")
        ch = os.read(proc.stdout.fileno(), 1)
        if not ch:
            raise AssertionError("peer output ended: %r" % line)
        line += ch
    return line.decode().rstrip("\n")


class Script(unittest.TestCase):
    """The script over loopback, with an engine in the other side's place."""

    def start(self, tmp, other, extra=()):
        with open(os.path.join(tmp, "remote.b64"), "w") as f:
            f.write(routerinfo.b64encode(other.identity) + "\n")
        return subprocess.Popen([sys.executable, PEER, "--workdir", os.path.join(tmp, "w"),
                                 "--remote-dest", os.path.join(tmp, "remote.b64"), *extra],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def drive(self, proc, tmp, local, n, deadline):
        port = int(read_line(proc, deadline).split()[1])
        with open(os.path.join(tmp, "w", "dest.b64")) as f:
            peer_identity = sp.i2p_b64decode(f.read())
        with open(os.path.join(tmp, "w", "leaseset.bin"), "rb") as f:
            ls = leaseset.parse_ls2(f.read(), 3, time.time() * 1000)
        self.assertTrue(ls["valid"], ls["error"])
        self.assertEqual(ls["ident_hash"], routerinfo.b64encode(hashlib.sha256(peer_identity).digest()))
        self.assertEqual([k["type"] for k in ls["keys"]], [4])
        conn = socket.create_connection(("127.0.0.1", port), timeout=10)
        engine = sp.Engine(local, sp.RemoteDestination(peer_identity), conn.sendall, sp.monotonic_ms,
                           answer_pings=True)
        engine.accept("A", os.urandom(n), close_after=n)
        engine.open_stream("B", os.urandom(n), close_after=n)
        reader = sp.FrameReader()
        conn.setblocking(False)
        while time.monotonic() < deadline:
            ready, _, _ = select.select([conn, proc.stdout], [], [], 0.01)
            if conn in ready:
                try:
                    data = conn.recv(65536)
                except ConnectionResetError:
                    break
                for member in reader.feed(data):
                    engine.feed(member)
                if not data:
                    break
            engine.tick()
        conn.close()
        return engine

    def test_run_against_an_engine(self):
        n = 200000
        with tempfile.TemporaryDirectory() as tmp:
            proc = self.start(tmp, BOB, ["--connect-bytes", str(n), "--drop", "0.05", "--seed", "3",
                                         "--timeout", "60"])
            deadline = time.monotonic() + 60
            engine = self.drive(proc, tmp, BOB, n, deadline)
            out, err = proc.communicate(timeout=30)
            self.assertEqual(proc.returncode, 0, err.decode())
            lines = out.decode().splitlines()
            self.assertEqual(lines[0], "PONG ok")
            self.assertEqual(lines[-1], "DONE")
            mine = {s.name: s for s in engine.finished}
            expect = set()
            for name in ("A", "B"):
                s = mine[name]
                expect.add("%s sent %d %s" % (name, n, hashlib.sha256(bytes(s.received)).hexdigest()))
                expect.add("%s recv %d %s" % (name, n, hashlib.sha256(s.data).hexdigest()))
            self.assertEqual(set(lines[1:-1]), expect)
            for name in ("A", "B"):     # per stream: sent before recv
                self.assertLess(lines.index([x for x in lines if x.startswith(name + " sent")][0]),
                                lines.index([x for x in lines if x.startswith(name + " recv")][0]))

    def test_wrong_identity_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            proc = self.start(tmp, ALICE, ["--connect-bytes", "1000", "--timeout", "20"])
            self.drive(proc, tmp, BOB, 1000, time.monotonic() + 20)
            out, err = proc.communicate(timeout=30)
            self.assertEqual(proc.returncode, 1)
            self.assertRegex(err.decode(), r"^FAIL .*(FROM|signature)")

    def test_nobody_connecting_times_out(self):
        with tempfile.TemporaryDirectory() as tmp:
            proc = self.start(tmp, BOB, ["--timeout", "1"])
            out, err = proc.communicate(timeout=30)
            self.assertEqual(proc.returncode, 1)
            self.assertTrue(out.decode().startswith("PORT "))
            self.assertTrue(err.decode().startswith("FAIL timeout"), err)


if __name__ == "__main__":
    run_as_script(sys.modules[__name__])
