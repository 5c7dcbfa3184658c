#!/usr/bin/env python3
"""A small SSU2 peer (initiator "Alice" and responder "Bob") written from the
protocol description alone, as an independent counterpart for the router's
SSU2 transport.  Loopback only: it binds to and sends to 127.0.0.1 or ::1.

  ssu2_peer.py connect --peer-ri FILE [--port P] [options]  (Alice)
  ssu2_peer.py listen  --write-ri FILE [--port P] [options] (Bob)
  ssu2_peer.py selftest-pair [--version V]                  (our Alice against our Bob in memory)

Both sides: --host 127.0.0.1|::1, --version 2|3|4 (own version; Alice above
2 takes the peer's pq), --netid, --mtu, --skew S (our DateTime blocks S
seconds off, read by the peer as exactly S), --timeout (handshake) and --wait
(each wait of the data phase) in seconds, --caps, --seed (padding sizes,
message IDs and bodies, fragment cuts and orders repeat with it).
Alice only: --port (send there instead of the record's port, e.g. a relay),
--connections N (the later ones use the NewToken), --token HEX (SessionRequest
at once with a token Bob never issued), --request-size N (exact SessionRequest
length), --fragments 1|2, --fragment-order 12|21, --repeat-fragment 1|2,
--fragment-total N, --confirmed-pn N, --short-fragment LEN, --relay-tag-request;
and her record in SessionConfirmed: --ri-age S (negative: from the future),
--router-version TEXT, --caps, --record-netid N, --wrong-static,
--spoil-signature, --publish-host H [--publish-port P], --ri-pad N (bigger).
Bob only: --write-ri FILE (his signed record: s, i, pq, mtu), --sessions N,
--once, --accept-timeout.

Data phase.  After establishment each side runs these steps in this order
(each wait ends early when the session ends):
 1. --send-i2np N [--i2np-sizes A,B,...]: N Data messages (I2NP type 20) of
    the given short-form sizes (9-byte header + body, cycled; default random
    16-1024), each announced first by an i2np_sent line, then queued and sent
    as the router sends: whole ones packed behind an Ack block while at most
    window + 1 packets are unacknowledged (window 16 to 256), the last packet
    of a burst with flag 1; a message whose size + 3 exceeds the max payload
    size goes as a FirstFragment (behind the Ack block) and FollowOnFragments,
    all at once.  --fragment-send ORDER sends each fragmented message's
    packets as: inorder (default); followons-first (follow-ons 1, 2, ...,
    then the FirstFragment); reverse; shuffle (seeded); or a list of indices
    such as 2,3,0,1 (0 = the FirstFragment's packet, k = follow-on k; indices
    beyond the last are skipped, an index named twice sends that packet
    twice, packets not named follow in order).  Then, unless we withhold
    our own acks (--withhold-acks), wait until the router has acknowledged
    every packet and the queue is empty (acks line).  Unacknowledged packets
    are resent as the router resends: k x RTO after the previous send, same
    payload, new packet number; the 7th due send ends the session with
    reason 14 (too_many_resends).
 2. --migrate: rebind to a new port and send one packet (flag 1) from there,
    then wait until we have answered the router's PathChallenge (migrated,
    then path_checked).
 3. --send-path-challenge: send a PathChallenge (8 random bytes, with
    DateTime and Address) and wait for the PathResponse (path_checked).
 4. Read: with --expect-i2np N until N distinct I2NP messages have arrived
    (whole or reassembled from fragments in any order), then 0.2 s more for
    our last acks; without it for the whole --wait.
 5. End: Alice sends Termination with reason 0 (Bob, if Alice did not close
    within --wait: reason 2), or --terminate-reason R, and waits 1 s for the
    answer; a Termination from the router ends the steps at once.
Throughout: received packets are acknowledged: after each batch of
datagrams that brought I2NP, fragment, relay or peer-test blocks or a flag 1,
by a quick ack (Ack and Padding) unless a data packet of ours with an Ack
block went out then; and by the Ack block at the head of our data packets.
--withhold-acks acknowledges nothing after the handshake;
--resume-acks-after K acknowledges again once one payload has come K more
times (K resends seen).  A PathChallenge from the router is answered
(--path-response echo, default) with the same bytes, with every bit flipped
(wrong), or not at all (none).  A packet from a new endpoint that
authenticates and is new makes us send a PathChallenge there.

Every step, and every block received, is printed as one JSON line
{"event": ..., ...} on standard output (sorted keys; bytes in hex; times in
ms of the wall clock).  Session events carry "role" (alice|bob).  The
handshake: start / listening, token_request_sent, retry_received (token,
termination), session_request_sent / _received / _refused /
_token_mismatch, retry_sent, session_created_sent / _received,
session_confirmed_sent (fragments, order, byte13) / _received / _refused,
confirmed_fragment_received / _ignored, handshake_resent, connect_timeout
(a new attempt follows, as the router's connect timer does), established
(version, dest_id, src_id, max_payload, key fingerprints).  The data phase:
  i2np_sent       msg_id, length (short form), body_sha256, fragmented
  data_sent       packet_num, length, flags, kind (whole | ack | first |
                  follow-on K), blocks [block types], msg_id (fragments)
  data_resent     packet_num (new), previous, first_packet_num, resends
  too_many_resends packet_num, resends (then termination_sent, reason 14)
  acks            all_acked, acked [packet numbers], unacked, queued
  data_received   every Data packet from the router that authenticates:
                  packet_num, t_ms (when it reached our socket: the
                  kernel's stamp, see clock), clock ("kernel", or "read"
                  where no stamp came: the time we read it), read_ms (when
                  we read it), length (datagram), flags (header byte 13),
                  new (false: a repeated packet number, not handled),
                  blocks [block types in order], payload (the whole
                  decrypted payload), payload_sha256
  resend_seen     a payload already seen, under another packet number (only
                  payloads with a block other than Ack and Padding count):
                  packet_num, first_packet_num, count (times seen), t_ms,
                  clock, since_first_ms, since_previous_ms (arrival times,
                  as t_ms), payload_sha256, flags
  acks_resumed    resends_seen
  block           one per received block: where, type (name), code, size and
                  its fields (Ack: ack_through, newly_acked; I2NP and
                  fragments: msg_id, fragment, last, duplicate; Termination:
                  reason, last_received; PathChallenge: challenge;
                  PathResponse: response, moved_to)
  i2np_received   a message completed (once per message ID): i2np_type,
                  msg_id, length (short form: 9-byte header + body),
                  body_sha256 (SHA-256 of the body after the header),
                  duplicate (false)
  fragment_failed msg_id, length (the FirstFragment could not be cut)
  packet_from_new_endpoint old, new;  path_challenge_sent challenge, to
  path_response_sent challenge (the bytes sent back)
  path_response_received response, matched, remote (our endpoint for the
                  peer afterwards; moved only when matched)
  path_checked    answered, matched (step 3) / answered (step 2)
  termination_sent reason, receive_pn
  terminated_by_peer reason (of the router's Termination), state
  (msg_id is always the decimal 32-bit message ID)
  failed
  done            received (messages delivered), sent_packets, unacked,
                  incomplete (IDs of messages still missing fragments),
                  terminated_by_peer; Alice: connection, Bob: session
A failure prints {"error": ..., "code": N} and exits with N: 1 internal
fault, 2 bad arguments or input file (or an ML-KEM size that is not
available), 3 socket error or time-out, 4 refused (AEAD, admission, a Retry
with a reason), 5 (connect only) the peer terminated the session.  Keys
appear only as SHA-256 fingerprints here; the in-memory driver
(ssu2_driver.py) shows test keys in full.

The protocol is in the classes below (no I/O): Session runs one connection,
Peer owns the sessions of one socket and dispatches datagrams as the router
does; Udp and MemoryNet move the datagrams.

Readings of the description that a reader could take otherwise:
- Tokens are 8 opaque bytes, copied unchanged from NewToken or Retry into the
  SessionRequest header.
- DateTime is written as rounded seconds and read against the receiver's
  whole seconds, so a skew check at exactly 60 s has one second of play.
- Bob reads the SessionRequest header extension before the version check, so
  a reason-20 Retry names Alice's connection ID; Alice takes a Retry only when
  it names her connection ID.
- A datagram shorter than 40 bytes cannot be unmasked (its word-1 mask would
  read header bytes), so the shortest SessionConfirmed fragment that can
  arrive is 40 bytes, not 32.
- In SessionCreated the ML-KEM frame counts against the room of the blocks.
- A path check starts only after a packet from a new endpoint authenticated
  and was new.
- A Retry that repeats the token of the SessionRequest just sent is ignored:
  answering it with a new SessionRequest (new key) would stall the handshake,
  since Bob's session is past SessionRequest.
- A FirstFragment for a message already started is ignored: starting again
  would lose the follow-ons taken in (acknowledged, never resent).
"""
import argparse
import atexit
import gzip
import hashlib
import ipaddress
import json
import os
import random
import select
import shutil
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import ntcp2_peer  # noqa: E402  (Noise state, HKDF, record helpers, loopback checks)
import routerinfo  # noqa: E402  (put on the path by ntcp2_peer)
import ssu2_header as hdr  # noqa: E402

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey  # noqa: E402

PeerError = ntcp2_peer.PeerError
EXIT_OK, EXIT_FAULT, EXIT_USAGE, EXIT_IO, EXIT_REFUSED, EXIT_TERMINATED = 0, 1, 2, 3, 4, 5

try:
    from cryptography.hazmat.primitives.asymmetric import mlkem as py_mlkem
except ImportError:
    py_mlkem = None

# --------------------------------------------------------------- constants

NOISE_NAMES = {
    2: b"Noise_XKchaobfse+hs1+hs2+hs3_25519_ChaChaPoly_SHA256",
    3: b"Noise_XKhfschaobfse+hs1+hs2+hs3_25519+MLKEM512_ChaChaPoly_SHA256",
    4: b"Noise_XKhfschaobfse+hs1+hs2+hs3_25519+MLKEM768_ChaChaPoly_SHA256",
}
# version -> (encapsulation key length, ciphertext length); ML-KEM type = version + 2
MLKEM_SIZES = {3: (800, 768), 4: (1184, 1088)}

BLK_DATETIME, BLK_OPTIONS, BLK_ROUTERINFO, BLK_I2NP = 0, 1, 2, 3
BLK_FIRST_FRAGMENT, BLK_FOLLOW_ON, BLK_TERMINATION = 4, 5, 6
BLK_RELAY_REQUEST, BLK_RELAY_RESPONSE, BLK_RELAY_INTRO, BLK_PEER_TEST = 7, 8, 9, 10
BLK_ACK, BLK_ADDRESS, BLK_RELAY_TAG_REQUEST, BLK_RELAY_TAG = 12, 13, 15, 16
BLK_NEW_TOKEN, BLK_PATH_CHALLENGE, BLK_PATH_RESPONSE, BLK_PADDING = 17, 18, 19, 254
BLOCK_NAMES = {0: "DateTime", 1: "Options", 2: "RouterInfo", 3: "I2NP", 4: "FirstFragment",
               5: "FollowOnFragment", 6: "Termination", 7: "RelayRequest", 8: "RelayResponse",
               9: "RelayIntro", 10: "PeerTest", 12: "Ack", 13: "Address", 15: "RelayTagRequest",
               16: "RelayTag", 17: "NewToken", 18: "PathChallenge", 19: "PathResponse", 254: "Padding"}

ST_UNKNOWN, ST_TOKEN_RECEIVED, ST_REQUEST_SENT, ST_REQUEST_RECEIVED = 0, 1, 2, 3
ST_CREATED_SENT, ST_CREATED_RECEIVED, ST_CONFIRMED_SENT, ST_ESTABLISHED = 4, 5, 6, 7
ST_CLOSING, ST_CLOSING_CONFIRMED, ST_TERMINATED, ST_TOKEN_REQUEST_RECEIVED = 8, 9, 10, 15
STATE_NAMES = {0: "unknown", 1: "token_received", 2: "session_request_sent",
               3: "session_request_received", 4: "session_created_sent",
               5: "session_created_received", 6: "session_confirmed_sent", 7: "established",
               8: "closing", 9: "closing_confirmed", 10: "terminated", 15: "token_request_received"}

REASON_NORMAL, REASON_TERMINATION_RECEIVED, REASON_IDLE, REASON_CLOCK_SKEW = 0, 1, 2, 7
REASON_RESENDS, REASON_INCOMPATIBLE_VERSION = 14, 20

CLOCK_SKEW = 60
RETRY_TOKEN_LIFETIME, NEW_TOKEN_LIFETIME = 9, 3120
MAX_RI_LEN = 3072
MAX_CONFIRMED_PAYLOAD = 3000
RI_MAX_AGE_MS, RI_MAX_FUTURE_MS = 5400000, 120000
HANDSHAKE_RESEND_MS = 1000
CONNECT_TIMEOUT = 5
MAX_RESENDS = 5
INITIAL_RTO, MIN_RTO, MAX_RTO = 540, 100, 2500
MIN_WINDOW, MAX_WINDOW = 16, 256
I2NP_DATA = 20


def sha256(data):
    return hashlib.sha256(data).digest()


