#!/usr/bin/env python3
"""A streaming peer written from the protocol description alone, as an
independent counterpart for the router's streaming destination.  It speaks
streaming packets carried in Data-message payloads over one loopback TCP
socket, in place of garlic and tunnels.

Usage:
  streaming_peer.py --workdir DIR --remote-dest FILE [--connect-bytes N]
                    [--drop RATE] [--seed S] [--timeout SECONDS]

  --remote-dest   file with the other side's destination (I2P base64 of its
                  identity; surrounding white space is ignored)
  --connect-bytes bytes the peer sends on each of its two streams
                  (default 1048576)
  --drop          share of received data packets thrown away unread, 0..1
                  (default 0); a data packet is one with a sequence number
                  above 0 and a payload, without SYNCHRONIZE, CLOSE or RESET
  --seed          seed of the drop choice (default 1); the same seed drops
                  the same arrivals
  --timeout       the whole run must end within this many seconds
                  (default 120), accepting the connection included

Start-up, before anything is printed:
  - a fresh Ed25519 destination (signing type 7, identity crypto type 4)
  - DIR/dest.b64: that destination's identity in I2P base64 (one line)
  - DIR/leaseset.bin: its signed LeaseSet2 (store type 3; one encryption key
    of type 4; one lease with an arbitrary gateway and tunnel ID, ending 600 s
    from now; published now, expires 600 s)
  - listens on 127.0.0.1 (port chosen by the system) and prints "PORT n";
    standard input is never read.

The other side puts DIR/leaseset.bin into its lease-set cache and then
connects once (the ping is the peer's first packet, and a pong can only go
to a known lease set).  In both directions the socket carries a
sequence of Data-message payloads: a 4-byte big-endian length L, then L bytes
of one gzip member whose header carries source port (bytes 4-5), destination
port (bytes 6-7) and protocol 6 (byte 9).  Each member holds exactly one
streaming packet.  The peer writes source and destination port 0, deflates
first packets and stores all others uncompressed; it reads any ports and any
deflate data.

The run, after the connection is accepted:
  1. Ping: one signed ping (ECHO, FROM, SIGNATURE; its own stream ID in the
     send-stream-ID field, receive stream ID 0, no payload).  The pong must
     have send stream ID 0, receive stream ID equal to the ping's, sequence
     number, ack-through, NACK count and resend delay 0, flags ECHO alone, no
     options and the ping's payload (none).  Prints "PONG ok".
  2. Stream A: opened by the peer to the other side (port 0) right after the
     pong; the peer sends N random bytes on it.
  3. Stream B: opened by the other side (its first packet may come at any
     time after the connection, even before the pong or while A runs); the
     peer answers with its own first packet and sends N random bytes.
  On both streams the peer takes what the other side sends until that side's
  CLOSE, and sends its own CLOSE once all its data is acknowledged AND the
  other side's CLOSE has arrived.  (A close packet ends the receiving stream,
  so a peer that closed first could cut off the other side's data.)  The
  other side therefore closes each stream only after it has read all that
  the peer sends on it (N bytes).  The peer does not wait for an
  acknowledgement of its own CLOSE.
  When a stream is done, the peer prints "<A|B> sent <n> <sha256hex>" and
  then "<A|B> recv <n> <sha256hex>" (A and B in the order they finish);
  after both, the peer writes out what it still has queued, shuts down its
  sending direction, prints "DONE" and exits 0 without reading further.

Checks (any failure prints "FAIL <reason>" on standard error and exits 1):
  - framing: the length and the gzip member (magic, protocol 6, a whole
    member with nothing after it, at most 3072 bytes of packet)
  - every packet: 22 + 4n + k within the packet, every option inside the
    option area, the signature ending inside it, no flag bits outside the
    known ones, NACKs strictly rising and below the ack-through, the
    ack-through not beyond what the peer has sent
  - FROM must be byte-for-byte the identity of --remote-dest; a packet with
    FROM, CLOSE or RESET must carry a signature, and every signature is
    checked (over the whole packet with the signature field zeroed)
  - a first packet with NACK slots must have 8 of them, naming the peer's
    own identity hash
  - a close packet carries no NACKs and no payload, no data follows it
  - a first packet of stream B (send stream ID 0) must carry NO_ACK and the
    peer's identity hash in exactly 8 NACK slots
  - RESET, a second stream opened by the other side, a packet for a stream
    the peer does not know, and the time limit all fail the run.
  A signed ping from the other side (ECHO, FROM, SIGNATURE, its stream ID in
  the send-stream-ID field) is answered with a pong; the run needs none.

The peer's own sending keeps to the packet layouts of the protocol: first
packets with FROM, MAX_PACKET_SIZE (1730) and a signature (and 8 NACK slots
with the remote hash on the stream it opens), data packets with
DELAY_REQUESTED 0 at most once per tenth of the smallest round trip seen,
acknowledgements with sequence number 0 and the NACKs of every gap below the
highest number saved (at most 255; choke codes 60000 and 65535 where the
gaps cannot be described or a packet was dropped for lying too far ahead).
Flow control is a fixed window of 64 packets, NACKed packets are resent at
once (at most once per 50 ms each) and any packet is resent after 1 s
without an acknowledgement.
"""
import argparse
import base64
import hashlib
import os
import random
import secrets
import select
import socket
import struct
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "data", "py"))
sys.path.insert(0, HERE)
import data_payload  # noqa: E402
import leaseset  # noqa: E402
import routerinfo  # noqa: E402