def fingerprint(data):
    return hashlib.sha256(data).hexdigest()


def raw_public(key):
    return ntcp2_peer.raw_public(key)


def dh(private, public):
    return ntcp2_peer.dh(private, public)


def hkdf(salt, info, length, ikm=b""):
    return hdr.hkdf(salt, ikm, info, length)


def data_phase_keys(ck):
    """(key_ab, key_ba), 64 bytes each: bytes 0-31 the data AEAD key, 32-63
    the header key k2.  Alice sends with key_ab, Bob with key_ba."""
    keydata = hkdf(ck, b"", 64)
    return (hkdf(keydata[:32], b"HKDFSSU2DataKeys", 64), hkdf(keydata[32:], b"HKDFSSU2DataKeys", 64))


class Noise(ntcp2_peer.Noise):
    """The symmetric state, started from the SSU2 names; versions 3 and 4
    mix Bob's router hash in right after the initialisation."""

    def __init__(self, version, rs, bob_hash=None):  # pylint: disable=super-init-not-called
        if version not in NOISE_NAMES:
            raise PeerError("unsupported version %d" % version, EXIT_USAGE)
        self.ck = sha256(NOISE_NAMES[version])
        self.h = sha256(sha256(self.ck) + rs)
        self.k, self.n = bytes(32), 0
        if version > 2:
            self.mix_hash(bob_hash)


# ------------------------------------------------------------------ ML-KEM