# flags
SYNCHRONIZE, CLOSE, RESET, SIGNATURE_INCLUDED = 0x0001, 0x0002, 0x0004, 0x0008
FROM_INCLUDED, DELAY_REQUESTED, MAX_PACKET_SIZE_INCLUDED = 0x0020, 0x0040, 0x0080
ECHO, NO_ACK, OFFLINE_SIGNATURE = 0x0200, 0x0400, 0x0800
KNOWN_FLAGS = (SYNCHRONIZE | CLOSE | RESET | SIGNATURE_INCLUDED | FROM_INCLUDED | DELAY_REQUESTED
               | MAX_PACKET_SIZE_INCLUDED | ECHO | NO_ACK | OFFLINE_SIGNATURE)

HEADER_LEN = 22            # with no NACKs and no options
MAX_PACKET = 3072          # a packet never decompresses to more
MAX_NACKS = 255
MTU = 1730                 # payload per packet off ratchet sessions
PROTOCOL_STREAMING = 6
CHOKED, OUT_OF_WINDOW = 60000, 65535
WINDOW = 64                # packets in flight
RTO_MS = 1000
NACK_RESEND_GAP_MS = 50
SYN_TIMEOUT_MS = 200
MAX_ACK_DELAY_MS = 200
OUT_OF_WINDOW_GAP = 256    # nothing saved: a packet this far ahead is dropped
MAX_WINDOW_SIZE = 512      # the receive rules count in the default maximum window
IDENTITY_CRYPTO_TYPE = 4
LEASE_SECONDS = 600


class Fail(Exception):
    """A protocol violation or a failed run: the reason goes after "FAIL "."""


# ------------------------------------------------------------------ identities

class LocalDestination:
    """Own keys: an Ed25519 identity built the way the lease-set writer builds it."""

    def __init__(self, seed=None):
        self.seed = seed or "streaming-peer/" + secrets.token_hex(16)
        self.key = leaseset.SigningKey(7, self.seed)
        self.identity = leaseset.build_identity(self.key, IDENTITY_CRYPTO_TYPE, self.seed)
        self.hash = hashlib.sha256(self.identity).digest()
        self.signature_length = self.key.signature_length

    def sign(self, data):
        return self.key.sign(data)

    def lease_set(self, now_s):
        return leaseset.write_ls2({
            "kind": "ls2", "seed": self.seed, "signing_type": 7,
            "crypto_type": IDENTITY_CRYPTO_TYPE, "published": now_s, "expires": LEASE_SECONDS,
            "keys": [{"type": 4}],
            "leases": [{"tunnel_id": 0x10203040, "end": now_s + LEASE_SECONDS}],
        })


class RemoteDestination:
    """The other side's identity: its bytes, hash and signature check."""

    def __init__(self, identity):
        try:
            info = routerinfo.parse_identity(identity)
        except ValueError as e:
            raise Fail("remote destination: %s" % e)
        if info["length"] != len(identity):
            raise Fail("remote destination: %d bytes after the identity" % (len(identity) - info["length"]))
        if not info["has_verifier"] or info["signing_type"] in routerinfo.RSA_TYPES:
            raise Fail("remote destination: signing type %d cannot be checked" % info["signing_type"])
        self.identity = bytes(identity)
        self.hash = hashlib.sha256(self.identity).digest()
        self.signing_type = info["signing_type"]
        self.signing_key = bytes.fromhex(info["signing_key"])
        self.signature_length = info["signature_length"]

    def verify(self, data, signature):
        return routerinfo.verify(self.signing_type, self.signing_key, data, signature) is True


def i2p_b64decode(text):
    text = "".join(text.split())
    try:
        return base64.b64decode(text.replace("-", "+").replace("~", "/"), validate=True)
    except ValueError as e:
        raise Fail("remote destination is not base64: %s" % e)


# --------------------------------------------------------------------- packets

class Packet:
    """One streaming packet, decoded or to be encoded.  Options are None when
    absent; signature_at is the signature's offset in the decoded buffer."""

    def __init__(self, send_sid=0, recv_sid=0, seqn=0, ack_through=0, nacks=(), resend_delay=0,
                 flags=0, delay=None, from_identity=None, max_packet_size=None, offline=None,
                 payload=b""):
        self.send_sid, self.recv_sid, self.seqn, self.ack_through = send_sid, recv_sid, seqn, ack_through
        self.nacks, self.resend_delay, self.flags = list(nacks), resend_delay, flags
        self.delay, self.from_identity = delay, from_identity
        self.max_packet_size, self.offline, self.payload = max_packet_size, offline, payload
        self.signature, self.signature_at, self.option_size, self.raw = None, None, 0, None

    def has(self, flag):
        return bool(self.flags & flag)


def hash_as_nacks(digest):
    """The 8 NACK slots that carry a 32-byte hash in a first packet."""
    return list(struct.unpack(">8I", digest))


def nacks_as_hash(nacks):
    return struct.pack(">8I", *nacks) if len(nacks) == 8 else None


def encode(p, signer=None):
    """Wire bytes of p.  With SIGNATURE_INCLUDED the signer signs the whole
    packet with its signature field zeroed, and the signature goes there."""
    options = b""
    if p.has(DELAY_REQUESTED):
        options += struct.pack(">H", p.delay or 0)
    if p.has(FROM_INCLUDED):
        options += p.from_identity
    if p.has(MAX_PACKET_SIZE_INCLUDED):
        options += struct.pack(">H", p.max_packet_size)
    if p.has(OFFLINE_SIGNATURE):
        options += p.offline
    sig_len = signer.signature_length if p.has(SIGNATURE_INCLUDED) else 0
    if len(p.nacks) > MAX_NACKS:
        raise ValueError("%d NACKs" % len(p.nacks))
    head = struct.pack(">IIIIB", p.send_sid, p.recv_sid, p.seqn, p.ack_through, len(p.nacks))
    head += b"".join(struct.pack(">I", n) for n in p.nacks)
    head += struct.pack(">BHH", p.resend_delay, p.flags, len(options) + sig_len)
    out = bytearray(head + options + bytes(sig_len) + p.payload)
    if sig_len:
        at = len(head) + len(options)
        out[at:at + sig_len] = signer.sign(bytes(out))
    return bytes(out)


def decode(buf, known=None):
    """Parses one packet; raises Fail on any malformed field.  known is the
    remote identity used for the signature length when FROM is absent."""
    buf = bytes(buf)
    if len(buf) < HEADER_LEN:
        raise Fail("packet of %d bytes is shorter than its header" % len(buf))
    send_sid, recv_sid, seqn, ack_through, n = struct.unpack_from(">IIIIB", buf)
    if len(buf) < HEADER_LEN + 4 * n:
        raise Fail("packet of %d bytes cannot hold %d NACKs" % (len(buf), n))
    nacks = list(struct.unpack_from(">%dI" % n, buf, 17))
    resend_delay, flags, k = struct.unpack_from(">BHH", buf, 17 + 4 * n)
    opt = HEADER_LEN + 4 * n
    if opt + k > len(buf):
        raise Fail("option size %d beyond the packet (%d bytes)" % (k, len(buf)))
    if flags & ~KNOWN_FLAGS:
        raise Fail("unknown flag bits 0x%04x" % (flags & ~KNOWN_FLAGS))
    p = Packet(send_sid, recv_sid, seqn, ack_through, nacks, resend_delay, flags,
               payload=buf[opt + k:])
    p.option_size, p.raw = k, buf
    end, pos = opt + k, opt

    def take(size, what):
        nonlocal pos
        if pos + size > end:
            raise Fail("%s does not fit in the options" % what)
        pos += size
        return buf[pos - size:pos]

    if p.has(DELAY_REQUESTED):
        p.delay = struct.unpack(">H", take(2, "delay"))[0]
    signer = known
    if p.has(FROM_INCLUDED):
        try:
            info = routerinfo.parse_identity(buf[pos:end])
        except ValueError as e:
            raise Fail("FROM: %s" % e)
        p.from_identity = take(info["length"], "FROM")
        signer = RemoteDestination(p.from_identity)
    if p.has(MAX_PACKET_SIZE_INCLUDED):
        p.max_packet_size = struct.unpack(">H", take(2, "maximum packet size"))[0]
    sig_len = signer.signature_length if signer else None
    if p.has(OFFLINE_SIGNATURE):
        if signer is None:
            raise Fail("offline signature without identity")
        head = take(6, "offline block")
        transient_type = struct.unpack(">H", head[4:6])[0]
        if transient_type not in routerinfo.SIGNING_LENGTHS:
            raise Fail("unknown offline signature key type %d" % transient_type)
        key_len, t_sig_len = routerinfo.SIGNING_LENGTHS[transient_type]
        p.offline = head + take(key_len + signer.signature_length, "offline block")
        sig_len = t_sig_len
    if p.has(SIGNATURE_INCLUDED):
        if sig_len is None:
            raise Fail("signature without a known identity")
        p.signature_at = pos
        p.signature = take(sig_len, "signature")
    return p