class NodeKem:
    """ML-KEM through tests/transport/node/mlkem.mjs (one process, kept)."""
    proc = None

    @classmethod
    def close(cls):
        if cls.proc is not None:
            cls.proc.stdin.close()
            try:
                cls.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                cls.proc.kill()
                cls.proc.wait()
            cls.proc.stdout.close()
            cls.proc = None

    @classmethod
    def ask(cls, req):
        if cls.proc is None or cls.proc.poll() is not None:
            script = os.path.join(HERE, "..", "node", "mlkem.mjs")
            modules = os.path.join(HERE, "..", "node", "node_modules", "@noble", "post-quantum")
            if not shutil.which("node") or not os.path.isdir(modules):
                raise PeerError("ML-KEM-512 is not available: needs node and npm ci in tests/transport/node",
                                EXIT_USAGE)
            # its stderr would mix into the one-line-per-request answers of
            # the tools that run us; failures come back as JSON anyway
            cls.proc = subprocess.Popen(["node", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
            atexit.register(cls.close)
        cls.proc.stdin.write(json.dumps(req) + "\n")
        cls.proc.stdin.flush()
        line = cls.proc.stdout.readline()
        if not line:
            raise PeerError("ML-KEM helper ended", EXIT_FAULT)
        out = json.loads(line)
        if "error" in out:
            raise PeerError("ML-KEM helper: " + out["error"], EXIT_FAULT)
        return out


def mlkem_available(version):
    if version == 4:
        return py_mlkem is not None and hasattr(py_mlkem, "MLKEM768PrivateKey")
    if version == 3:
        return bool(shutil.which("node")) and os.path.isdir(
            os.path.join(HERE, "..", "node", "node_modules", "@noble", "post-quantum"))
    return True


class KemPair:
    """Alice's key pair: .public, .decapsulate(ct)."""

    def __init__(self, version, seed=None):
        self.version = version
        seed = seed or os.urandom(64)
        self.seed = seed
        if version == 4:
            if not mlkem_available(4):
                raise PeerError("ML-KEM-768 is not available in cryptography", EXIT_USAGE)
            self.key = py_mlkem.MLKEM768PrivateKey.from_seed_bytes(seed)
            self.public = self.key.public_key().public_bytes_raw()
        else:
            out = NodeKem.ask({"cmd": "keygen", "size": 512, "seed": seed.hex()})
            self.public, self.dk = bytes.fromhex(out["ek"]), bytes.fromhex(out["dk"])

    def decapsulate(self, ct):
        if self.version == 4:
            return self.key.decapsulate(ct)
        return bytes.fromhex(NodeKem.ask({"cmd": "decaps", "size": 512, "dk": self.dk.hex(),
                                          "ct": ct.hex()})["ss"])


class KemPeerKey:
    """Bob's copy of Alice's encapsulation key: .encapsulate() -> (ct, ss).
    fixed = (ct, ss) replaces the draw (the in-memory driver's fixed inputs);
    msg fixes the ML-KEM-512 randomness."""

    def __init__(self, version, ek, fixed=None, msg=None):
        self.version, self.ek, self.fixed, self.msg = version, ek, fixed, msg
        if version == 4:
            if not mlkem_available(4):
                raise PeerError("ML-KEM-768 is not available in cryptography", EXIT_USAGE)
            self.key = py_mlkem.MLKEM768PublicKey.from_public_bytes(ek)

    def encapsulate(self):
        if self.fixed:
            return self.fixed
        if self.version == 4:
            ss, ct = self.key.encapsulate()
            return ct, ss
        req = {"cmd": "encaps", "size": 512, "ek": self.ek.hex()}
        if self.msg:
            req["msg"] = self.msg.hex()
        out = NodeKem.ask(req)
        return bytes.fromhex(out["ct"]), bytes.fromhex(out["ss"])


# ------------------------------------------------------------------ blocks

def block(kind, body):
    return bytes([kind]) + struct.pack(">H", len(body)) + body


def seconds_of(ms):
    return (ms + 500) // 1000


def datetime_block(ms):
    return block(BLK_DATETIME, struct.pack(">I", seconds_of(ms) & 0xFFFFFFFF))


def endpoint_bytes(ep):
    ip = ipaddress.ip_address(ep[0])
    return struct.pack(">H", ep[1]) + ip.packed


def read_endpoint(body):
    if len(body) not in (6, 18):
        return None
    return (str(ipaddress.ip_address(body[2:])), struct.unpack(">H", body[:2])[0])


def address_block(ep):
    return block(BLK_ADDRESS, endpoint_bytes(ep))


def padding_block(room, min_size, rng):
    """Padding as the router writes it: 0 to 31 bytes, raised to min_size - 3,
    never more than room."""
    if room < 3 or room < min_size:
        return b""
    p = rng.getrandbits(32) & 31
    if p + 3 > room:
        p = room - 3
    elif p + 3 < min_size:
        p = min_size - 3
    return block(BLK_PADDING, bytes(p))


def termination_block(receive_pn, reason):
    return block(BLK_TERMINATION, struct.pack(">QB", receive_pn, reason))


def routerinfo_block(record, room):
    """RouterInfo block (flags, fragment info 0x01, record); gzip level 9 only
    when the plain record does not fit; None when neither fits."""
    if len(record) + 5 < room:
        flags, data = 0, record
    else:
        data = gzip.compress(record, 9)
        if len(data) > room - 5:
            return None
        flags = 2
    return block(BLK_ROUTERINFO, bytes([flags, 1]) + data)


def parse_blocks(payload):
    return ntcp2_peer.parse_blocks(payload)


def i2np_short(msg_type, msg_id, expiration_s, body):
    return struct.pack(">BII", msg_type, msg_id, expiration_s & 0xFFFFFFFF) + body


def i2np_data_message(size, rng, now_ms):
    """(msg_id, short form) of a Data message whose whole short form is size bytes."""
    size = max(size, 13)
    data = bytes(rng.getrandbits(8) for _ in range(size - 13))
    msg_id = rng.getrandbits(32) or 1
    return msg_id, i2np_short(I2NP_DATA, msg_id, now_ms // 1000 + 60, struct.pack(">I", len(data)) + data)


# ------------------------------------------------------------ acknowledgements

def ack_block(received, receive_pn, room=1500):
    """Ack block for what was received: every number up to receive_pn (in
    sequence) and the out-of-sequence set above receive_pn + 1.  Gaps wider
    than 255 continue with (255, 0), runs longer than 255 with (0, 255); at
    most 32 ranges, as many as room leaves, covering about 510 packets.
    None when room < 8."""
    if room < 8:
        return None
    nums = set(received)
    through = max(nums) if nums else receive_pn
    acnt, ranges = 0, []
    limit = min((room - 8) // 2, 32)
    if through and not nums:
        acnt = min(through, 255)
    elif through:
        while through - acnt - 1 in nums and acnt < 511:
            acnt += 1
        low = through - acnt
        if acnt > 255:
            q, r = divmod(acnt - 255, 255)
            acnt = 255
            if q > limit:
                q, r = limit, 0
            ranges += [(0, 255)] * q
            if r and len(ranges) < limit:
                ranges.append((0, r))
        covered = acnt + 255 * len(ranges)
        rest = sorted((n for n in nums if n < low), reverse=True)
        i = 0
        while i < len(rest) and len(ranges) < limit and covered <= 510:
            nxt = rest[i]
            if low - nxt > 255:
                if low > nxt + (limit - len(ranges)) * 255:
                    break
                while low - nxt > 255:
                    ranges.append((255, 0))
                    low -= 255
                    covered += 255
            nacks = low - nxt - 1
            covered += nacks
            low, acks = nxt, 1
            i += 1
            while i < len(rest) and rest[i] == low - 1 and low > 0:
                acks, low, i = acks + 1, low - 1, i + 1
            while acks > 255 and len(ranges) < limit and covered <= 510:
                ranges.append((nacks, 255))
                nacks, acks = 0, acks - 255
                covered += 255
            if len(ranges) < limit:
                ranges.append((nacks, min(acks, 255)))
                covered += acks
        if i >= len(rest) and len(ranges) < limit and covered <= 510:
            gap = low - receive_pn - 1
            if gap > 0:
                wide = (gap - 1) // 255
                if len(ranges) + wide + 1 <= limit:
                    ranges += [(255, 0)] * wide
                    ranges.append((gap - 255 * wide, min(receive_pn + 1, 255)))
    body = struct.pack(">IB", through, acnt) + b"".join(bytes(r) for r in ranges)
    return block(BLK_ACK, body)


def read_ack(body):
    """Packet numbers acknowledged by an Ack block body, as the reader walks
    it: ack-through - acnt .. ack-through, then the ranges downwards while
    they stay consistent and within 510 of ack-through."""
    if len(body) < 5:
        return set(), None
    through, acnt = struct.unpack_from(">IB", body)
    first = through - acnt if acnt < through else 0
    acked = set(range(first, through + 1))
    pos = 5
    while pos + 2 <= len(body) and first != 0 and through - first <= 510:
        nacks, acks = body[pos], body[pos + 1]
        pos += 2
        if nacks > first - 1:
            break
        last = first - 1 - nacks
        if acks > last + 1:
            break
        new_first = last + 1 - acks
        acked.update(range(new_first, last + 1))
        first = new_first
    return acked, through


# ------------------------------------------------------------ router records

class SSU2Router(ntcp2_peer.LocalRouter):
    """A fresh router identity with its SSU2 static key and intro key."""

    def __init__(self, netid=2, static=None, intro=None):
        super().__init__(netid)
        self.ssu2_static = static or X25519PrivateKey.generate()
        self.ssu2_static_pub = raw_public(self.ssu2_static)
        self.intro = intro or os.urandom(32)

    def ssu2_record(self, host=None, port=0, version=2, caps="LR", published_ms=None,
                    router_version="0.9.67", netid=None, static_pub=None, spoil_signature=False,
                    mtu=1500, family=None, props=None):
        """Signed record with one SSU2 address: published (host, port, mtu)
        when both are given, otherwise s, i and the family only, so that a
        peer can check our static key and knows our intro key.  The knobs
        make records that a peer must refuse (age, version, network id,
        static key, signature)."""
        opts = {"s": routerinfo.b64encode(static_pub or self.ssu2_static_pub),
                "i": routerinfo.b64encode(self.intro), "v": "2"}
        if version > 2:
            opts["pq"] = str(version)
        if host and port:
            opts.update(host=host, port=str(port))
            if mtu:
                opts["mtu"] = str(mtu)
            cost = 8
        else:
            fam = family or ("6" if host and ":" in host else "4")
            opts["caps"] = fam
            cost = 14
        address = bytes([cost]) + bytes(8) + ntcp2_peer.lp("SSU2") + ntcp2_peer.mapping(opts)
        properties = {"caps": caps, "netId": str(self.netid if netid is None else netid),
                      "router.version": router_version}
        properties.update(props or {})
        record = self.signed_record(address, properties, published_ms, netid)
        if spoil_signature:
            record = record[:-1] + bytes([record[-1] ^ 0x01])
        return record


def read_peer_record(data, netid):
    """(parsed record, SSU2 address dict with raw s and i) of a published peer."""
    return ntcp2_peer.read_peer_record(data, netid, "SSU2", 32, published=True)


def record_ssu2_address(rec, v6):
    """The SSU2 address of a parsed record for one family, as the session uses it."""
    slot = rec["slots"][3 if v6 else 2]
    if slot is None:
        return None
    addr = rec["addresses"][slot]
    return dict(addr, s=routerinfo.b64decode(addr["s"].encode(), 32) if addr["s"] else None,
                i=routerinfo.b64decode(addr["i"].encode(), 32) if addr["i"] else None)


def max_payload_size(own_mtu, v6, peer_mtu=0, largest=1500):
    """The session's largest payload for an MTU: own MTU (1500 when 0), the
    peer's when smaller, capped to 1500 and raised to 1280, less the IP header
    and 40."""
    mtu = own_mtu or 1500
    mtu = min(mtu, largest)
    if peer_mtu:
        mtu = min(mtu, peer_mtu) if mtu else peer_mtu
    mtu = max(min(mtu, 1500), 1280)
    return mtu - (40 if v6 else 20) - 40


# ------------------------------------------------------------------ options

class Options:
    """What a test may script.  Defaults give a well-behaved peer."""
    defaults = dict(
        version=2,             # own SSU2 version (Alice: used only when above 2, with Bob's pq)
        netid=2,               # net ID in long headers
        mtu=1500,              # own MTU; the max payload size follows from it
        skew=0,                # seconds added to our DateTime blocks
        request_size=None,     # exact SessionRequest datagram length
        token=None,            # hex: SessionRequest at once with this token (no TokenRequest)
        fragments=None,        # SessionConfirmed in 1 or 2 fragments (None: as the record needs)
        fragment_order="12",   # "21": second fragment first
        fragment_total=None,   # override of byte 13's low nibble (e.g. 3)
        confirmed_pn=0,        # packet number of SessionConfirmed
        short_fragment=None,   # length of the second fragment's datagram
        repeat_fragment=None,  # 1 or 2: send that fragment twice
        confirmed_resend=True, # resend the handshake packet after 1 s
        withhold_acks=False,   # never acknowledge (the peer then resends)
        resume_acks_after=None,  # with withhold_acks: acknowledge again once a payload came this many times more
        fragment_send="inorder",  # inorder | followons-first | reverse | shuffle | "2,3,0,1"
        path_response="echo",  # echo | wrong (every bit flipped) | none (a PathChallenge goes unanswered)
        relay_tag_request=False,
        seed=None,             # random.Random seed for padding sizes, IDs and packet numbers
    )

    def __init__(self, **kw):
        for k, v in self.defaults.items():
            setattr(self, k, kw.pop(k, v))
        if kw:
            raise PeerError("unknown options %s" % sorted(kw), EXIT_USAGE)


class SentPacket:
    __slots__ = ("payload", "send_ms", "resends", "first_pn")

    def __init__(self, payload, send_ms, first_pn):
        self.payload, self.send_ms, self.resends, self.first_pn = payload, send_ms, 0, first_pn


class Incomplete:
    """A message being rebuilt from fragments."""

    def __init__(self):
        self.message = None          # bytearray of the short form once the FirstFragment came
        self.next = 0                # follow-on expected next (0 before the FirstFragment)
        self.pending = {}            # fragment number -> (data, is_last)
        self.insert_s = 0


# ----------------------------------------------------------------- session

class Session:
    """One SSU2 connection, as Alice (outgoing) or Bob (incoming).  Sends by
    peer.send(datagram, endpoint); reports through peer.emit."""

    def __init__(self, peer, remote, alice, bob_addr=None, bob_hash=None):
        self.peer, self.remote, self.alice = peer, remote, alice
        self.o = peer.opts
        self.rng = peer.rng
        self.state = ST_UNKNOWN
        self.version = 2
        self.bob_addr = bob_addr          # Alice: Bob's address (s, i, protocol_version, mtu)
        self.bob_hash = bob_hash if alice else peer.me.hash
        self.remote_intro = bob_addr["i"] if alice else None
        self.remote_static = None
        self.remote_record = None
        v6 = ":" in remote[0]
        self.mps = max_payload_size(self.o.mtu, v6, (bob_addr or {}).get("mtu") or 0)
        if alice:
            self.dst_id = self.rng.getrandbits(64)
            self.src_id = self.rng.getrandbits(64)
        else:
            self.dst_id = self.src_id = 0
        self.noise = None
        self.eph = None
        self.kem = None
        self.remote_eph = None
        self.handshake_packets = []       # datagrams to resend until established
        self.handshake_sent_ms = 0
        self.confirmed_fragments = {}     # Bob: fragment number -> (clear header, bytes after it)
        self.send_key = self.recv_key = None
        self.send_pn = 0
        self.recv_pn = 0
        self.out_of_seq = set()
        self.sent = {}                    # packet number -> SentPacket
        self.queue = []                   # short-form messages waiting for the window
        self.withhold = self.o.withhold_acks
        self.window, self.rtt, self.rto = MIN_WINDOW, -1.0, INITIAL_RTO
        self.acked = set()
        self.seen_payloads = {}           # sha256 of plain payload -> (first pn, last ms, count)
        self.incomplete = {}
        self.received_ids = set()
        self.data_received = False
        self.termination_reason = 0
        self.relay_tag = 0
        self.path_challenge = None
        self.established_ms = None
        self.delivered = []               # (msg_id, type, short-form length, sha256 of body)
        self.created_k2 = self.confirmed_k2 = None
        self.path_responses = 0
        self.path_result = None           # what came back for our own PathChallenge
        self.request_token = None

    # -- helpers
    @property
    def now_ms(self):
        return self.peer.now_ms()

    @property
    def arrival_ms(self):
        """When the datagram in hand reached our socket: a busy process reads
        it late, and what is timed against the sender's clock must not move
        with that."""
        at = self.peer.received_ms
        return self.now_ms if at is None else at

    def emit(self, event, **kw):
        self.peer.emit(event, role="alice" if self.alice else "bob", **kw)

    def trace(self, step):
        """Noise state after a message, for the in-memory driver."""
        if self.peer.trace is not None:
            self.peer.trace.append({"side": "alice" if self.alice else "bob", "step": step,
                                    "h": self.noise.h.hex(), "ck": self.noise.ck.hex(),
                                    "k": self.noise.k.hex(), "n": self.noise.n})

    def set_version(self, v):
        if v == 3:
            self.version = 3
        elif v == 4:
            self.version = 4 if self.mps >= 1258 else 2
        else:
            self.version = 2
        return self.version == v

    def kem_sizes(self):
        return MLKEM_SIZES.get(self.version, (0, 0))

    def send(self, datagram, to=None):
        self.peer.send(datagram, to or self.remote)

    def datetime(self):
        """Our DateTime block.  Unskewed it carries the rounded seconds, as the
        router writes them.  With a skew it carries our current second plus
        the skew, written early in a second (peer.align_second waits for one
        on a real clock), so that the peer, reading our second a moment later,
        finds exactly the skew asked for and not one more or less."""
        if not self.o.skew:
            return datetime_block(self.now_ms)
        if self.peer.align_second:
            self.peer.align_second()
        return block(BLK_DATETIME, struct.pack(">I", (self.now_ms // 1000 + int(self.o.skew)) & 0xFFFFFFFF))

    # ================================================================ Alice

    def connect(self):
        if self.o.version > 2:
            self.set_version(self.bob_addr.get("protocol_version", 2))
        token = bytes.fromhex(self.o.token) if self.o.token else self.peer.find_outgoing_token(self.remote)
        if token:
            self.send_session_request(token)
        else:
            self.send_token_request()

    def send_token_request(self):
        pn = self.rng.getrandbits(32)
        header = hdr.pack_header(self.dst_id, pn, hdr.TOKEN_REQUEST, self.version, self.o.netid)
        ext = hdr.pack_extension(self.src_id, 0)
        payload = self.datetime()
        payload += padding_block(18, 0, self.rng)
        dg = hdr.seal(hdr.TOKEN_REQUEST, header, ext, payload, intro=self.remote_intro)
        self.state = ST_UNKNOWN
        self.send(dg)
        self.emit("token_request_sent", length=len(dg), packet_num=pn, version=self.version,
                  dest_id=str(self.dst_id), src_id=str(self.src_id))

    def session_request_blocks(self, used):
        blocks = self.datetime()
        if self.o.relay_tag_request:
            blocks += block(BLK_RELAY_TAG_REQUEST, b"")
        if self.o.request_size is not None:
            # exactly request_size bytes in all: blocks fill what header,
            # frame and tag leave; fewer than 3 bytes left become stray bytes
            room = self.o.request_size - used - 16 - len(blocks)
            if room >= 3:
                blocks += block(BLK_PADDING, bytes(room - 3))
            elif room > 0:
                blocks += bytes(room)
            elif room < 0:
                blocks = blocks[:len(blocks) + room]
            return blocks
        # the payload so far is the ML-KEM frame and the blocks
        room = min(self.mps - (used - 64 + len(blocks)) - 48, 32)
        return blocks + padding_block(room, 0, self.rng)

    def send_session_request(self, token):
        self.eph = self.peer.new_ephemeral()
        self.request_token = token
        x = raw_public(self.eph)
        pn = self.rng.getrandbits(32)
        header = hdr.pack_header(self.dst_id, pn, hdr.SESSION_REQUEST, self.version, self.o.netid)
        ext = self.src_id.to_bytes(8, "little") + token + x
        frame_len = self.kem_sizes()[0] + 16 if self.version > 2 else 0
        blocks = self.session_request_blocks(64 + frame_len)
        self.noise = Noise(self.version, self.bob_addr["s"], self.bob_hash)
        self.noise.mix_hash(header + ext[:16])
        self.noise.mix_hash(x)
        self.noise.mix_key(dh(self.eph, self.bob_addr["s"]))
        frame = b""
        if self.version > 2:
            self.kem = self.peer.new_kem_pair(self.version)
            frame = self.noise.encrypt(self.kem.public)
            self.noise.mix_hash(frame)
        body = self.noise.encrypt(blocks)
        dg = hdr.mask_header(header + ext + frame + body, self.remote_intro, self.remote_intro, 48)
        self.noise.mix_hash(body)
        self.trace("session_request")
        self.state = ST_REQUEST_SENT
        self.handshake_packets = [dg]
        self.handshake_sent_ms = self.now_ms
        self.send(dg)
        self.emit("session_request_sent", length=len(dg), packet_num=pn, version=self.version,
                  token=token.hex(), mlkem_frame=len(frame), h=self.noise.h.hex())

    def process_retry(self, dg):
        clear = hdr.unmask_word1(dg, self.remote_intro) + hdr.unmask_word2(dg, self.remote_intro)
        fields = hdr.parse_header(clear)
        if fields["type"] != hdr.RETRY:
            self.emit("unexpected_packet", type=fields["type"], length=len(dg), expected=hdr.RETRY)
            return False
        if len(dg) < 48:
            self.emit("retry_refused", why="too short", length=len(dg))
            return False
        try:
            fields, plain = hdr.open_packet(hdr.RETRY, dg, intro=self.remote_intro)
        except hdr.HeaderError as e:
            self.emit("retry_refused", why=str(e), length=len(dg))
            return False
        token = hdr.chacha20(self.remote_intro, bytes(12), dg[16:32])[8:16]
        # a Retry names our connection ID; one that does not is not for us
        if fields["dest_id"] != self.src_id:
            self.emit("retry_refused", why="destination connection ID %d is not ours" % fields["dest_id"])
            return False
        if self.state == ST_REQUEST_SENT and token == self.request_token:
            # a repeated Retry: a new SessionRequest would take a new key that
            # Bob's session, already past SessionRequest, never reads
            self.emit("retry_ignored", why="repeats the token of our SessionRequest", token=token.hex())
            return True
        info = self.handle_blocks(plain, "Retry")
        self.state = ST_TOKEN_RECEIVED
        self.emit("retry_received", length=len(dg), packet_num=fields["packet_num"],
                  version=fields["byte13"], netid=fields["netid"], token=token.hex(),
                  src_id=str(fields["src_id"]), termination=info.get("termination"),
                  address=info.get("address"), skew=info.get("skew"))
        if token == bytes(8):
            self.peer.failed("Retry token is zero", EXIT_REFUSED, reason=info.get("termination"))
            self.state = ST_TERMINATED
            return True
        self.peer.update_outgoing_token(self.remote, token, self.now_ms // 1000 + RETRY_TOKEN_LIFETIME)
        self.send_session_request(token)
        return True

    def process_session_created(self, dg):
        k2 = hkdf(self.noise.ck, b"SessCreateHeader", 32)
        self.created_k2 = k2
        clear_header = hdr.unmask_word1(dg, self.remote_intro) + hdr.unmask_word2(dg, k2)
        fields = hdr.parse_header(clear_header)
        if fields["type"] != hdr.SESSION_CREATED:
            return False
        if len(dg) < 80:
            self.emit("session_created_refused", why="too short", length=len(dg))
            return False
        ext = hdr.chacha20(k2, bytes(12), dg[16:64])
        y = ext[16:48]
        saved = (self.noise.h, self.noise.ck, self.noise.k, self.noise.n)
        try:
            self.noise.mix_hash(clear_header + ext[:16])
            self.noise.mix_hash(y)
            self.noise.mix_key(dh(self.eph, y))
            off = 64
            if self.version > 2 and self.kem:
                n = self.kem_sizes()[1] + 16
                frame = dg[64:64 + n]
                ct = self.noise.decrypt(frame, "SessionCreated ML-KEM ciphertext section")
                self.noise.mix_hash(frame)
                self.noise.mix_key(self.kem.decapsulate(ct))
                off += n
            if len(dg) - off < 16:
                raise PeerError("SessionCreated message is too short %d" % len(dg))
            rest = dg[off:]
            plain = self.noise.decrypt(rest, "SessionCreated")
            self.noise.mix_hash(rest)
            self.trace("session_created")
        except PeerError as e:
            self.noise.h, self.noise.ck, self.noise.k, self.noise.n = saved
            self.emit("session_created_refused", why=str(e), length=len(dg))
            return False
        self.remote_eph = y
        self.state = ST_CREATED_RECEIVED
        info = self.handle_blocks(plain, "SessionCreated")
        self.emit("session_created_received", length=len(dg), packet_num=fields["packet_num"],
                  version=fields["byte13"], netid=fields["netid"], src_id=str(hdr.conn_id_of(ext)),
                  new_token=info.get("new_token"), address=info.get("address"), skew=info.get("skew"),
                  relay_tag=info.get("relay_tag"), h=self.noise.h.hex())
        self.send_session_confirmed()
        return True

    def confirmed_blocks(self):
        """The RouterInfo block (and padding), the fragment count it needs."""
        record = self.peer.own_record(self)
        room = self.mps - 48
        ri = routerinfo_block(record, room)
        count = 1
        if ri is None:
            room += self.mps
            ri = routerinfo_block(record, room)
            count = 2
            if ri is None:
                ri = b""
        blocks = ri
        if room - len(blocks) > 0:
            blocks += padding_block(room - len(blocks), 0, self.rng)
        if self.o.fragments:
            count = self.o.fragments
        return blocks, count

    def send_session_confirmed(self):
        k2 = self.confirmed_k2 = hkdf(self.noise.ck, b"SessionConfirmed", 32)
        blocks, count = self.confirmed_blocks()
        total = self.o.fragment_total if self.o.fragment_total is not None else count
        pn = self.o.confirmed_pn
        header = hdr.pack_header(self.dst_id, pn, hdr.SESSION_CONFIRMED, total & 0x0F)
        self.noise.mix_hash(header)
        c1 = self.noise.encrypt(self.peer.me.ssu2_static_pub)
        self.noise.mix_hash(c1)
        self.noise.mix_key(dh(self.peer.me.ssu2_static, self.remote_eph))
        c2 = self.noise.encrypt(blocks)
        self.noise.mix_hash(c2)
        self.trace("session_confirmed")
        if count == 1:
            datagrams = [hdr.mask_header(header + c1 + c2, self.remote_intro, k2)]
        else:
            if self.o.short_fragment is not None:
                cut = len(c2) - (self.o.short_fragment - 16)
            else:
                cut = self.mps - (self.rng.getrandbits(32) % 16) - 48
                if len(c2) - cut < 24:
                    cut -= 24
                if self.o.short_fragment is None and (cut <= 0 or len(c2) - cut < 24):
                    # two fragments asked of a record that fits in one: halve it
                    cut = len(c2) // 2
            cut = max(0, min(cut, len(c2)))
            header2 = hdr.pack_header(self.dst_id, pn, hdr.SESSION_CONFIRMED, 0x10 | (total & 0x0F))
            datagrams = [hdr.mask_header(header + c1 + c2[:cut], self.remote_intro, k2),
                         hdr.mask_header(header2 + c2[cut:], self.remote_intro, k2)]
        self.state = ST_CONFIRMED_SENT
        self.send_pn = 1
        key_ab, key_ba = data_phase_keys(self.noise.ck)
        self.send_key, self.recv_key = key_ab, key_ba
        order = list(range(len(datagrams)))
        if self.o.fragment_order == "21":
            order.reverse()
        if self.o.repeat_fragment and self.o.repeat_fragment - 1 in order:
            # the repeat follows its first copy, before the other fragment
            i = order.index(self.o.repeat_fragment - 1)
            order.insert(i + 1, order[i])
        self.handshake_packets = datagrams if self.o.confirmed_resend else []
        self.handshake_sent_ms = self.now_ms
        for i in order:
            if i < len(datagrams):
                self.send(datagrams[i])
        self.emit("session_confirmed_sent", fragments=len(datagrams), order=[i + 1 for i in order],
                  lengths=[len(d) for d in datagrams], byte13=[0x01 if count == 1 else 0x02, 0x12][:len(datagrams)]
                  if self.o.fragment_total is None else [total, 0x10 | total][:len(datagrams)],
                  packet_num=pn, record_block=len(blocks), h=self.noise.h.hex(),
                  **self.keys_report())

    def keys_report(self):
        return {"send_key_sha256": fingerprint(self.send_key), "receive_key_sha256": fingerprint(self.recv_key)}

    # ================================================================== Bob

    def process_first(self, conn_id, dg):
        """First datagram of an incoming session; True when it is kept."""
        self.src_id = conn_id
        own = self.peer.me.intro
        clear = hdr.conn_id_bytes(conn_id) + hdr.unmask_word2(dg, own)
        fields = hdr.parse_header(clear)
        if fields["type"] == hdr.SESSION_REQUEST:
            return self.process_session_request(clear, dg)
        if fields["type"] == hdr.TOKEN_REQUEST:
            self.process_token_request(clear, dg)
            return False
        self.emit("unexpected_packet", type=fields["type"], length=len(dg), dest_id=str(conn_id))
        return False

    def process_token_request(self, clear, dg):
        own = self.peer.me.intro
        if len(dg) < 48:
            self.emit("token_request_refused", why="too short", length=len(dg))
            return
        v = clear[13]
        if not 2 <= v <= 4:
            self.emit("token_request_refused", why="version %d not supported" % v)
            return
        if self.o.version > 2:
            self.set_version(v)
        ext = hdr.chacha20(own, bytes(12), dg[16:32])
        self.dst_id = hdr.conn_id_of(ext)
        plain = hdr.aead_decrypt(own, struct.unpack_from(">I", clear, 8)[0], clear + ext, dg[32:])
        if plain is None:
            self.emit("token_request_refused", why="AEAD verification failed", length=len(dg))
            return
        self.state = ST_TOKEN_REQUEST_RECEIVED
        info = self.handle_blocks(plain, "TokenRequest")
        self.emit("token_request_received", length=len(dg), version=v, netid=clear[14],
                  src_id=str(self.dst_id), skew=info.get("skew"))
        self.send_retry()

    def send_retry(self):
        token = bytes(8) if self.termination_reason else self.peer.get_incoming_token(self.remote)
        pn = self.rng.getrandbits(32)
        header = hdr.pack_header(self.dst_id, pn, hdr.RETRY, self.version, self.o.netid)
        ext = hdr.conn_id_bytes(self.src_id) + token
        blocks = self.datetime() + address_block(self.remote)
        if self.termination_reason:
            blocks += termination_block(0, self.termination_reason)
        blocks += padding_block(56 - len(blocks), 0, self.rng)
        dg = hdr.seal(hdr.RETRY, header, ext, blocks, intro=self.peer.me.intro)
        self.send(dg)
        self.emit("retry_sent", token=token.hex(), reason=self.termination_reason, length=len(dg))

    def process_session_request(self, clear, dg):
        me = self.peer.me
        if len(dg) < 90:
            self.emit("session_request_refused", why="too short", length=len(dg))
            return False
        v = clear[13]
        if not 2 <= v <= 4:
            self.emit("session_request_refused", why="version %d not supported" % v)
            return False
        ext = hdr.chacha20(me.intro, bytes(12), dg[16:64])
        self.dst_id = hdr.conn_id_of(ext)
        if self.o.version > 2 and not self.set_version(v):
            if v == 4:
                self.termination_reason = REASON_INCOMPATIBLE_VERSION
                self.send_retry()
                return False
        if self.version > 2 and len(dg) < self.kem_sizes()[0] + 106:
            self.emit("session_request_refused", why="too short for version %d" % self.version, length=len(dg))
            return False
        token, x = ext[8:16], ext[16:48]
        if token == bytes(8) or token != self.peer.get_incoming_token(self.remote):
            self.emit("session_request_token_mismatch", token=token.hex())
            self.send_retry()
            return False
        self.noise = Noise(self.version, me.ssu2_static_pub, me.hash)
        self.noise.mix_hash(clear + ext[:16])
        self.noise.mix_hash(x)
        try:
            self.noise.mix_key(dh(me.ssu2_static, x))
            off = 64
            if self.version > 2:
                n = self.kem_sizes()[0] + 16
                frame = dg[64:64 + n]
                ek = self.noise.decrypt(frame, "SessionRequest ML-KEM encap_key section")
                self.noise.mix_hash(frame)
                self.kem = self.peer.load_kem_key(self.version, ek)
                off += n
            if len(dg) - off < 16:
                raise PeerError("SessionRequest message is too short %d" % len(dg))
            plain = self.noise.decrypt(dg[off:], "SessionRequest")
            self.noise.mix_hash(dg[off:])
            self.trace("session_request")
        except PeerError as e:
            self.emit("session_request_refused", why=str(e), length=len(dg))
            return False
        self.remote_eph = x
        self.state = ST_REQUEST_RECEIVED
        info = self.handle_blocks(plain, "SessionRequest")
        self.emit("session_request_received", length=len(dg), version=self.version, netid=clear[14],
                  src_id=str(self.dst_id), token=token.hex(), skew=info.get("skew"),
                  mlkem_frame=off - 64, h=self.noise.h.hex())
        if self.termination_reason:
            self.send_retry()
            return False
        self.send_session_created()
        return True

    def send_session_created(self):
        self.eph = self.peer.new_ephemeral()
        y = raw_public(self.eph)
        k2 = self.created_k2 = hkdf(self.noise.ck, b"SessCreateHeader", 32)
        pn = self.rng.getrandbits(32)
        header = hdr.pack_header(self.dst_id, pn, hdr.SESSION_CREATED, self.version, self.o.netid)
        ext = hdr.conn_id_bytes(self.src_id) + bytes(8) + y
        self.noise.mix_hash(header + ext[:16])
        self.noise.mix_hash(y)
        self.noise.mix_key(dh(self.eph, self.remote_eph))
        room = self.mps - 48
        frame = b""
        if self.version > 2 and self.kem:
            ct, ss = self.kem.encapsulate()
            frame = self.noise.encrypt(ct)
            self.noise.mix_hash(frame)
            self.noise.mix_key(ss)
        token, expiry = self.peer.new_incoming_token(self.remote)
        blocks = self.datetime() + address_block(self.remote)
        if self.relay_tag:
            blocks += block(BLK_RELAY_TAG, struct.pack(">I", self.relay_tag))
        blocks += block(BLK_NEW_TOKEN, struct.pack(">I", expiry - 2) + token)
        # the ML-KEM frame is counted in the room: it shares the datagram
        used = len(frame) + len(blocks)
        blocks += padding_block(min(room - used, 64), 0, self.rng)
        body = self.noise.encrypt(blocks)
        self.noise.mix_hash(body)
        self.trace("session_created")
        dg = hdr.mask_header(header + ext + frame + body, self.peer.me.intro, k2, 48)
        self.state = ST_CREATED_SENT
        self.handshake_packets = [dg]
        self.handshake_sent_ms = self.now_ms
        self.send(dg)
        self.emit("session_created_sent", length=len(dg), packet_num=pn, version=self.version,
                  new_token=token.hex(), token_expiry=expiry, mlkem_frame=len(frame), h=self.noise.h.hex())

    def process_session_confirmed(self, dg):
        """False ends the session (as the router's dispatcher does)."""
        k2 = self.confirmed_k2 = hkdf(self.noise.ck, b"SessionConfirmed", 32)
        clear = hdr.unmask_word1(dg, self.peer.me.intro) + hdr.unmask_word2(dg, k2)
        fields = hdr.parse_header(clear)
        if fields["type"] != hdr.SESSION_CONFIRMED:
            self.emit("unexpected_packet", type=fields["type"], length=len(dg), expected=2)
            return True
        if fields["packet_num"] != 0:
            return self.confirmed_refused("Non zero packet number in SessionConfirmed")
        total, number = clear[13] & 0x0F, clear[13] >> 4
        if total > 2:
            return self.confirmed_refused("Too many fragments %d in SessionConfirmed" % total)
        if total == 2:
            if len(dg) < 32:
                self.confirmed_fragments.clear()
                return self.confirmed_refused("SessionConfirmed fragment too short %d" % len(dg))
            if number in self.confirmed_fragments:
                self.emit("confirmed_fragment_ignored", fragment=number, length=len(dg))
                return True
            self.confirmed_fragments[number] = (clear, dg[16:])
            self.emit("confirmed_fragment_received", fragment=number, length=len(dg))
            if len(self.confirmed_fragments) < 2:
                return True
            first, second = self.confirmed_fragments[0], self.confirmed_fragments[1]
            message = first[0] + first[1] + second[1]
            clear = first[0]
        else:
            message = clear + dg[16:]
        self.confirmed_fragments.clear()
        if len(message) < 80:
            return self.confirmed_refused("SessionConfirmed message too short %d" % len(message))
        try:
            self.noise.mix_hash(clear)
            s = self.noise.decrypt(message[16:64], "SessionConfirmed part 1")
            self.noise.mix_hash(message[16:64])
            self.noise.mix_key(dh(self.eph, s))
            key_ab, key_ba = data_phase_keys(self.noise.ck)
            self.recv_key, self.send_key = key_ab, key_ba
            plain = self.noise.decrypt(message[64:], "SessionConfirmed part 2")
            self.noise.mix_hash(message[64:])
            self.trace("session_confirmed")
        except PeerError as e:
            return self.confirmed_refused(str(e))
        self.remote_static = s
        return self.admit(plain, len(message))

    def confirmed_refused(self, why, reason=None):
        self.emit("session_confirmed_refused", why=why, reason=reason)
        self.peer.failed(why, EXIT_REFUSED, close=False)
        return False

    def admit(self, plain, length):
        """The router record checks of SessionConfirmed."""
        blocks = parse_blocks(plain)
        if not blocks or blocks[0][0] != BLK_ROUTERINFO:
            return self.confirmed_refused("SessionConfirmed unexpected first block type %s"
                                          % (blocks[0][0] if blocks else None))
        body = blocks[0][1]
        if body is None:
            return self.confirmed_refused("SessionConfirmed RouterInfo block is too long")
        if len(body) < 2:
            return self.confirmed_refused("SessionConfirmed malformed RouterInfo block")
        data = body[2:]
        if body[0] & 2:
            try:
                data = gzip.decompress(data)
            except (OSError, EOFError, ValueError):
                return self.confirmed_refused("RouterInfo decompression failed")
        if not data or len(data) > MAX_RI_LEN:
            return self.confirmed_refused("RouterInfo is too long %d" % len(data))
        rec = routerinfo.parse(data, netid=self.peer.me.netid, check_reserved=False)
        if not rec["valid"] or rec.get("unreachable") and rec.get("netid") != self.peer.me.netid:
            return self.confirmed_refused("RouterInfo verification failed in SessionConfirmed: %s"
                                          % (rec["error"] or "netId %s" % rec.get("netid")))
        now = self.now_ms
        age = now - rec["published"]
        if age > RI_MAX_AGE_MS:
            return self.confirmed_refused("RouterInfo in SessionConfirmed is too old for %d seconds" % (age // 1000))
        if -age > RI_MAX_FUTURE_MS:
            return self.confirmed_refused("RouterInfo in SessionConfirmed is from future for %d seconds"
                                          % (-age // 1000))
        if rec["version"] < 958 and not rec["caps"] & routerinfo.CAPS_HIGH_BW:
            return self.confirmed_refused("Router version %d is too old in SessionConfirmed" % rec["version"])
        v6 = ":" in self.remote[0]
        addr = record_ssu2_address(rec, v6)
        if addr is None:
            return self.confirmed_refused("Address not found in SessionConfirmed")
        if addr["published"] and addr["host"]:
            pub = ipaddress.ip_address(addr["host"]).packed
            got = ipaddress.ip_address(self.remote[0]).packed
            if (pub[:8] != got[:8]) if v6 else (pub != got):
                return self.confirmed_refused("Host mismatch between published address %s and actual endpoint %s"
                                              % (addr["host"], self.remote[0]))
        if addr["s"] != self.remote_static:
            return self.confirmed_refused("Wrong static key in SessionConfirmed")
        self.remote_record = rec
        self.remote_intro = addr["i"]
        self.mps = max_payload_size(self.o.mtu, v6, addr.get("mtu") or 0)
        ident = rec["identity"]
        self.emit("session_confirmed_received", length=length, peer_hash=ident["hash"],
                  peer_hash_hex=ident["hash_hex"], peer_static_sha256=fingerprint(self.remote_static),
                  router_version=rec["version"], h=self.noise.h.hex(), **self.keys_report())
        rest = self.handle_blocks_list(blocks[1:], "SessionConfirmed")
        if rest.get("invalid"):
            return self.confirmed_refused("Invalid block in SessionConfirmed")
        self.established()
        # this one acknowledgement completes Alice's handshake, acks withheld or not
        self.send_quick_ack(force=True)
        return True

    # ============================================================ both sides

    def established(self):
        self.state = ST_ESTABLISHED
        self.noise = self.eph = self.kem = None
        self.handshake_packets = []
        self.established_ms = self.now_ms
        self.emit("established", version=self.version, dest_id=str(self.dst_id), src_id=str(self.src_id),
                  max_payload=self.mps, **self.keys_report())
        self.peer.on_established(self)

    def handshake_tick(self, now):
        if self.handshake_packets and now >= self.handshake_sent_ms + HANDSHAKE_RESEND_MS:
            for dg in self.handshake_packets:
                self.send(dg)
            self.handshake_sent_ms = now
            self.emit("handshake_resent", state=STATE_NAMES.get(self.state), count=len(self.handshake_packets))

    # -- data packets
    def send_data(self, payload, flags=0, to=None, record=True, first_pn=None):
        if len(payload) < 8:
            raise PeerError("Data message payload is too short %d" % len(payload), EXIT_FAULT)
        pn = self.send_pn
        header = hdr.pack_header(self.dst_id, pn, hdr.DATA, flags)
        dg = hdr.seal(hdr.DATA, header, b"", payload, intro=self.remote_intro, data_key=self.send_key)
        self.send_pn += 1
        self.send(dg, to)
        if record:
            self.sent[pn] = SentPacket(payload, self.now_ms, pn if first_pn is None else first_pn)
        return pn

    def ack_or_nothing(self, room, force=False):
        if self.withhold and not force:
            return b""
        return ack_block(self.out_of_seq, self.recv_pn, room) or b""

    def pad(self, payload, room=None):
        """Padding as the router adds it: only when 16 bytes or more are left."""
        room = self.mps if room is None else room
        return payload + padding_block(room - len(payload), 0, self.rng) if len(payload) + 16 < room else payload

    def send_quick_ack(self, force=False):
        if self.withhold and not force:
            return
        payload = self.ack_or_nothing(self.mps, force)
        payload += padding_block(self.mps - len(payload), 8 - len(payload) if len(payload) < 8 else 0, self.rng)
        self.send_data(payload, 0, record=False)

    def send_termination(self, reason):
        payload = termination_block(self.recv_pn, reason)
        payload += padding_block(32 - len(payload), 0, self.rng)
        self.send_data(payload, 0, record=False)
        self.emit("termination_sent", reason=reason, receive_pn=self.recv_pn)

    def send_messages(self, messages):
        """Queues short-form I2NP messages and sends what the window lets out."""
        self.queue.extend(messages)
        self.send_queue()

    def send_queue(self):
        """Packs queued messages behind an Ack block while at most window + 1
        packets are outstanding; a message too large for one packet goes
        fragmented.  True when a packet with an Ack block went out."""
        if not self.queue or len(self.sent) > self.window or self.state != ST_ESTABLISHED:
            return False
        m, result = self.mps, False
        ack = self.ack_or_nothing(m)
        p = ack
        while self.queue and len(self.sent) <= self.window:
            msg = self.queue[0]
            size = 3 + len(msg)
            if size > m:
                self.queue.pop(0)
                result = self.send_fragmented(msg) or result
                continue
            if len(p) + size > m:
                if len(p) > len(ack):
                    p = self.pad(p)     # the message waits for the next packet
                    result = result or bool(ack)
                else:
                    # alone after a large Ack block: cut the block's last ranges
                    # to an even size, or leave the block out
                    cut = (m - size) & ~1 if ack and size + 8 < m else 0
                    p = p[:1] + struct.pack(">H", cut - 3) + p[3:cut] if cut else b""
                    p += block(BLK_I2NP, self.queue.pop(0))
                    result = result or bool(cut)
                self.send_packet(p, 0, "whole")
                p = ack
                continue
            p += block(BLK_I2NP, self.queue.pop(0))
        if len(p) > len(ack):
            result = result or bool(ack)
            self.send_packet(self.pad(p), 1, "whole")
        return result

    def send_packet(self, payload, flags, kind, **kw):
        pn = self.send_data(payload, flags)
        self.emit("data_sent", packet_num=pn, length=len(payload), flags=flags, kind=kind,
                  blocks=[k for k, _ in parse_blocks(payload)], **kw)
        return pn

    def fragment_packets(self, msg):
        """[(kind, payload, flags)] of a message too large for one packet, cut
        as the router cuts it: an Ack block ahead of the FirstFragment, then
        follow-ons, each packet shrunk by a random part of the room the last
        one would leave; padding on the last, which asks for an immediate Ack
        from the third follow-on on.  None when the FirstFragment cannot be cut."""
        m = self.mps
        last = (3 + len(msg) - m) % (m - 8)
        slack = m - last
        packets, p = [], self.ack_or_nothing(slack)
        if p and len(p) + 12 >= m:
            packets.append(("ack", p, 0))
            p = b""
        slack -= len(p)
        shrink = self.rng.getrandbits(32) % slack if slack else 0
        if shrink + len(p) + 12 > m:
            shrink = 0          # the FirstFragment keeps room for its header and some bytes
        room = m - shrink - len(p)
        if room < 12 or room >= len(msg) + 3:
            return None
        packets.append(("first", p + block(BLK_FIRST_FRAGMENT, msg[:room - 3]), 0))
        slack -= shrink
        pos, number, msg_id = room - 3, 0, msg[1:5]
        while pos < len(msg):
            shrink = self.rng.getrandbits(32) % slack if slack else 0
            room = m - shrink
            slack -= shrink
            if room < 8:
                continue
            rest = len(msg) - pos
            is_last = room >= rest + 8
            size = rest if is_last else room - 8
            number += 1
            p = block(BLK_FOLLOW_ON, bytes([number * 2 + is_last]) + msg_id + msg[pos:pos + size])
            pos += size
            flags = 0
            if is_last and len(p) + 16 < m:
                p = self.pad(p)
                flags = 1 if number > 2 else 0
            packets.append(("follow-on %d" % number, p, flags))
        return packets

    def fragment_blocks(self, msg):
        """(FirstFragment block, [FollowOn blocks]) of a message, without Ack."""
        blocks = [block(k, body) for _, p, _ in self.fragment_packets(msg) for k, body in parse_blocks(p)
                  if k in (BLK_FIRST_FRAGMENT, BLK_FOLLOW_ON)]
        return blocks[0], blocks[1:]

    def order_fragments(self, packets):
        """The packets of one message in the order the options ask for:
        inorder, followons-first (follow-ons in order, then the FirstFragment),
        reverse, shuffle, or a list of indices such as "2,3,0,1" (0 the
        FirstFragment, k follow-on k; the ones left out follow in order)."""
        how = self.o.fragment_send
        head = [x for x in packets if x[0] == "ack"]
        rest = [x for x in packets if x[0] != "ack"]
        if how == "followons-first":
            rest = rest[1:] + rest[:1]
        elif how == "reverse":
            rest.reverse()
        elif how == "shuffle":
            self.rng.shuffle(rest)
        elif how != "inorder":
            picked = [rest[int(i)] for i in how.split(",") if int(i) < len(rest)]
            rest = picked + [x for x in rest if x not in picked]
        return head + rest

    def send_fragmented(self, msg):
        """Sends all fragments at once, whatever the window; True when an Ack
        block went along."""
        packets = self.fragment_packets(msg)
        if packets is None:
            self.emit("fragment_failed", msg_id=struct.unpack_from(">I", msg, 1)[0], length=len(msg))
            return False
        for kind, payload, flags in self.order_fragments(packets):
            self.send_packet(payload, flags, kind, msg_id=struct.unpack_from(">I", msg, 1)[0])
        return any(k == BLK_ACK for _, p, _ in packets for k, _ in parse_blocks(p))

    def resend_tick(self, now):
        due = [pn for pn, p in sorted(self.sent.items()) if now >= p.send_ms + (p.resends + 1) * self.rto]
        if not due:
            return
        moved = {}
        for pn in due:
            p = self.sent.pop(pn)
            if p.resends > MAX_RESENDS:
                self.emit("too_many_resends", packet_num=pn, resends=p.resends)
                self.sent.clear()
                self.queue.clear()
                self.request_termination(REASON_RESENDS)
                return
            new_pn = self.send_data(p.payload, 1 if p.resends > 1 else 0, record=False)
            p.resends += 1
            p.send_ms = now
            moved[new_pn] = p
            self.emit("data_resent", packet_num=new_pn, previous=pn, first_packet_num=p.first_pn,
                      resends=p.resends)
        self.sent.update(moved)
        self.window = max(self.window // 2, MIN_WINDOW)

    def request_termination(self, reason):
        if self.state in (ST_ESTABLISHED, ST_CLOSING):
            self.termination_reason = reason
            self.send_termination(reason)
            self.state = ST_CLOSING
        else:
            self.state = ST_TERMINATED

    def process_data(self, dg, sender):
        clear2 = hdr.unmask_word2(dg, self.recv_key[32:])
        ptype = clear2[4]
        if ptype != hdr.DATA:
            self.emit("unexpected_packet", type=ptype, length=len(dg), expected=hdr.DATA)
            if self.state == ST_ESTABLISHED:
                self.send_quick_ack()
            else:
                self.handshake_tick(self.handshake_sent_ms + HANDSHAKE_RESEND_MS)
            return
        if sender != self.remote:
            self.emit("packet_from_new_endpoint", old=list(self.remote), new=list(sender))
        if len(dg) < 32:
            self.emit("data_refused", why="too short", length=len(dg))
            return
        try:
            fields, plain = hdr.open_packet(hdr.DATA, dg, intro=self.peer.me.intro,
                                            data_key=self.recv_key)
        except hdr.HeaderError as e:
            self.emit("data_refused", why=str(e), length=len(dg))
            return
        pn = fields["packet_num"]
        if fields["byte13"] & 1:
            self.data_received = True
        new = pn == 0 or self.update_receive_pn(pn)
        digest = fingerprint(plain)
        # only packets the sender keeps for resending count: an Ack or Padding
        # alone may well repeat byte for byte
        reliable = any(k not in (BLK_ACK, BLK_PADDING) for k, _ in parse_blocks(plain))
        seen = self.seen_payloads.get(digest) if reliable else None
        now = self.arrival_ms
        clock = "read" if self.peer.received_ms is None else "kernel"
        self.emit("data_received", packet_num=pn, t_ms=now, clock=clock, read_ms=self.now_ms, length=len(dg),
                  flags=fields["byte13"], new=new, blocks=[k for k, _ in parse_blocks(plain)], payload=plain.hex(),
                  payload_sha256=digest)
        if seen and pn not in (seen[0],):
            first_pn, last_ms, count, first_ms = seen
            self.seen_payloads[digest] = (first_pn, now, count + 1, first_ms)
            self.emit("resend_seen", packet_num=pn, first_packet_num=first_pn, count=count + 1, t_ms=now,
                      clock=clock, since_first_ms=now - first_ms, since_previous_ms=now - last_ms,
                      payload_sha256=digest, flags=fields["byte13"])
            if self.withhold and self.o.resume_acks_after is not None and count >= self.o.resume_acks_after:
                self.withhold = False
                self.emit("acks_resumed", resends_seen=count)
        elif reliable and not seen:
            self.seen_payloads[digest] = (pn, now, 1, now)
        if new and sender != self.remote and not (self.path_challenge and self.path_challenge[1] == sender):
            # only a packet that authenticates and is new may start a path check
            self.send_path_challenge(sender)
        if new:
            self.handle_blocks(plain, "Data", sender=sender)

    def update_receive_pn(self, n):
        if n <= self.recv_pn:
            return False
        if n == self.recv_pn + 1:
            while n + 1 in self.out_of_seq:
                n += 1
                self.out_of_seq.discard(n)
            self.recv_pn = n
        else:
            self.out_of_seq.add(n)
        return True

    def handle_ack(self, body):
        if self.state == ST_CONFIRMED_SENT:
            self.established()
            return {"ack": "established"}
        acked, through = read_ack(body)
        newly = sorted(pn for pn in acked if pn in self.sent)
        # one RTT sample at most: the lowest never-resent packet of the top range
        top = [pn for pn in newly if pn >= through - min(body[4], through)] if len(body) >= 5 else []
        fresh = [pn for pn in top if self.sent[pn].resends == 0]
        if fresh and self.sent[fresh[0]].send_ms < self.arrival_ms:
            sample = self.arrival_ms - self.sent[fresh[0]].send_ms
            self.rtt = sample if self.rtt < 0 else 0.875 * self.rtt + 0.125 * sample
            self.rto = min(max(int(self.rtt * 1.7999999523162842), MIN_RTO), MAX_RTO)
        for pn in newly:
            del self.sent[pn]
        self.window = min(self.window + len(newly), MAX_WINDOW)
        self.acked.update(newly)
        return {"ack_through": through, "newly_acked": newly}

    # -- blocks
    def handle_blocks(self, plain, where, sender=None):
        return self.handle_blocks_list(parse_blocks(plain), where, sender)

    def handle_blocks_list(self, blocks, where, sender=None):
        info = {}
        for kind, body in blocks:
            if kind == "truncated":
                self.emit("block", where=where, type="truncated", size=body)
                info["truncated"] = True
                break
            desc = {"where": where, "type": BLOCK_NAMES.get(kind, "unknown"), "code": kind, "size": len(body)}
            if kind == BLK_DATETIME and len(body) >= 4:
                ts = struct.unpack_from(">I", body)[0]
                skew = self.now_ms // 1000 - ts
                info["skew"] = desc["skew"] = skew
                if self.state in (ST_REQUEST_RECEIVED, ST_TOKEN_REQUEST_RECEIVED) and abs(skew) > CLOCK_SKEW:
                    self.termination_reason = REASON_CLOCK_SKEW
            elif kind == BLK_ADDRESS:
                ep = read_endpoint(body)
                info["address"] = desc["address"] = list(ep) if ep else None
            elif kind == BLK_NEW_TOKEN and len(body) >= 12:
                expiry = struct.unpack_from(">I", body)[0]
                token = body[4:12]
                info["new_token"] = desc["token"] = token.hex()
                desc["expiry"] = expiry
                self.peer.update_outgoing_token(self.remote, token, expiry)
            elif kind == BLK_RELAY_TAG and len(body) >= 4:
                self.relay_tag = info["relay_tag"] = desc["tag"] = struct.unpack_from(">I", body)[0]
            elif kind == BLK_RELAY_TAG_REQUEST:
                info["relay_tag_request"] = True
            elif kind == BLK_TERMINATION and len(body) >= 9:
                reason = body[8]
                info["termination"] = desc["reason"] = reason
                desc["last_received"] = struct.unpack_from(">Q", body)[0]
                self.on_termination(reason)
            elif kind == BLK_ACK:
                desc.update(self.handle_ack(body))
            elif kind == BLK_I2NP:
                self.data_received = True
                if len(body) < 9:
                    info["invalid"] = True
                else:
                    self.deliver(body, desc)
            elif kind == BLK_FIRST_FRAGMENT:
                self.data_received = True
                self.first_fragment(body, desc)
            elif kind == BLK_FOLLOW_ON:
                self.data_received = True
                self.follow_on(body, desc)
            elif kind == BLK_PATH_CHALLENGE:
                desc["challenge"] = body.hex()
                if self.o.path_response != "none":
                    self.send_path_response(body if self.o.path_response == "echo"
                                            else bytes(b ^ 0xFF for b in body))
            elif kind == BLK_PATH_RESPONSE:
                desc["response"] = body.hex()
                self.path_response(body, desc)
            elif kind == BLK_ROUTERINFO and len(body) >= 2:
                desc["flags"] = body[0]
            elif kind in (BLK_RELAY_REQUEST, BLK_RELAY_RESPONSE, BLK_RELAY_INTRO, BLK_PEER_TEST):
                self.data_received = True
                desc["body"] = body.hex()
            self.emit("block", **desc)
        return info

    def on_termination(self, reason):
        if self.state == ST_ESTABLISHED and reason != REASON_TERMINATION_RECEIVED:
            self.request_termination(REASON_TERMINATION_RECEIVED)
            self.peer.terminated(self, reason)
        elif self.state == ST_CLOSING and reason == REASON_TERMINATION_RECEIVED:
            self.state = ST_CLOSING_CONFIRMED
            self.peer.terminated(self, reason)
        elif self.state != ST_TERMINATED:
            self.state = ST_TERMINATED
            self.peer.terminated(self, reason)

    def deliver(self, short, desc=None):
        msg_type, msg_id = short[0], struct.unpack_from(">I", short, 1)[0]
        body = bytes(short[9:])
        dup = msg_id in self.received_ids
        self.received_ids.add(msg_id)
        info = {"i2np_type": msg_type, "msg_id": msg_id, "length": len(short),
                "body_sha256": fingerprint(body), "duplicate": dup}
        if desc is not None:
            desc.update(info)
        if not dup:
            self.delivered.append((msg_id, msg_type, len(short), fingerprint(body)))
            self.emit("i2np_received", **info)

    def first_fragment(self, body, desc):
        if len(body) < 9:           # not even the short header
            desc["invalid"] = True
            return
        msg_id = struct.unpack_from(">I", body, 1)[0]
        desc["msg_id"] = msg_id
        entry = self.incomplete.setdefault(msg_id, Incomplete())
        if entry.message is not None:
            # a resent or duplicated FirstFragment: starting the message again
            # would drop the follow-ons already taken in, which are acknowledged
            # and never come again, so the message could never complete
            desc["duplicate"] = True
            return
        existed = entry.next == 0 and entry.pending
        entry.message = bytearray(body)
        entry.next = 1
        entry.insert_s = self.now_ms // 1000
        if existed:
            self.concat_pending(msg_id, entry)

    def follow_on(self, body, desc):
        if len(body) < 5 or len(body) > 1505:
            desc["invalid"] = len(body) > 1505
            return
        n, last = body[0] >> 1, bool(body[0] & 1)
        msg_id = struct.unpack_from(">I", body, 1)[0]
        desc.update(fragment=n, last=last, msg_id=msg_id)
        if n == 0 or n >= 64:
            desc["refused"] = "invalid follow-on fragment number %d" % n
            return
        entry = self.incomplete.get(msg_id)
        if entry is not None:
            if n < entry.next:
                desc["duplicate"] = True
                return
            if n == entry.next and entry.message is not None:
                entry.message += body[5:]
                entry.next += 1
                if last:
                    self.complete(msg_id, entry)
                else:
                    self.concat_pending(msg_id, entry)
                    entry.insert_s = self.now_ms // 1000
                return
        else:
            entry = self.incomplete[msg_id] = Incomplete()
        if n in entry.pending:
            desc["duplicate"] = True
            return
        entry.pending[n] = (bytes(body[5:]), last)
        entry.insert_s = self.now_ms // 1000

    def concat_pending(self, msg_id, entry):
        while entry.next in entry.pending:
            data, last = entry.pending.pop(entry.next)
            entry.message += data
            entry.next += 1
            if last:
                self.complete(msg_id, entry)
                return

    def complete(self, msg_id, entry):
        del self.incomplete[msg_id]
        self.deliver(bytes(entry.message))

    def path_response(self, body, desc):
        """The pending challenge's own value moves us to its endpoint; any other
        value changes nothing."""
        matched = bool(self.path_challenge) and len(body) >= 8 and body[:8] == self.path_challenge[0]
        if matched:
            self.remote = self.path_challenge[1]
            self.path_challenge = None
            desc["moved_to"] = list(self.remote)
        self.path_result = {"response": body.hex(), "matched": matched, "remote": list(self.remote)}
        self.emit("path_response_received", **self.path_result)

    def send_path_response(self, challenge):
        payload = self.datetime() + address_block(self.remote)
        payload += block(BLK_PATH_RESPONSE, challenge)
        payload += self.ack_or_nothing(self.mps - len(payload))
        payload += padding_block(self.mps - len(payload), 0, self.rng)
        self.send_data(payload, 0, record=False)
        self.path_responses += 1
        self.emit("path_response_sent", challenge=challenge.hex())

    def send_path_challenge(self, to=None):
        value = bytes(self.rng.getrandbits(8) for _ in range(8))
        to = to or self.remote
        self.path_challenge = (value, to)
        payload = self.datetime() + address_block(to) + block(BLK_PATH_CHALLENGE, value)
        payload += self.ack_or_nothing(self.mps - len(payload))
        payload += padding_block(self.mps - len(payload), 0, self.rng)
        self.send_data(payload, 0, to=to, record=False)
        self.emit("path_challenge_sent", challenge=value.hex(), to=list(to))

    def flush(self):
        """End of a batch: send what the window now lets out, and acknowledge
        what asked for it unless that went along already."""
        if self.state == ST_ESTABLISHED and not self.send_queue() and self.data_received:
            self.send_quick_ack()
        self.data_received = False


# -------------------------------------------------------------------- peer

class Peer:
    """The sessions behind one socket, dispatched as the router does: by the
    connection ID that our own intro key unmasks, else by the sender of a
    pending outgoing session, else as a new incoming session."""

    def __init__(self, me, endpoint, opts, emit, clock=None, rng=None, record=None,
                 ephemerals=None, kem_seeds=None, encaps=None, accept=True):
        self.me, self.endpoint, self.opts, self.emit_fn = me, endpoint, opts, emit
        self.clock = clock or (lambda: int(time.time() * 1000))
        self.rng = rng or (random.Random(opts.seed) if opts.seed is not None else random.SystemRandom())
        self.record = record                # callable(session) -> own record bytes, or bytes
        self.ephemerals = list(ephemerals or [])
        self.kem_seeds = list(kem_seeds or [])
        self.encaps = encaps                # (ct, ss) or {"msg": bytes} for the driver
        self.accept = accept
        self.sessions, self.pending = {}, {}
        self.incoming_tokens, self.outgoing_tokens = {}, {}
        self.outbox = []
        self.failure = None
        self.peer_terminated = None
        self.established_sessions = []
        self.on_established_hook = None
        self.trace = None                   # a list collects the Noise state per message
        self.align_second = None            # waits for the start of a second (real clocks only)
        self.received_ms = None             # the socket's stamp of the datagram in hand, if it gave one

    def now_ms(self):
        return self.clock()

    def emit(self, event, **kw):
        self.emit_fn(event, **kw)

    def send(self, datagram, to):
        self.outbox.append((datagram, to))

    def failed(self, why, code, close=True, **kw):
        if self.failure is None:
            self.failure = (why, code)
            self.emit("failed", why=why, code=code, **kw)

    def terminated(self, session, reason):
        self.peer_terminated = reason
        self.emit("terminated_by_peer", reason=reason, state=STATE_NAMES.get(session.state))

    def on_established(self, session):
        self.established_sessions.append(session)
        if self.on_established_hook:
            self.on_established_hook(session)

    def own_record(self, session):
        return self.record(session) if callable(self.record) else self.record

    def new_ephemeral(self):
        return self.ephemerals.pop(0) if self.ephemerals else X25519PrivateKey.generate()

    def new_kem_pair(self, version):
        return KemPair(version, self.kem_seeds.pop(0) if self.kem_seeds else None)

    def load_kem_key(self, version, ek):
        fixed = self.encaps if isinstance(self.encaps, tuple) else None
        msg = self.encaps.get("msg") if isinstance(self.encaps, dict) else None
        return KemPeerKey(version, ek, fixed=fixed, msg=msg)

    # -- tokens, one per endpoint each way
    def find_outgoing_token(self, ep):
        entry = self.outgoing_tokens.get(ep)
        if entry and entry[1] >= self.now_ms() // 1000 + 2:
            return entry[0]
        self.outgoing_tokens.pop(ep, None)
        return None

    def update_outgoing_token(self, ep, token, expiry):
        self.outgoing_tokens[ep] = (token, expiry)

    def _draw_token(self):
        token = bytes(self.rng.getrandbits(8) for _ in range(8))
        return token if token != bytes(8) else struct.pack("<Q", 1)

    def get_incoming_token(self, ep):
        entry = self.incoming_tokens.get(ep)
        now = self.now_ms() // 1000
        if entry and entry[1] >= now + 2:
            return entry[0]
        entry = self.incoming_tokens[ep] = (self._draw_token(), now + RETRY_TOKEN_LIFETIME)
        return entry[0]

    def new_incoming_token(self, ep):
        entry = self.incoming_tokens[ep] = (self._draw_token(), self.now_ms() // 1000 + NEW_TOKEN_LIFETIME)
        return entry

    # -- sessions
    def connect(self, remote, bob_addr, bob_hash):
        s = Session(self, remote, True, bob_addr, bob_hash)
        self.pending[remote] = s
        s.connect()
        return s

    def receive(self, dg, sender, received_ms=None):
        """Dispatches one datagram; a malformed one is reported, never fatal.
        received_ms: when it reached the socket, where the transport knows."""
        self.received_ms = received_ms
        try:
            return self._receive(dg, sender)
        except (PeerError, hdr.HeaderError, struct.error, ValueError, IndexError, TypeError) as e:
            self.emit("malformed_datagram", error="%s: %s" % (type(e).__name__, e), length=len(dg),
                      sender=list(sender))
            return None
        finally:
            self.received_ms = None

    def _receive(self, dg, sender):
        if len(dg) < 24:
            return None
        conn_id = hdr.conn_id_of(hdr.unmask_word1(dg, self.me.intro))
        s = self.sessions.get(conn_id)
        if s is not None:
            if s.state == ST_CREATED_SENT:
                if not s.process_session_confirmed(dg):
                    s.state = ST_TERMINATED
                    del self.sessions[conn_id]
            elif s.state in (ST_CONFIRMED_SENT, ST_ESTABLISHED, ST_CLOSING, ST_CLOSING_CONFIRMED):
                s.process_data(dg, sender)
            return s
        s = self.pending.get(sender)
        if s is not None:
            if s.state == ST_REQUEST_SENT and s.process_session_created(dg):
                del self.pending[sender]
                self.sessions[s.src_id] = s
            elif s.state in (ST_UNKNOWN, ST_REQUEST_SENT, ST_TOKEN_RECEIVED):
                s.process_retry(dg)
            return s
        if not self.accept or sender[1] == 0:
            return None
        s = Session(self, sender, False)
        s.set_version(self.opts.version)
        if s.process_first(conn_id, dg):
            self.sessions[conn_id] = s
        return s

    def tick(self, now):
        for s in list(self.sessions.values()) + list(self.pending.values()):
            if s.state in (ST_REQUEST_SENT, ST_CREATED_SENT, ST_CONFIRMED_SENT):
                s.handshake_tick(now)
            if s.state == ST_ESTABLISHED:
                s.resend_tick(now)

    def flush(self):
        for s in list(self.sessions.values()):
            s.flush()


# --------------------------------------------------------------- transports

class MemoryNet:
    """Peers joined in memory with a virtual clock: datagrams are delivered
    in order, and the clock moves only while nothing is in flight.  drop(n,
    datagram) may drop the n-th datagram."""

    def __init__(self, start_ms=None):
        self.t = int(time.time() * 1000) if start_ms is None else start_ms
        self.peers = {}
        self.count = 0
        self.drop = None
        self.dup = False          # deliver every datagram twice

    def clock(self):
        return self.t

    def add(self, peer):
        self.peers[peer.endpoint] = peer

    def run(self, until, max_ms=30000, step_ms=10):
        deadline = self.t + max_ms
        while not until():
            moved = False
            for peer in list(self.peers.values()):
                while peer.outbox:
                    dg, to = peer.outbox.pop(0)
                    self.count += 1
                    moved = True
                    if self.drop and self.drop(self.count, dg):
                        continue
                    target = self.peers.get(to)
                    if target:
                        target.receive(dg, peer.endpoint)
                        if self.dup:
                            target.receive(dg, peer.endpoint)
                for p in self.peers.values():
                    p.flush()
            if not moved:
                if self.t >= deadline:
                    return False
                self.t += step_ms
                for p in self.peers.values():
                    p.tick(self.t)
        return True


def loopback(host):
    return ntcp2_peer.loopback(host)


# The kernel's receive time stamp of a datagram, as a struct timespec in the
# ancillary data (Linux; the socket module names neither option nor message).
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
TIMESPEC = struct.Struct("@ll")


def stamp_receives(sock):
    """Asks the kernel to stamp each datagram; False where it cannot."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        return True
    except OSError:
        return False


def receive_stamp_ms(ancdata):
    """The kernel's stamp in a datagram's ancillary data, in ms of the wall
    clock (that of time.time()), or None."""
    for level, kind, data in ancdata:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= TIMESPEC.size:
            sec, nsec = TIMESPEC.unpack_from(data)
            return sec * 1000 + nsec // 1000000
    return None


class Udp:
    """One loopback UDP socket driving a Peer; every wait has a deadline.
    Each datagram goes to the peer with the time the kernel stamped on it:
    a busy process reads a burst late, and its read times would move the
    gaps it measures between the sender's packets."""

    def __init__(self, host, port=0):
        host, family = loopback(host)
        self.family = family
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        try:
            self.sock.bind((host, port))
        except OSError as e:
            self.sock.close()
            raise PeerError("can't bind %s port %d: %s" % (host, port, e), EXIT_IO) from None
        self.sock.setblocking(False)
        stamp_receives(self.sock)
        self.endpoint = self.sock.getsockname()[:2]

    def close(self):
        self.sock.close()

    def rebind(self):
        """A fresh socket on a new port: the peer then sees us at a new endpoint."""
        old = self.sock
        self.sock = socket.socket(self.family, socket.SOCK_DGRAM)
        self.sock.bind((self.endpoint[0], 0))
        self.sock.setblocking(False)
        stamp_receives(self.sock)
        self.endpoint = self.sock.getsockname()[:2]
        old.close()
        return self.endpoint

    def flush(self, peer):
        while peer.outbox:
            dg, to = peer.outbox.pop(0)
            loopback(to[0])
            try:
                self.sock.sendto(dg, to)
            except OSError as e:
                peer.emit("send_failed", error=str(e), to=list(to))

    def run(self, peer, until, seconds):
        deadline = time.monotonic() + seconds
        while True:
            self.flush(peer)
            if until():
                return True
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.sock], [], [], min(left, 0.01))
            got = False
            while ready:
                try:
                    dg, ancdata, _, addr = self.sock.recvmsg(2048, socket.CMSG_SPACE(TIMESPEC.size))
                except (BlockingIOError, InterruptedError):
                    break
                except OSError as e:  # an ICMP error of an earlier send
                    peer.emit("receive_error", error=str(e))
                    break
                got = True
                peer.receive(dg, addr[:2], receive_stamp_ms(ancdata))
                self.flush(peer)
            if got:
                peer.flush()
            peer.tick(peer.now_ms())


def wait_for_second_start():
    """Sleeps (at most 0.95 s) until the wall clock is early in a second."""
    frac = time.time() % 1
    if frac > 0.05:
        time.sleep(1.0 - frac + 0.005)


def emit_json(event, **fields):
    line = json.dumps(dict(event=event, **fields), sort_keys=True, default=str)
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


# --------------------------------------------------------------------- CLI

def options_from(args):
    return Options(version=args.version, netid=args.netid, mtu=args.mtu, skew=args.skew,
                   request_size=getattr(args, "request_size", None), token=getattr(args, "token", None),
                   fragments=getattr(args, "fragments", None), fragment_order=getattr(args, "fragment_order", "12"),
                   fragment_total=getattr(args, "fragment_total", None),
                   confirmed_pn=getattr(args, "confirmed_pn", 0),
                   short_fragment=getattr(args, "short_fragment", None),
                   repeat_fragment=getattr(args, "repeat_fragment", None),
                   withhold_acks=args.withhold_acks, resume_acks_after=args.resume_acks_after,
                   fragment_send=args.fragment_send, path_response=args.path_response,
                   relay_tag_request=getattr(args, "relay_tag_request", False), seed=args.seed)


def record_maker(me, args, host):
    """Our record for SessionConfirmed, with the admission knobs applied."""
    def make(session=None):
        published = None if args.ri_age is None else int(time.time() * 1000) - int(args.ri_age * 1000)
        static_pub = raw_public(X25519PrivateKey.generate()) if args.wrong_static else None
        pub_host = args.publish_host
        props = {}
        for i in range(args.ri_pad):
            props["x%03d" % i] = os.urandom(90).hex()[:180]
        return me.ssu2_record(pub_host, args.publish_port if pub_host else 0, args.version,
                              caps=args.caps, published_ms=published, router_version=args.router_version,
                              netid=args.record_netid, static_pub=static_pub,
                              spoil_signature=args.spoil_signature, family="6" if ":" in host else "4",
                              props=props)
    return make


def messages_for(sizes, count, rng, now_ms):
    out = []
    for i in range(count):
        size = sizes[i % len(sizes)] if sizes else 16 + rng.randrange(1009)
        out.append(i2np_data_message(size, rng, now_ms)[1])
    return out


def data_phase(udp, peer, s, args):
    """After establishment: send, wait for acks, optionally move, then read."""
    if args.send_i2np:
        msgs = messages_for(args.i2np_sizes, args.send_i2np, peer.rng, peer.now_ms())
        for m in msgs:
            emit_json("i2np_sent", msg_id=struct.unpack_from(">I", m, 1)[0], length=len(m),
                      body_sha256=fingerprint(m[9:]), fragmented=3 + len(m) > s.mps)
        s.send_messages(msgs)
        if not args.withhold_acks:
            udp.run(peer, lambda: not (s.sent or s.queue) or s.state != ST_ESTABLISHED, args.wait)
            emit_json("acks", all_acked=not (s.sent or s.queue), acked=sorted(s.acked), unacked=sorted(s.sent),
                      queued=len(s.queue))
    if args.migrate and s.state == ST_ESTABLISHED:
        ep = udp.rebind()
        emit_json("migrated", endpoint=list(ep))
        payload = s.datetime()
        payload += padding_block(s.mps - len(payload), 8, peer.rng)
        s.send_data(payload, 1, record=False)
        # the peer should check the new path before it sends there
        answered = udp.run(peer, lambda: s.path_responses > 0 or s.state != ST_ESTABLISHED, args.wait)
        emit_json("path_checked", answered=answered and s.path_responses > 0)
    if args.send_path_challenge and s.state == ST_ESTABLISHED:
        s.send_path_challenge()
        udp.run(peer, lambda: s.path_result is not None or s.state != ST_ESTABLISHED, args.wait)
        emit_json("path_checked", answered=s.path_result is not None,
                  matched=bool(s.path_result and s.path_result["matched"]))
    expect = args.expect_i2np
    done = udp.run(peer, lambda: (expect and len(s.delivered) >= expect) or s.state != ST_ESTABLISHED
                   or peer.failure is not None, args.wait)
    if expect:
        udp.run(peer, lambda: False, 0.2)   # let our last acks go out
    return done


def connect_with_retries(udp, peer, remote, addr, bob_hash, seconds):
    """As the router does: an attempt that is not established within the
    connect time-out (a lost TokenRequest or Retry is never resent) ends, and
    a new one starts, until the deadline."""
    deadline = time.monotonic() + seconds
    while True:
        s = peer.connect(remote, addr, bob_hash)
        left = deadline - time.monotonic()
        udp.run(peer, lambda: s.state in (ST_ESTABLISHED, ST_TERMINATED) or peer.failure is not None,
                min(CONNECT_TIMEOUT, max(left, 0)))
        if s.state == ST_ESTABLISHED or peer.failure is not None:
            return s
        if time.monotonic() >= deadline or s.state == ST_TERMINATED:
            raise PeerError("not established within %g s (state %s)" % (seconds, STATE_NAMES.get(s.state)),
                            EXIT_IO)
        emit_json("connect_timeout", state=STATE_NAMES.get(s.state), seconds=CONNECT_TIMEOUT)
        s.state = ST_TERMINATED
        peer.pending.pop(remote, None)
        peer.sessions.pop(s.src_id, None)


def run_connect(args):
    host, _ = loopback(args.host)
    try:
        with open(args.peer_ri, "rb") as f:
            peer_data = f.read(routerinfo.MAX_RECORD_LEN + 1)
    except OSError as e:
        raise PeerError("can't read %s: %s" % (args.peer_ri, e.strerror), EXIT_USAGE) from None
    rec, addr = read_peer_record(peer_data, args.netid)
    remote = (loopback(str(addr["host"]) if args.peer_host is None else args.peer_host)[0],
              args.port or addr["port"])
    me = SSU2Router(args.netid)
    opts = options_from(args)
    if opts.version > 2 and not mlkem_available(addr["protocol_version"]):
        raise PeerError("ML-KEM for version %d is not available" % addr["protocol_version"], EXIT_USAGE)
    udp = Udp(host, args.bind_port)
    peer = Peer(me, udp.endpoint, opts, emit_json, record=record_maker(me, args, host), accept=False)
    peer.align_second = wait_for_second_start
    bob_hash = bytes.fromhex(rec["identity"]["hash_hex"])
    emit_json("start", role="alice", own_hash=routerinfo.b64encode(me.hash), own_hash_hex=me.hash.hex(),
              peer_hash=rec["identity"]["hash"], peer_pq=addr["protocol_version"], endpoint=list(udp.endpoint),
              remote=list(remote), version=opts.version)
    code = EXIT_OK
    try:
        for n in range(args.connections):
            if n:
                opts.token = None
            s = connect_with_retries(udp, peer, remote, addr, bob_hash, args.timeout)
            if peer.failure:
                return peer.failure[1]
            data_phase(udp, peer, s, args)
            if peer.peer_terminated is not None:
                emit_json("done", role="alice", connection=n + 1, terminated_by_peer=peer.peer_terminated,
                          received=len(s.delivered), sent_packets=s.send_pn, unacked=sorted(s.sent),
                          incomplete=sorted(s.incomplete))
                return EXIT_TERMINATED
            if s.state == ST_ESTABLISHED:
                s.request_termination(REASON_NORMAL if args.terminate_reason is None else args.terminate_reason)
                udp.run(peer, lambda: s.state in (ST_CLOSING_CONFIRMED, ST_TERMINATED), 1.0)
            emit_json("done", role="alice", connection=n + 1, received=len(s.delivered),
                      sent_packets=s.send_pn, unacked=sorted(s.sent), incomplete=sorted(s.incomplete))
            peer.sessions.pop(s.src_id, None)
            peer.peer_terminated = None
        return code
    finally:
        udp.close()


def run_listen(args):
    host, _ = loopback(args.host)
    if args.version > 2 and not mlkem_available(args.version):
        raise PeerError("ML-KEM for version %d is not available" % args.version, EXIT_USAGE)
    me = SSU2Router(args.netid)
    opts = options_from(args)
    udp = Udp(host, args.port)
    peer = Peer(me, udp.endpoint, opts, emit_json)
    peer.align_second = wait_for_second_start
    record = me.ssu2_record(host, udp.endpoint[1], args.version, caps=args.caps, mtu=args.mtu)
    try:
        ntcp2_peer.write_atomically(args.write_ri, record)
    except OSError as e:
        udp.close()
        raise PeerError("can't write %s: %s" % (args.write_ri, e.strerror), EXIT_USAGE) from None
    emit_json("listening", role="bob", host=host, port=udp.endpoint[1], version=args.version,
              own_hash=routerinfo.b64encode(me.hash), own_hash_hex=me.hash.hex(), ri_file=args.write_ri)
    try:
        for n in range(args.sessions):
            ok = udp.run(peer, lambda: len(peer.established_sessions) > n
                         or (args.once and peer.failure is not None), args.accept_timeout)
            if len(peer.established_sessions) <= n:
                if peer.failure:
                    return peer.failure[1]
                raise PeerError("no session established within %g s" % args.accept_timeout, EXIT_IO)
            s = peer.established_sessions[n]
            peer.peer_terminated = None
            data_phase(udp, peer, s, args)
            # the peer closes; we close only when it does not within the deadline
            if args.terminate_reason is None:
                udp.run(peer, lambda: s.state != ST_ESTABLISHED, args.wait)
            if s.state == ST_ESTABLISHED:
                s.request_termination(REASON_IDLE if args.terminate_reason is None else args.terminate_reason)
                udp.run(peer, lambda: s.state in (ST_CLOSING_CONFIRMED, ST_TERMINATED), 1.0)
            emit_json("done", role="bob", session=n + 1, received=len(s.delivered), sent_packets=s.send_pn,
                      unacked=sorted(s.sent), incomplete=sorted(s.incomplete),
                      terminated_by_peer=peer.peer_terminated)
            peer.sessions.pop(s.src_id, None)
        return EXIT_OK
    finally:
        udp.close()


def run_selftest_pair(args):
    """Our Alice against our Bob in memory (for a quick look by hand)."""
    events = []
    out = pair_in_memory(args.version, lambda e, **kw: events.append(dict(event=e, **kw)),
                         send=args.send_i2np or 3, sizes=args.i2np_sizes or [100, 3000])
    for e in events:
        print(json.dumps(e, sort_keys=True, default=str))
    print(json.dumps({"result": {k: v for k, v in out.items() if not isinstance(v, (Session, Peer, MemoryNet))}},
                     sort_keys=True, default=str))
    return EXIT_OK if out["delivered_ok"] else EXIT_FAULT


def pair_in_memory(version, emit, send=0, sizes=(100,), alice_opts=None, bob_opts=None, drop=None,
                   v6=False, seed=1, alice_record=None, dup=False):
    """Runs Alice and Bob in memory: handshake, then send messages each way.
    Returns a summary; the events go to emit."""
    net = MemoryNet()
    net.dup = dup
    if drop:
        net.drop = drop
    host = "::1" if v6 else "127.0.0.1"
    bob_ep, alice_ep = (host, 20002), (host, 20001)
    bob_me, alice_me = SSU2Router(), SSU2Router()
    bo = Options(**dict({"version": version, "seed": seed}, **(bob_opts or {})))
    ao = Options(**dict({"version": version, "seed": seed + 1}, **(alice_opts or {})))
    bob = Peer(bob_me, bob_ep, bo, lambda e, **kw: emit(e, side="bob", **kw), clock=net.clock)
    alice = Peer(alice_me, alice_ep, ao, lambda e, **kw: emit(e, side="alice", **kw), clock=net.clock,
                 record=lambda s: (alice_record(alice_me, net.t) if alice_record else
                                   alice_me.ssu2_record(family="6" if v6 else "4", published_ms=net.t)),
                 accept=False)
    net.add(bob)
    net.add(alice)
    bob_rec = bob_me.ssu2_record(host, bob_ep[1], version)
    _, addr = read_peer_record(bob_rec, 2)
    s = alice.connect(bob_ep, addr, bob_me.hash)
    net.run(lambda: s.state == ST_ESTABLISHED or alice.failure or bob.failure or s.state == ST_TERMINATED)
    summary = {"alice_state": STATE_NAMES.get(s.state), "version": s.version, "alice_failure": alice.failure,
               "bob_failure": bob.failure, "alice": s, "net": net, "alice_peer": alice, "bob_peer": bob}
    if s.state != ST_ESTABLISHED or not bob.established_sessions:
        summary["delivered_ok"] = False
        return summary
    b = bob.established_sessions[0]
    summary["keys_match"] = (s.send_key == b.recv_key and s.recv_key == b.send_key and s.send_key != s.recv_key)
    rng = random.Random(seed)
    a_msgs = messages_for(list(sizes), send, rng, net.t)
    b_msgs = messages_for(list(sizes), send, rng, net.t)
    s.send_messages(a_msgs)
    b.send_messages(b_msgs)
    net.run(lambda: len(b.delivered) >= len(a_msgs) and len(s.delivered) >= len(b_msgs)
            and not (s.sent or s.queue or b.sent or b.queue), max_ms=60000)
    want_b = sorted((struct.unpack_from(">I", m, 1)[0], fingerprint(m[9:])) for m in a_msgs)
    want_a = sorted((struct.unpack_from(">I", m, 1)[0], fingerprint(m[9:])) for m in b_msgs)
    summary.update(
        delivered_ok=sorted((d[0], d[3]) for d in b.delivered) == want_b
        and sorted((d[0], d[3]) for d in s.delivered) == want_a,
        alice_unacked=sorted(s.sent), bob_unacked=sorted(b.sent), datagrams=net.count, bob=b)
    return summary


def fragment_order(text):
    if text not in ("inorder", "followons-first", "reverse", "shuffle") and \
            not all(x.isdigit() for x in text.split(",")):
        raise argparse.ArgumentTypeError("not an order: %r" % text)
    return text


def main(argv=None):
    ap = argparse.ArgumentParser(description="SSU2 test peer (loopback only)")
    sub = ap.add_subparsers(dest="cmd", required=True)
    for name in ("connect", "listen", "selftest-pair"):
        p = sub.add_parser(name)
        p.add_argument("--host", default="127.0.0.1", help="127.0.0.1 or ::1")
        p.add_argument("--port", type=int, default=0)
        p.add_argument("--netid", type=int, default=2)
        p.add_argument("--version", type=int, choices=(2, 3, 4), default=2,
                       help="own SSU2 version; Alice above 2 takes the peer's pq")
        p.add_argument("--mtu", type=int, default=1500)
        p.add_argument("--skew", type=float, default=0, help="seconds added to our DateTime blocks")
        p.add_argument("--timeout", type=float, default=10, help="handshake deadline, seconds")
        p.add_argument("--wait", type=float, default=5, help="data-phase deadline, seconds")
        p.add_argument("--send-i2np", type=int, default=0, metavar="N")
        p.add_argument("--i2np-sizes", type=lambda t: [int(x) for x in t.split(",")], default=None,
                       metavar="S,S,...", help="short-form sizes of the messages sent, cycled")
        p.add_argument("--expect-i2np", type=int, default=0, metavar="N", help="read until N messages arrived")
        p.add_argument("--withhold-acks", action="store_true")
        p.add_argument("--resume-acks-after", type=int, default=None, metavar="K",
                       help="with --withhold-acks: acknowledge again after K resends of one payload")
        p.add_argument("--fragment-send", default="inorder", type=fragment_order,
                       help="inorder, followons-first, reverse, shuffle or indices such as 2,3,0,1")
        p.add_argument("--path-response", default="echo", choices=("echo", "wrong", "none"))
        p.add_argument("--terminate-reason", type=int, default=None, metavar="R",
                       help="reason of our Termination at the end (Alice 0, Bob 2)")
        p.add_argument("--migrate", action="store_true", help="after establishment move to a new port")
        p.add_argument("--send-path-challenge", action="store_true")
        p.add_argument("--caps", default="LU" if name == "connect" else "LR",
                       help="router caps of our record (connect: unpublished, so LU)")
        p.add_argument("--seed", type=int, default=None)
    c = sub.choices["connect"]
    c.add_argument("--peer-ri", required=True)
    c.add_argument("--peer-host", default=None, help="send here instead of the record's host")
    c.add_argument("--bind-port", type=int, default=0)
    c.add_argument("--connections", type=int, default=1, help="the second one uses the NewToken")
    c.add_argument("--request-size", type=int, default=None)
    c.add_argument("--token", default=None, help="hex: SessionRequest at once with this token")
    c.add_argument("--fragments", type=int, choices=(1, 2), default=None)
    c.add_argument("--fragment-order", choices=("12", "21"), default="12")
    c.add_argument("--fragment-total", type=int, default=None)
    c.add_argument("--confirmed-pn", type=int, default=0)
    c.add_argument("--short-fragment", type=int, default=None, metavar="LEN")
    c.add_argument("--repeat-fragment", type=int, choices=(1, 2), default=None)
    c.add_argument("--relay-tag-request", action="store_true")
    c.add_argument("--ri-age", type=float, default=None, help="seconds; negative: from the future")
    c.add_argument("--router-version", default="0.9.67")
    c.add_argument("--record-netid", type=int, default=None)
    c.add_argument("--wrong-static", action="store_true")
    c.add_argument("--spoil-signature", action="store_true")
    c.add_argument("--publish-host", default=None)
    c.add_argument("--publish-port", type=int, default=9)
    c.add_argument("--ri-pad", type=int, default=0, metavar="N", help="N random properties (a bigger record)")
    s = sub.choices["listen"]
    s.add_argument("--write-ri", required=True)
    s.add_argument("--once", action="store_true", help="end at the first refused handshake")
    s.add_argument("--sessions", type=int, default=1, help="sessions to serve, one after the other")
    s.add_argument("--accept-timeout", type=float, default=30)
    args = ap.parse_args(argv)
    runs = {"connect": run_connect, "listen": run_listen, "selftest-pair": run_selftest_pair}
    return ntcp2_peer.run_reporting(runs[args.cmd], args)


if __name__ == "__main__":
    sys.exit(main())