def signed_bytes(p):
    """The packet as it was signed: the signature field zeroed."""
    out = bytearray(p.raw)
    out[p.signature_at:p.signature_at + len(p.signature)] = bytes(len(p.signature))
    return bytes(out)


def verify_signature(p, remote):
    """Checks p's signature with the remote identity, or with the transient
    key of its offline block (which the identity must have signed)."""
    if p.offline is None:
        return remote.verify(signed_bytes(p), p.signature)
    expires, t_type = struct.unpack(">IH", p.offline[:6])
    key_len = routerinfo.SIGNING_LENGTHS[t_type][0]
    body = p.offline[:6 + key_len]
    if not remote.verify(body, p.offline[6 + key_len:]) or expires < time.time():
        return False
    return routerinfo.verify(t_type, body[6:], signed_bytes(p), p.signature) is True


# ---------------------------------------------------------- Data-message frames

def frame(packet_bytes, compress):
    """A Data-message payload carrying one packet (ports 0, protocol 6)."""
    return data_payload.payload(0, 0, PROTOCOL_STREAMING, packet_bytes, 9 if compress else 0)


def unframe(member):
    """The packet inside one gzip member (the bytes after the length field)."""
    if len(member) < 18 or member[0:2] != b"\x1f\x8b":
        raise Fail("not a gzip member (%d bytes)" % len(member))
    if member[9] != PROTOCOL_STREAMING:
        raise Fail("protocol %d, not streaming" % member[9])
    inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
    try:
        packet = inflater.decompress(member, MAX_PACKET + 1)
    except zlib.error as e:
        raise Fail("gzip member: %s" % e)
    if len(packet) > MAX_PACKET:
        raise Fail("packet longer than %d bytes" % MAX_PACKET)
    if not inflater.eof or inflater.unused_data or inflater.unconsumed_tail:
        raise Fail("gzip member incomplete or followed by other bytes")
    return packet


class FrameReader:
    """Cuts a byte stream into Data-message payloads."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= 4:
            length = struct.unpack_from(">I", self.buf)[0]
            if length < 18 or length > 65536:
                raise Fail("Data payload length %d" % length)
            if len(self.buf) < 4 + length:
                break
            out.append(bytes(self.buf[4:4 + length]))
            del self.buf[:4 + length]
        return out


# ---------------------------------------------------------------------- streams

class Sent:
    """A packet awaiting acknowledgement, kept as sent: a resend repeats it
    byte for byte (its signature stays valid)."""

    def __init__(self, seqn, wire, compress, now):
        self.seqn, self.wire, self.compress = seqn, wire, compress
        self.first_sent = self.sent = now
        self.resent = False


class Stream:
    """One stream's state: what it sends, what it has received, and its
    acknowledgements.  close_after (bytes received) lets a side close before
    the other side's CLOSE; the peer itself waits for it (None)."""

    def __init__(self, engine, name, data, outgoing, remote_sid=0, close_after=None):
        self.engine, self.name, self.data, self.outgoing = engine, name, data, outgoing
        self.recv_sid = engine.new_sid()
        self.send_sid = remote_sid
        self.close_after = close_after
        self.seqn = 0                  # next sequence number to send
        self.out_pos = 0
        self.sent = {}                 # seqn -> Sent, awaiting acknowledgement
        self.last_recv = -1
        self.saved = {}                # out-of-order packets by sequence number
        self.received = bytearray()
        self.remote_closed = self.close_sent = self.done = False
        self.ack_due = None
        self.out_of_window_drop = False
        self.min_rtt = 1500.0
        self.last_delay_request = 0

    # --- sending
    def _sent_list(self):
        return sorted(self.sent.values(), key=lambda s: s.seqn)

    def ack_field(self):
        return max(self.last_recv, 0)

    def chunk(self):
        piece = self.data[self.out_pos:self.out_pos + MTU]
        self.out_pos += len(piece)
        return piece

    def transmit(self, p, now, signed=False, compress=False):
        wire = encode(p, self.engine.local if signed else None)
        self.sent[p.seqn] = Sent(p.seqn, wire, compress, now)
        self.seqn += 1
        if not self.saved:
            self.ack_due = None        # the packet carries the acknowledgement
        self.engine.send(wire, compress)

    def send_first(self, now):
        flags = SYNCHRONIZE | FROM_INCLUDED | MAX_PACKET_SIZE_INCLUDED | SIGNATURE_INCLUDED
        if self.last_recv < 0:
            flags |= NO_ACK
        nacks = hash_as_nacks(self.engine.remote.hash) if self.send_sid == 0 else []
        p = Packet(self.send_sid, self.recv_sid, self.seqn, self.ack_field(), nacks, RTO_MS // 1000,
                   flags, from_identity=self.engine.local.identity, max_packet_size=MTU,
                   payload=self.chunk())
        self.transmit(p, now, signed=True, compress=True)

    def send_data(self, now):
        p = Packet(self.send_sid, self.recv_sid, self.seqn, self.ack_field(), (), RTO_MS // 1000, 0,
                   payload=self.chunk())
        if self.last_delay_request == 0 or now - self.last_delay_request > self.min_rtt / 10:
            self.last_delay_request = now
            p.flags, p.delay = DELAY_REQUESTED, 0
        self.transmit(p, now)

    def send_close(self, now):
        p = Packet(self.send_sid, self.recv_sid, self.seqn, self.ack_field(), (), 0,
                   CLOSE | SIGNATURE_INCLUDED)
        self.close_sent = True
        self.transmit(p, now, signed=True)

    def may_close(self):
        if self.close_sent or self.out_pos < len(self.data) or self.sent:
            return False
        if self.remote_closed:
            return True
        return self.close_after is not None and len(self.received) >= self.close_after

    def pump(self, now):
        if self.seqn == 0:
            if self.outgoing or self.last_recv >= 0:
                self.send_first(now)
            return
        if self.send_sid == 0:
            return                     # nothing more before the other side's first packet
        while len(self.sent) < WINDOW and self.out_pos < len(self.data):
            self.send_data(now)
        if self.may_close():
            self.send_close(now)
        if self.close_sent and self.remote_closed and not self.done:
            self.done = True           # the other side's CLOSE may never acknowledge ours
            self.engine.stream_done(self)

    def resend(self, entry, now):
        entry.resent = True
        entry.sent = now
        self.engine.send(entry.wire, entry.compress)

    def timers(self, now):
        for entry in [] if self.done else self._sent_list():
            if now - entry.sent >= RTO_MS:
                self.resend(entry, now)
        if self.ack_due is not None and now >= self.ack_due:
            self.send_ack(now)

    def deadline(self):
        times = [] if self.done else [s.sent + RTO_MS for s in self.sent.values()]
        if self.ack_due is not None:
            times.append(self.ack_due)
        return min(times, default=None)

    # --- acknowledgements received
    def process_ack(self, p, now):
        if self.seqn == 0 or p.ack_through >= self.seqn:
            raise Fail("%s: ack-through %d beyond the last packet sent (%d)"
                       % (self.name, p.ack_through, self.seqn - 1))
        if p.has(SYNCHRONIZE) and len(p.nacks) == 8:
            p = Packet(ack_through=p.ack_through)    # the slots name a destination
        if any(b <= a for a, b in zip(p.nacks, p.nacks[1:])):
            raise Fail("%s: NACKs not strictly rising: %s" % (self.name, p.nacks))
        if p.nacks and p.nacks[-1] >= p.ack_through:
            raise Fail("%s: NACK %d not below ack-through %d" % (self.name, p.nacks[-1], p.ack_through))
        nacked = set(p.nacks)
        for entry in self._sent_list():
            if entry.seqn > p.ack_through:
                break
            if entry.seqn in nacked:
                if now - entry.sent >= NACK_RESEND_GAP_MS:
                    self.resend(entry, now)
                continue
            if not entry.resent:
                self.min_rtt = min(self.min_rtt, max(now - entry.first_sent, 1))
            del self.sent[entry.seqn]

    # --- packets received
    def handle(self, p, now):
        if self.send_sid == 0:
            self.send_sid = p.recv_sid
        elif p.recv_sid != self.send_sid:
            raise Fail("%s: receive stream ID %d, the stream is %d" % (self.name, p.recv_sid, self.send_sid))
        if p.has(SYNCHRONIZE):
            self.check_first(p)
        if not p.has(NO_ACK):
            self.process_ack(p, now)
        if p.seqn == 0 and self.last_recv >= 0:
            self.check_options(p)      # a plain acknowledgement
            if p.has(SYNCHRONIZE):
                self.send_ack(now)
            return
        if p.seqn == self.last_recv + 1:
            self.process_in_order(p, now)
            while self.last_recv + 1 in self.saved:
                self.process_in_order(self.saved.pop(self.last_recv + 1), now)
            if self.ack_due is None:
                self.ack_due = now + max(2, min(self.min_rtt / 10, MAX_ACK_DELAY_MS))
        elif p.seqn <= self.last_recv:
            self.send_ack(now)          # a duplicate: the other side missed an acknowledgement
        else:
            self.save_out_of_order(p)
            if self.last_recv < 0:
                self.ack_due = now + SYN_TIMEOUT_MS
            else:
                self.send_ack(now)

    def check_first(self, p):
        named = nacks_as_hash(p.nacks)
        if p.nacks and named is None:
            raise Fail("%s: first packet with %d NACKs" % (self.name, len(p.nacks)))
        if named is not None and named != self.engine.local.hash:
            raise Fail("%s: first packet names another destination in its NACK slots" % self.name)

    def check_options(self, p):
        """Authenticates the other side: FROM must be the expected identity,
        and FROM, CLOSE and RESET need a good signature."""
        if p.has(FROM_INCLUDED) and p.from_identity != self.engine.remote.identity:
            raise Fail("%s: FROM is not the remote destination" % self.name)
        if p.signature is not None and not verify_signature(p, self.engine.remote):
            raise Fail("%s: bad signature on packet %d (flags 0x%04x)" % (self.name, p.seqn, p.flags))
        if p.signature is None and p.flags & (FROM_INCLUDED | CLOSE | RESET):
            raise Fail("%s: missing signature on packet %d (flags 0x%04x)" % (self.name, p.seqn, p.flags))
        if p.has(DELAY_REQUESTED) and p.delay == 0:
            self.ack_due = self.engine.now    # an immediate acknowledgement is asked for

    def process_in_order(self, p, now):
        self.check_options(p)
        if p.has(RESET):
            raise Fail("%s: reset by the other side at packet %d" % (self.name, p.seqn))
        if self.remote_closed and p.payload:
            raise Fail("%s: data after CLOSE (packet %d)" % (self.name, p.seqn))
        if p.has(CLOSE) and (p.nacks or p.payload):
            raise Fail("%s: close packet with NACKs or payload" % self.name)
        self.received += p.payload
        self.last_recv = p.seqn
        if p.has(CLOSE):
            self.remote_closed = True

    def save_out_of_order(self, p):
        gap = p.seqn - self.last_recv
        if p.seqn in self.saved:
            return
        if gap >= 3 * MAX_WINDOW_SIZE:
            self.out_of_window_drop = True
            return
        if not self.saved:
            if gap >= OUT_OF_WINDOW_GAP:
                self.out_of_window_drop = True
                return
        else:
            top = max(self.saved)
            missing = (top - self.last_recv) - len(self.saved) + (p.seqn - top)
            if missing >= OUT_OF_WINDOW_GAP:
                self.out_of_window_drop = True
                return
        self.saved[p.seqn] = p

    # --- acknowledgements sent
    def build_ack(self):
        ack_through, nacks, choking = self.last_recv, [], self.out_of_window_drop
        nxt = self.last_recv + 1
        for seqn in sorted(self.saved):
            if seqn - nxt + len(nacks) > MAX_NACKS:
                choking = True         # gaps beyond 255 NACKs: acknowledge up to here
                break
            nacks.extend(range(nxt, seqn))
            ack_through, nxt = seqn, seqn + 1
        p = Packet(self.send_sid, self.recv_sid, 0, ack_through, nacks, 0, 0)
        if choking:
            p.flags, p.delay = DELAY_REQUESTED, OUT_OF_WINDOW if self.out_of_window_drop else CHOKED
        return p

    def send_ack(self, now):
        self.ack_due = None
        if self.last_recv < 0:
            return                     # the first packet is still missing
        self.engine.send(encode(self.build_ack()), False)
        self.out_of_window_drop = False


# ----------------------------------------------------------------------- engine

class Engine:
    """The streams of one destination over one packet link.  send(frame) is
    given each outgoing Data-message payload; feed() takes incoming ones."""

    def __init__(self, local, remote, send_frame, clock, drop=0.0, seed=1, answer_pings=False):
        self.local, self.remote, self.send_frame, self.clock = local, remote, send_frame, clock
        self.drop, self.drop_rng = drop, random.Random(seed)
        self.answer_pings = answer_pings
        self.streams = {}              # own stream ID -> Stream
        self.incoming = None           # (remote stream ID, Stream) of the stream opened to us
        self.incoming_name, self.incoming_data, self.incoming_close_after = "B", b"", None
        self.ping_sid, self.pong_ok = None, False
        self.finished = []             # streams done, in order
        self.dropped = 0
        self.now = clock()

    def new_sid(self):
        while True:
            sid = secrets.randbits(32)
            if sid and sid not in self.streams and sid != self.ping_sid:
                return sid

    def send(self, wire, compress):
        self.send_frame(frame(wire, compress))

    def open_stream(self, name, data, close_after=None):
        s = Stream(self, name, data, True, close_after=close_after)
        self.streams[s.recv_sid] = s
        s.pump(self.clock())
        return s

    def accept(self, name, data, close_after=None):
        self.incoming_name, self.incoming_data, self.incoming_close_after = name, data, close_after

    def send_ping(self):
        self.ping_sid = self.new_sid()
        p = Packet(self.ping_sid, 0, 0, 0, (), 0, ECHO | FROM_INCLUDED | SIGNATURE_INCLUDED,
                   from_identity=self.local.identity)
        self.send(encode(p, self.local), False)

    def stream_done(self, s):
        self.finished.append(s)

    def is_data(self, p):
        return p.seqn > 0 and p.payload and not p.flags & (SYNCHRONIZE | CLOSE | RESET)

    def feed(self, member):
        self.now = now = self.clock()
        p = decode(unframe(member), self.remote)
        if self.drop and self.is_data(p) and self.drop_rng.random() < self.drop:
            self.dropped += 1
            return
        self.dispatch(p, now)
        self.pump(now)

    def dispatch(self, p, now):
        if p.send_sid:
            s = self.streams.get(p.send_sid)
            if s is not None:
                return s.handle(p, now)
            if p.has(ECHO) and self.answer_pings:
                return self.answer_ping(p)
            raise Fail("packet for unknown stream %d (flags 0x%04x)" % (p.send_sid, p.flags))
        if p.has(ECHO):
            return self.check_pong(p)
        if self.incoming is not None and self.incoming[0] == p.recv_sid:
            return self.incoming[1].handle(p, now)
        if p.has(SYNCHRONIZE) and p.seqn == 0:
            return self.new_incoming(p, now)
        raise Fail("packet without a stream (receive stream ID %d, flags 0x%04x)" % (p.recv_sid, p.flags))

    def new_incoming(self, p, now):
        if self.incoming is not None:
            raise Fail("a second stream opened to the peer")
        if not p.has(NO_ACK):
            raise Fail("first packet of an incoming stream without NO_ACK")
        if len(p.nacks) != 8:
            raise Fail("first packet of an incoming stream without our hash in 8 NACK slots")
        s = Stream(self, self.incoming_name, self.incoming_data, False, p.recv_sid,
                   self.incoming_close_after)
        self.streams[s.recv_sid] = s
        self.incoming = (p.recv_sid, s)
        s.handle(p, now)

    def check_pong(self, p):
        if p.recv_sid != self.ping_sid or self.ping_sid is None:
            raise Fail("pong for %d, the ping was %s" % (p.recv_sid, self.ping_sid))
        fields = (p.seqn, p.ack_through, len(p.nacks), p.resend_delay, p.flags, p.option_size, p.payload)
        if fields != (0, 0, 0, 0, ECHO, 0, b""):
            raise Fail("pong fields (seqn, ack, NACKs, delay, flags, options, payload) = %r" % (fields,))
        if self.pong_ok:
            raise Fail("a second pong")
        self.pong_ok = True

    def answer_ping(self, p):
        if p.from_identity != self.remote.identity or p.signature is None \
                or not verify_signature(p, self.remote):
            raise Fail("ping not signed by the remote destination")
        self.send(encode(Packet(0, p.send_sid, 0, 0, (), 0, ECHO, payload=p.payload)), False)

    def pump(self, now):
        for s in list(self.streams.values()):
            s.pump(now)

    def tick(self):
        """Runs due timers; returns the next deadline (ms) or None."""
        self.now = now = self.clock()
        for s in list(self.streams.values()):
            s.timers(now)
            s.pump(now)
        return min((d for d in (s.deadline() for s in self.streams.values()) if d is not None),
                   default=None)


# ------------------------------------------------------------------------ main

def monotonic_ms():
    return time.monotonic() * 1000.0


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def report(s):
    say("%s sent %d %s" % (s.name, len(s.data), hashlib.sha256(s.data).hexdigest()))
    say("%s recv %d %s" % (s.name, len(s.received), hashlib.sha256(bytes(s.received)).hexdigest()))


def parse_args(argv):
    ap = argparse.ArgumentParser(description="streaming peer over loopback")
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--remote-dest", required=True)
    ap.add_argument("--connect-bytes", type=int, default=1048576)
    ap.add_argument("--drop", type=float, default=0.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=120.0)
    args = ap.parse_args(argv)
    if args.connect_bytes < 0 or not 0.0 <= args.drop < 1.0 or args.timeout <= 0:
        raise Fail("bad arguments")
    return args


def prepare(args):
    """Own destination and lease set on disk, the remote one read."""
    with open(args.remote_dest) as f:
        remote = RemoteDestination(i2p_b64decode(f.read()))
    local = LocalDestination()
    os.makedirs(args.workdir, exist_ok=True)
    with open(os.path.join(args.workdir, "dest.b64"), "w") as f:
        f.write(routerinfo.b64encode(local.identity) + "\n")
    with open(os.path.join(args.workdir, "leaseset.bin"), "wb") as f:
        f.write(local.lease_set(int(time.time())))
    return local, remote


def accept_one(deadline):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    say("PORT %d" % srv.getsockname()[1])
    ready, _, _ = select.select([srv], [], [], max(0.0, deadline - time.monotonic()))
    if not ready:
        raise Fail("timeout: nobody connected")
    conn, _ = srv.accept()
    srv.close()
    conn.setblocking(False)
    return conn


class Link:
    """Non-blocking writes of whole frames to the socket."""

    def __init__(self, conn):
        self.conn, self.out = conn, bytearray()

    def send(self, data):
        self.out += data
        self.flush()

    def finish(self, seconds):
        """Writes what is still queued (the last close packets), then ends
        the sending direction."""
        self.conn.settimeout(seconds)
        try:
            self.conn.sendall(self.out)
            self.out.clear()
            self.conn.shutdown(socket.SHUT_WR)
        except OSError as e:
            raise Fail("connection: %s" % e)

    def flush(self):
        while self.out:
            try:
                n = self.conn.send(self.out)
            except BlockingIOError:
                return
            del self.out[:n]


def run(args):
    deadline = time.monotonic() + args.timeout
    local, remote = prepare(args)
    conn = accept_one(deadline)
    link = Link(conn)
    engine = Engine(local, remote, link.send, monotonic_ms, args.drop, args.seed, answer_pings=True)
    engine.accept("B", os.urandom(args.connect_bytes))
    reader = FrameReader()
    engine.send_ping()
    stream_a, reported = None, set()
    while True:
        if engine.pong_ok and stream_a is None:
            say("PONG ok")
            stream_a = engine.open_stream("A", os.urandom(args.connect_bytes))
        for s in engine.finished:
            if s.name not in reported:
                reported.add(s.name)
                report(s)
        if reported == {"A", "B"}:
            link.finish(max(1.0, deadline - time.monotonic()))
            say("DONE")
            return
        next_ms = engine.tick()
        left = deadline - time.monotonic()
        if left <= 0:
            raise Fail("timeout after %g s (pong %s, streams %s)"
                       % (args.timeout, engine.pong_ok, sorted(reported) or "none done"))
        wait = left if next_ms is None else min(left, max(0.0, (next_ms - monotonic_ms()) / 1000.0))
        readable, writable, _ = select.select([conn], [conn] if link.out else [], [], wait)
        if writable:
            link.flush()
        if readable:
            try:
                data = conn.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError as e:
                raise Fail("connection: %s" % e)
            if not data:
                raise Fail("connection closed by the other side")
            for member in reader.feed(data):
                engine.feed(member)


def main(argv=None):
    try:
        run(parse_args(sys.argv[1:] if argv is None else argv))
    except Fail as e:
        sys.stderr.write("FAIL %s\n" % e)
        sys.stderr.flush()
        return 1
    except Exception as e:  # noqa: BLE001 - a fault of the peer itself fails the run too
        sys.stderr.write("FAIL internal error: %s: %s\n" % (type(e).__name__, e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
