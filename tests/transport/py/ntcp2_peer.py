#!/usr/bin/env python3
"""A small NTCP2 peer (initiator "Alice" and responder "Bob") written from the
protocol description alone, as an independent counterpart for the router's
NTCP2 transport.  Loopback only: it connects to and listens on addresses of
127.0.0.0/8 or ::1 and nothing else.

  ntcp2_peer.py connect --host 127.0.0.1 --port P --peer-ri FILE
                        [--version 2|4|5] [--send-i2np N]
                        [--messages JSON|@FILE] [--linger S]
  ntcp2_peer.py listen  --port P --write-ri FILE [--version 2|4|5] [--once]

Every step, and every block of every data frame received, is printed as one
JSON line {"event": ..., ...} on standard output; every I2NP message received
is also printed whole: {"event": "i2np_received", "frame", "i2np_type",
"msg_id", "expiry" (seconds), "payload_hex"}.

connect --messages sends the given I2NP messages once the router's first
frames are read (--read-frames), before the --send-i2np Data messages. The
value is JSON, or @FILE naming a file of it: one message object, a list of
them, or one object per line. A message is {"type": N, "id": N, "expiry":
SECONDS, "payload": HEX} (id random and expiry now + 60 s when left out) or
{"hex": HEX}, a whole message with its 16-byte header. --linger S keeps
reading and printing for S seconds after sending, before the termination.  A failure prints
{"error": ..., "code": N} and exits with N: 1 internal fault, 2 bad arguments
or input file, 3 socket error, time-out or connection closed during the
handshake, 4 message refused (AEAD, options, clock skew, admission),
5 (connect only) the peer terminated or closed the session before we did.
Secret keys are never printed: the chaining key and the data-phase keys
appear only as SHA-256 fingerprints, so the two sides can be compared.
"""
import argparse
import hashlib
import hmac
import ipaddress
import json
import os
import secrets
import socket
import struct
import sys
import time

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "py"))
import routerinfo  # noqa: E402

try:
    from cryptography.hazmat.primitives.asymmetric import mlkem
except ImportError:  # older cryptography: plain handshakes only
    mlkem = None

EXIT_OK, EXIT_FAULT, EXIT_USAGE, EXIT_IO, EXIT_REFUSED, EXIT_TERMINATED = 0, 1, 2, 3, 4, 5

PROTOCOL_NAME = b"Noise_XKaesobfse+hs2+hs3_25519_ChaChaPoly_SHA256"
MLKEM_NAMES = {3: b"512", 4: b"768", 5: b"1024"}
# version -> (encapsulation key length, ciphertext length)
MLKEM_SIZES = {3: (800, 768), 4: (1184, 1088), 5: (1568, 1568)}
MLKEM_CLASSES = {4: "MLKEM768", 5: "MLKEM1024"}

HANDSHAKE_BUFFER = 3296
MAX_FRAME_PAYLOAD = 65519
CLOCK_SKEW = 60
MAX_RI_BLOCK = 3073

BLK_DATETIME, BLK_OPTIONS, BLK_ROUTERINFO, BLK_I2NP, BLK_TERMINATION, BLK_PADDING = 0, 1, 2, 3, 4, 254
BLOCK_NAMES = {0: "DateTime", 1: "Options", 2: "RouterInfo", 3: "I2NP", 4: "Termination", 254: "Padding"}
I2NP_DATA = 20


class PeerError(Exception):
    """A failure with the exit code it maps to."""

    def __init__(self, message, code=EXIT_REFUSED):
        super().__init__(message)
        self.code = code


class PeerTimeout(PeerError):
    def __init__(self, message):
        super().__init__(message, EXIT_IO)


class PeerClosed(PeerError):
    def __init__(self, message):
        super().__init__(message, EXIT_IO)


# ------------------------------------------------------------- primitives

def sha256(data):
    return hashlib.sha256(data).digest()


def hkdf(salt, ikm, info, length):
    """HKDF-SHA256; an empty ikm gives PRK = HMAC(salt, "")."""
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:length]


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & 0xFFFFFFFFFFFFFFFF


def siphash24(key, msg):
    """SipHash-2-4 with a 16-byte key; the 64-bit result as 8 little-endian bytes."""
    mask = 0xFFFFFFFFFFFFFFFF
    k0, k1 = struct.unpack("<QQ", key)
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]

    def rounds(n):
        for _ in range(n):
            v[0] = (v[0] + v[1]) & mask
            v[1] = _rotl(v[1], 13) ^ v[0]
            v[0] = _rotl(v[0], 32)
            v[2] = (v[2] + v[3]) & mask
            v[3] = _rotl(v[3], 16) ^ v[2]
            v[0] = (v[0] + v[3]) & mask
            v[3] = _rotl(v[3], 21) ^ v[0]
            v[2] = (v[2] + v[1]) & mask
            v[1] = _rotl(v[1], 17) ^ v[2]
            v[2] = _rotl(v[2], 32)

    tail = len(msg) % 8
    for off in range(0, len(msg) - tail, 8):
        m = struct.unpack_from("<Q", msg, off)[0]
        v[3] ^= m
        rounds(2)
        v[0] ^= m
    last = (len(msg) & 0xFF) << 56 | int.from_bytes(msg[len(msg) - tail:], "little")
    v[3] ^= last
    rounds(2)
    v[0] ^= last
    v[2] ^= 0xFF
    rounds(4)
    return struct.pack("<Q", v[0] ^ v[1] ^ v[2] ^ v[3])


def aes_cbc(key, iv, data, encrypt):
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv))
    ctx = cipher.encryptor() if encrypt else cipher.decryptor()
    return ctx.update(data) + ctx.finalize()


def nonce(n):
    return b"\0\0\0\0" + struct.pack("<Q", n)


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def dh(private, peer_public):
    """X25519; a peer key with the top bit of byte 31 set is refused."""
    if len(peer_public) != 32 or peer_public[31] & 0x80:
        raise PeerError("X25519 peer key refused")
    return private.exchange(X25519PublicKey.from_public_bytes(peer_public))


def now_seconds(clock=time.time):
    return (int(clock() * 1000) + 500) // 1000


def fingerprint(data):
    return hashlib.sha256(data).hexdigest()


def mlkem_class(version, public):
    name = MLKEM_CLASSES.get(version)
    cls = getattr(mlkem, name + ("PublicKey" if public else "PrivateKey"), None) if mlkem and name else None
    if cls is None:
        raise PeerError("ML-KEM for version %d is not available in cryptography" % version, EXIT_USAGE)
    return cls


def protocol_name(version):
    if version == 2:
        return PROTOCOL_NAME
    return b"Noise_XKhfsaesobfse+hs2+hs3_25519+MLKEM" + MLKEM_NAMES[version] + b"_ChaChaPoly_SHA256"


class Noise:
    """Symmetric half of the Noise handshake: h, ck, k and the nonce n."""

    def __init__(self, version, rs):
        self.ck = sha256(protocol_name(version))
        self.h = sha256(sha256(self.ck) + rs)
        self.k, self.n = bytes(32), 0

    def mix_hash(self, data):
        self.h = sha256(self.h + data)

    def mix_key(self, secret):
        out = hkdf(self.ck, secret, b"", 64)
        self.ck, self.k, self.n = out[:32], out[32:], 0

    def encrypt(self, plaintext):
        out = ChaCha20Poly1305(self.k).encrypt(nonce(self.n), plaintext, self.h)
        self.n += 1
        return out

    def decrypt(self, ciphertext, what):
        try:
            out = ChaCha20Poly1305(self.k).decrypt(nonce(self.n), ciphertext, self.h)
        except InvalidTag:
            raise PeerError(what + " AEAD verification failed") from None
        self.n += 1
        return out


def data_phase_keys(ck, h):
    """(k_ab, k_ba, sipkeys_ab, sipkeys_ba); each sip set is key (16) || IV (8) || unused (8)."""
    t = hkdf(ck, b"", b"", 64)
    ask = hkdf(ck, b"", b"ask", 32)
    sip_master = hkdf(ask, h + b"siphash", b"", 32)
    s = hkdf(sip_master, b"", b"", 64)
    return t[:32], t[32:], s[:32], s[32:]


def padding_length(unpadded, with_mlkem, rand_below=secrets.randbelow):
    """Padding for SessionRequest / SessionCreated (no extended padding)."""
    limit, maximum = (2528, unpadded) if with_mlkem else (HANDSHAKE_BUFFER, 287 - 64)
    if unpadded + maximum > limit:
        maximum = limit - unpadded
    return rand_below(maximum) if maximum > 0 else 0


# ---------------------------------------------------------- router records

def lp(text):
    """One length byte, then the bytes."""
    data = text.encode() if isinstance(text, str) else text
    return bytes([len(data)]) + data


def mapping(items):
    body = b"".join(lp(k) + b"=" + lp(v) + b";" for k, v in sorted(items.items()))
    return struct.pack(">H", len(body)) + body


class LocalRouter:
    """A fresh router identity (Ed25519 signing, X25519 encryption) with its
    NTCP2 static key and IV; nothing of it is stored."""

    def __init__(self, netid=2):
        self.netid = netid
        self.signing = Ed25519PrivateKey.generate()
        self.crypto = X25519PrivateKey.generate()
        self.static = X25519PrivateKey.generate()
        self.static_pub = raw_public(self.static)
        self.iv = os.urandom(16)
        cert = bytes([5]) + struct.pack(">HHH", 4, 7, 4)
        self.identity = (raw_public(self.crypto) + os.urandom(224) + os.urandom(96)
                         + raw_public(self.signing) + cert)
        self.hash = sha256(self.identity)

    def router_info(self, host=None, port=0, version=2, caps="LR"):
        """Signed record with one NTCP2 address: published when host and port
        are given, otherwise only s (and caps "4") so that peers can check
        our static key."""
        opts = {"s": routerinfo.b64encode(self.static_pub), "v": "2"}
        if version > 2:
            opts["pq"] = str(version)
        if host and port:
            opts.update(host=host, port=str(port), i=routerinfo.b64encode(self.iv))
            cost = 3
        else:
            opts["caps"] = "6" if host and ":" in host else "4"
            cost = 14
        address = bytes([cost]) + bytes(8) + lp("NTCP2") + mapping(opts)
        props = {"caps": caps, "netId": str(self.netid), "router.version": "0.9.67"}
        return self.signed_record(address, props)

    def signed_record(self, address, props, published_ms=None, netid=None):
        """Our identity, one address, the properties, signed and read back."""
        published = int(time.time() * 1000) if published_ms is None else published_ms
        body = struct.pack(">Q", published) + bytes([1]) + address + bytes([0]) + mapping(props)
        signed = self.identity + body
        record = signed + self.signing.sign(signed)
        check = routerinfo.parse(record, netid=self.netid if netid is None else netid, check_reserved=False)
        if not check["valid"] or not check["signature_valid"]:
            raise PeerError("own router record does not parse back: %s" % check["error"], EXIT_FAULT)
        return record


def read_peer_record(data, netid, style="NTCP2", i_len=16, published=False):
    """(parsed record, address dict with raw s and i) of a peer: its first
    address of the style with s and i (and, when published, host and port)."""
    rec = routerinfo.parse(data, netid=netid, check_reserved=False)
    if not rec["valid"]:
        raise PeerError("peer router record invalid: %s" % rec["error"], EXIT_USAGE)
    for addr in rec["addresses"]:
        if addr["style"] == style and addr["s"] and addr["i"] and (
                not published or addr["host"] and addr["port"]):
            found = dict(addr, s=routerinfo.b64decode(addr["s"].encode(), 32),
                         i=routerinfo.b64decode(addr["i"].encode(), i_len))
            return rec, found
    raise PeerError("peer router record has no %s%s address with s and i"
                    % ("published " if published else "", style), EXIT_USAGE)


# --------------------------------------------------------------- handshake

class Handshake:
    """State of one handshake, no I/O.  Alice is given Bob's hash, static key
    and IV; Bob uses his own.  eph, pad and clock may be fixed by tests."""

    def __init__(self, me, version, peer_hash=None, peer_static=None, peer_iv=None,
                 eph=None, pad=None, clock=time.time):
        if version not in (2, 3, 4, 5):
            raise PeerError("unsupported version %d" % version, EXIT_USAGE)
        self.me, self.version = me, version
        self.alice = peer_hash is not None
        self.bob_hash = peer_hash if self.alice else me.hash
        self.rs = peer_static if self.alice else me.static_pub
        self.iv = peer_iv if self.alice else me.iv
        self.eph = eph or X25519PrivateKey.generate()
        self.eph_pub = raw_public(self.eph)
        self.pad, self.clock = pad, clock
        self.kem = None           # Alice: own ML-KEM pair; Bob: peer's encapsulation key
        self.noise = None
        self.remote_eph = None
        self.remote_static = None
        self.m3p2_len = 0
        self.m3p2_plain = b""
        self.trace = []           # (step, ck, h) after each step, for tests

    @property
    def mlkem(self):
        return self.version > 2

    def kem_sizes(self):
        return MLKEM_SIZES[self.version] if self.mlkem else (0, 0)

    def _step(self, name):
        self.trace.append((name, self.noise.ck, self.noise.h))

    def _pad(self, unpadded):
        p = self.pad if self.pad is not None else padding_length(unpadded, self.mlkem)
        return p, (os.urandom(p) if p else b"")

    # -- SessionRequest
    def session_request(self, router_info):
        x = bytearray(self.eph_pub)
        if self.mlkem:
            x[31] |= 0x80
        msg = aes_cbc(self.bob_hash, self.iv, bytes(x), True)
        self.iv = msg[16:32]
        self.noise = Noise(self.version, self.rs)
        self._step("init")
        self.noise.mix_hash(self.eph_pub)
        self.noise.mix_key(dh(self.eph, self.rs))
        self._step("es")
        if self.mlkem:
            self.kem = mlkem_class(self.version, False).generate()
            c = self.noise.encrypt(self.kem.public_key().public_bytes_raw())
            self.noise.mix_hash(c)
            msg += c
            self._step("encap_key")
        p, padding = self._pad(len(msg) + 32)
        self.m3p2_plain = bytes([BLK_ROUTERINFO]) + struct.pack(">H", len(router_info) + 1) + b"\0" + router_info
        self.m3p2_len = len(self.m3p2_plain) + 16
        options = struct.pack(">BBHHHII", self.me.netid, 2, p, self.m3p2_len, 0, now_seconds(self.clock), 0)
        c = self.noise.encrypt(options)
        self.noise.mix_hash(c)
        self._step("options")
        if padding:
            self.noise.mix_hash(padding)
            self._step("padding")
        return msg + c + padding, p

    def process_request_x(self, first64):
        """First 32 bytes of SessionRequest; returns how many more bytes the
        ML-KEM section needs (0 without)."""
        x = bytearray(aes_cbc(self.bob_hash, self.iv, first64[:32], False))
        self.iv = first64[16:32]
        if x[31] & 0x80:
            if not self.mlkem:
                raise PeerError("SessionRequest ML-KEM requested but not supported")
            x[31] &= 0x7F
        else:
            self.version = 2
        self.remote_eph = bytes(x)
        self.noise = Noise(self.version, self.rs)
        self._step("init")
        self.noise.mix_hash(self.remote_eph)
        self.noise.mix_key(dh(self.me.static, self.remote_eph))
        self._step("es")
        return self.kem_sizes()[0] + 16 if self.mlkem else 0

    def process_request_options(self, buf):
        """buf: the message up to the end of its options.  Returns a dict."""
        off = 32
        if self.mlkem:
            n = self.kem_sizes()[0] + 16
            ek = self.noise.decrypt(buf[32:32 + n], "SessionRequest ML-KEM section")
            self.noise.mix_hash(buf[32:32 + n])
            self.kem = mlkem_class(self.version, True).from_public_bytes(ek)
            off += n
            self._step("encap_key")
        options = self.noise.decrypt(buf[off:off + 32], "SessionRequest")
        self.noise.mix_hash(buf[off:off + 32])
        self._step("options")
        netid, ver, p, m3p2, _, ts, _ = struct.unpack(">BBHHHII", options)
        if netid and netid != self.me.netid:
            raise PeerError("SessionRequest networkID %d mismatch. Expected %d" % (netid, self.me.netid))
        if ver != 2:
            raise PeerError("SessionRequest version mismatch %d" % ver)
        if m3p2 < 16:
            raise PeerError("SessionRequest m3p2len=%d is too short" % m3p2)
        if off + 32 + p > HANDSHAKE_BUFFER:
            raise PeerError("SessionRequest padding length %d is too long" % p)
        self.m3p2_len = m3p2
        skew = now_seconds(self.clock) - ts
        return {"netid": netid, "padding": p, "m3p2_len": m3p2, "ts": ts, "skew": skew,
                "clock_skew": abs(skew) > CLOCK_SKEW, "unpadded": off + 32}

    def apply_padding(self, padding):
        if padding:
            self.noise.mix_hash(padding)
            self._step("padding")

    # -- SessionCreated
    def session_created(self):
        msg = aes_cbc(self.bob_hash, self.iv, self.eph_pub, True)
        self.noise.mix_hash(self.eph_pub)
        self.noise.mix_key(dh(self.eph, self.remote_eph))
        self._step("ee")
        if self.mlkem:
            secret, ct = self.kem.encapsulate()
            c = self.noise.encrypt(ct)
            self.noise.mix_hash(c)
            self.noise.mix_key(secret)
            msg += c
            self._step("kem")
        p, padding = self._pad(len(msg) + 32)
        c = self.noise.encrypt(struct.pack(">HHIII", 0, p, 0, now_seconds(self.clock), 0))
        self.noise.mix_hash(c)
        self._step("options")
        if padding:
            self.noise.mix_hash(padding)
            self._step("padding")
        return msg + c + padding, p

    def created_head_length(self):
        return 64 + (self.kem_sizes()[1] + 16 if self.mlkem else 0)

    def process_created(self, buf):
        self.remote_eph = aes_cbc(self.bob_hash, self.iv, buf[:32], False)
        self.noise.mix_hash(self.remote_eph)
        self.noise.mix_key(dh(self.eph, self.remote_eph))
        self._step("ee")
        off = 32
        if self.mlkem:
            n = self.kem_sizes()[1] + 16
            ct = self.noise.decrypt(buf[32:32 + n], "SessionCreated ML-KEM ciphertext section")
            self.noise.mix_hash(buf[32:32 + n])
            self.noise.mix_key(self.kem.decapsulate(ct))
            off += n
            self._step("kem")
        options = self.noise.decrypt(buf[off:off + 32], "SessionCreated")
        self.noise.mix_hash(buf[off:off + 32])
        self._step("options")
        _, p, _, ts, _ = struct.unpack(">HHIII", options)
        skew = now_seconds(self.clock) - ts
        if abs(skew) > CLOCK_SKEW:
            raise PeerError("SessionCreated time difference %d exceeds clock skew" % skew)
        if p > 3216 or off + 32 + p > HANDSHAKE_BUFFER:
            raise PeerError("SessionCreated padding length %d is too long" % p)
        return {"padding": p, "ts": ts, "skew": skew}

    # -- SessionConfirmed
    def session_confirmed(self):
        part1 = self.noise.encrypt(self.me.static_pub)
        self.noise.mix_hash(part1)
        self._step("part1")
        self.noise.mix_key(dh(self.me.static, self.remote_eph))
        part2 = self.noise.encrypt(self.m3p2_plain)
        self.noise.mix_hash(part2)
        self._step("se")
        return part1 + part2

    def process_confirmed(self, buf):
        """Returns the plaintext of part 2."""
        self.remote_static = self.noise.decrypt(buf[:48], "SessionConfirmed Part1")
        self.noise.mix_hash(buf[:48])
        self._step("part1")
        self.noise.mix_key(dh(self.eph, self.remote_static))
        plain = self.noise.decrypt(buf[48:], "SessionConfirmed Part2")
        self.noise.mix_hash(buf[48:])
        self._step("se")
        return plain

    def keys(self):
        """Data-phase keys as (send key, receive key, send sip set, receive sip set)."""
        k_ab, k_ba, sip_ab, sip_ba = data_phase_keys(self.noise.ck, self.noise.h)
        return (k_ab, k_ba, sip_ab, sip_ba) if self.alice else (k_ba, k_ab, sip_ba, sip_ab)

    def keys_report(self):
        k_ab, k_ba, sip_ab, sip_ba = data_phase_keys(self.noise.ck, self.noise.h)
        return {"h": self.noise.h.hex(), "ck_sha256": fingerprint(self.noise.ck),
                "k_ab_sha256": fingerprint(k_ab), "k_ba_sha256": fingerprint(k_ba),
                "sip_ab_sha256": fingerprint(sip_ab[:24]), "sip_ba_sha256": fingerprint(sip_ba[:24])}


# ------------------------------------------------------------ blocks, frames

def block(kind, data):
    return bytes([kind]) + struct.pack(">H", len(data)) + data


def datetime_block(clock=time.time):
    return block(BLK_DATETIME, struct.pack(">I", now_seconds(clock)))


def routerinfo_block(record, flag=0):
    return block(BLK_ROUTERINFO, bytes([flag]) + record)


def termination_block(frames_received, reason):
    return block(BLK_TERMINATION, struct.pack(">QB", frames_received, reason))


def padding_block(msg_len, room=271):
    """Padding sized as the router does: at most 6 % of max(msg_len, 256)."""
    if room < 3:
        return b""
    room -= 3
    m = max(msg_len, 256)
    limit = m * 6 // 100
    if m + limit + 3 > MAX_FRAME_PAYLOAD:
        limit = MAX_FRAME_PAYLOAD - m - 3
        if limit <= 0:
            return b""
    limit = min(limit, room)
    size = secrets.randbelow(limit + 1) if limit > 0 else 0
    return block(BLK_PADDING, bytes(size))


def short_i2np(msg_type, msg_id, expiry, payload):
    """An I2NP message as an NTCP2 block carries it: type, ID, expiration in
    seconds, then the payload."""
    return struct.pack(">BII", msg_type, msg_id, expiry & 0xFFFFFFFF) + payload


def message_from_json(item, clock=time.time):
    """(type, id, expiry seconds, payload) of one message given as JSON."""
    if not isinstance(item, dict):
        raise PeerError("an I2NP message must be a JSON object, not %r" % (item,), EXIT_USAGE)
    try:
        if "hex" in item:
            whole = bytes.fromhex(item["hex"])
            if len(whole) < 16:
                raise PeerError("I2NP message of %d bytes has no header" % len(whole), EXIT_USAGE)
            t, msg_id, expiration = struct.unpack_from(">BIQ", whole)
            return t, msg_id, expiration // 1000, whole[16:]
        msg_id = item.get("id")
        return (int(item["type"]), secrets.randbits(32) if msg_id is None else int(msg_id),
                int(item.get("expiry", int(clock()) + 60)), bytes.fromhex(item.get("payload", "")))
    except (KeyError, TypeError, ValueError) as e:
        raise PeerError("bad I2NP message %r: %s" % (item, e), EXIT_USAGE) from None


def load_messages(text, clock=time.time):
    """Messages from JSON text or @FILE: an object, a list, or JSON lines."""
    if text.startswith("@"):
        try:
            with open(text[1:]) as f:
                text = f.read()
        except OSError as e:
            raise PeerError("can't read %s: %s" % (text[1:], e.strerror), EXIT_USAGE) from None
    try:
        items = json.loads(text)
    except ValueError:
        try:
            items = [json.loads(line) for line in text.splitlines() if line.strip()]
        except ValueError as e:
            raise PeerError("messages are not JSON: %s" % e, EXIT_USAGE) from None
    if not isinstance(items, list):
        items = [items]
    return [message_from_json(item, clock) for item in items]


def i2np_data_message(payload_len, clock=time.time):
    """(msg_id, short-header I2NP Data message) with a random payload."""
    msg_id = secrets.randbits(32)
    data = os.urandom(payload_len)
    payload = struct.pack(">I", len(data)) + data
    return msg_id, struct.pack(">BII", I2NP_DATA, msg_id, int(clock()) + 8) + payload


def parse_blocks(payload):
    """[(type, data)], and a trailing ("truncated", None) when a block runs past the end."""
    out, pos = [], 0
    while pos < len(payload):
        if pos + 3 > len(payload):
            out.append(("truncated", None))
            break
        kind, size = payload[pos], struct.unpack_from(">H", payload, pos + 1)[0]
        pos += 3
        if pos + size > len(payload):
            out.append(("truncated", size))
            break
        out.append((kind, payload[pos:pos + size]))
        pos += size
    return out


def i2np_fields(data):
    t, msg_id, exp = struct.unpack_from(">BII", data)
    return {"i2np_type": t, "msg_id": msg_id, "expiration": exp}


def describe_block(kind, data, netid, clock=time.time):
    """One JSON-ready description of a received block."""
    if kind == "truncated":
        return {"type": "truncated", "size": data}
    info = {"type": BLOCK_NAMES.get(kind, "unknown"), "code": kind, "size": len(data)}
    if kind == BLK_DATETIME and len(data) >= 4:
        ts = struct.unpack_from(">I", data)[0]
        info.update(ts=ts, skew=now_seconds(clock) - ts)
    elif kind == BLK_OPTIONS:
        info["data_hex"] = data.hex()
    elif kind == BLK_ROUTERINFO and data:
        rec = routerinfo.parse(data[1:], netid=netid, check_reserved=False)
        info.update(flag=data[0], valid=rec["valid"],
                    ident_hash=rec.get("identity", {}).get("hash"),
                    ident_hash_hex=rec.get("identity", {}).get("hash_hex"))
    elif kind == BLK_I2NP and len(data) >= 9:
        info.update(i2np_fields(data), payload_len=len(data) - 9, payload_sha256=fingerprint(data[9:]))
    elif kind == BLK_TERMINATION and len(data) >= 9:
        frames, reason = struct.unpack_from(">QB", data)
        info.update(frames_received=frames, reason=reason)
    return info


class DataPhase:
    """Frames of an established session over a connected socket."""

    def __init__(self, conn, send_key, recv_key, send_sip, recv_sip):
        self.conn = conn
        self.send_key, self.recv_key = ChaCha20Poly1305(send_key), ChaCha20Poly1305(recv_key)
        self.send_sip, self.send_iv = send_sip[:16], send_sip[16:24]
        self.recv_sip, self.recv_iv = recv_sip[:16], recv_sip[16:24]
        self.send_n = self.recv_n = 0

    @staticmethod
    def mask(iv):
        return iv[0] | iv[1] << 8

    def send_frame(self, payload):
        if len(payload) > MAX_FRAME_PAYLOAD:
            raise PeerError("frame to send is too long %d" % len(payload), EXIT_FAULT)
        body = self.send_key.encrypt(nonce(self.send_n), payload, None)
        self.send_n += 1
        self.send_iv = siphash24(self.send_sip, self.send_iv)
        self.conn.send_all(struct.pack(">H", len(body) ^ self.mask(self.send_iv)) + body)
        return len(body)

    def recv_frame(self, deadline):
        """(L, payload); PeerError on a bad length or tag."""
        raw = self.conn.recv_exact(2, deadline)
        self.recv_iv = siphash24(self.recv_sip, self.recv_iv)
        length = struct.unpack(">H", raw)[0] ^ self.mask(self.recv_iv)
        if length < 16:
            raise PeerError("Received length %d is too short" % length)
        body = self.conn.recv_exact(length, deadline)
        try:
            payload = self.recv_key.decrypt(nonce(self.recv_n), body, None)
        except InvalidTag:
            self.terminate(4)
            raise PeerError("Received AEAD verification failed") from None
        self.recv_n += 1
        return length, payload

    def terminate(self, reason):
        payload = termination_block(self.recv_n, reason)
        try:
            self.send_frame(payload + padding_block(len(payload), 19))
        except (OSError, PeerError):
            pass


# --------------------------------------------------------------------- I/O

def loopback(host):
    try:
        ip = ipaddress.ip_address(host)
    except ValueError:
        ip = None
    if ip is None or not (ip == ipaddress.ip_address("::1") or ip in ipaddress.ip_network("127.0.0.0/8")):
        raise PeerError("only 127.0.0.0/8 and ::1 are allowed, not %r" % host, EXIT_USAGE)
    return str(ip), socket.AF_INET6 if ip.version == 6 else socket.AF_INET


class Conn:
    """A socket whose every operation has a deadline."""

    def __init__(self, sock):
        self.sock = sock
        self.peer = sock.getpeername()[:2]

    def _arm(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise PeerTimeout("timed out")
        self.sock.settimeout(left)

    def recv_exact(self, n, deadline):
        data = b""
        while len(data) < n:
            self._arm(deadline)
            try:
                chunk = self.sock.recv(n - len(data))
            except socket.timeout:
                raise PeerTimeout("timed out after %d of %d bytes" % (len(data), n)) from None
            except ConnectionResetError:
                raise PeerClosed("connection reset by peer after %d of %d bytes" % (len(data), n)) from None
            except OSError as e:
                raise PeerError("receive failed: %s" % e, EXIT_IO) from None
            if not chunk:
                raise PeerClosed("connection closed by peer after %d of %d bytes" % (len(data), n))
            data += chunk
        return data

    def send_all(self, data, timeout=10):
        self._arm(time.monotonic() + timeout)
        try:
            self.sock.sendall(data)
        except (OSError, socket.timeout) as e:
            raise PeerError("send failed: %s" % e, EXIT_IO) from None

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def emit(event, **fields):
    print(json.dumps(dict(event=event, **fields), sort_keys=True), flush=True)


def read_frames(dp, deadline, netid, max_frames=None, stop_on_termination=True):
    """Reads and prints frames until max_frames, a Termination block, EOF or
    the deadline.  Returns (frames read, termination block seen, EOF seen)."""
    count, terminated = 0, False
    while max_frames is None or count < max_frames:
        try:
            length, payload = dp.recv_frame(deadline)
        except (PeerTimeout, PeerClosed) as e:
            emit("read_end", reason=str(e), frames=count)
            return count, terminated, isinstance(e, PeerClosed)
        count += 1
        emit("frame_received", frame=dp.recv_n, length=length)
        for kind, data in parse_blocks(payload):
            info = describe_block(kind, data, netid)
            emit("block", frame=dp.recv_n, **info)
            if kind == BLK_I2NP and len(data) >= 9:
                fields = i2np_fields(data)
                emit("i2np_received", frame=dp.recv_n, i2np_type=fields["i2np_type"], msg_id=fields["msg_id"],
                     expiry=fields["expiration"], payload_hex=data[9:].hex())
            terminated = terminated or kind == BLK_TERMINATION
        if terminated and stop_on_termination:
            break
    return count, terminated, False


def send_i2np_frames(dp, count, clock=time.time):
    """Sends count Data messages, batched into frames as the router batches."""
    messages = []
    for _ in range(count):
        msg_id, msg = i2np_data_message(16 + secrets.randbelow(1009), clock)
        messages.append((I2NP_DATA, msg_id, struct.unpack_from(">I", msg, 5)[0], msg[9:]))
    send_messages(dp, messages)


def send_messages(dp, messages):
    """Sends (type, id, expiry, payload) messages, batched into frames."""
    pending = []
    for msg_type, msg_id, expiry, payload in messages:
        msg = short_i2np(msg_type, msg_id, expiry, payload)
        if len(msg) + 3 > MAX_FRAME_PAYLOAD:
            raise PeerError("I2NP message of %d bytes does not fit a frame" % len(msg), EXIT_USAGE)
        pending.append(msg)
        emit("i2np_sent", i2np_type=msg_type, msg_id=msg_id, payload_len=len(payload),
             payload_sha256=fingerprint(payload))
    while pending:
        blocks, total = [], 0
        while pending and total + len(pending[0]) + 3 <= MAX_FRAME_PAYLOAD and total < 16386:
            blocks.append(block(BLK_I2NP, pending[0]))
            total += len(pending.pop(0)) + 3
        payload = b"".join(blocks)
        payload += padding_block(len(payload))
        length = dp.send_frame(payload)
        emit("frame_sent", frame=dp.send_n, length=length, blocks=len(blocks))


# ------------------------------------------------------------------- Alice

def read_peer_file(path, netid):
    try:
        with open(path, "rb") as f:
            peer_data = f.read(routerinfo.MAX_RECORD_LEN + 1)
    except OSError as e:
        raise PeerError("can't read %s: %s" % (path, e.strerror), EXIT_USAGE) from None
    return read_peer_record(peer_data, netid)


class AliceSession:
    """An established session to a router: what connect runs on, and what
    other test tools drive directly (`open_session`)."""

    def __init__(self, me, conn, dp, peer_hash, version):
        self.me, self.conn, self.dp, self.peer_hash, self.version = me, conn, dp, peer_hash, version

    def send(self, messages):
        """(type, id, expiry seconds, payload) messages, batched into frames."""
        send_messages(self.dp, messages)

    def receive(self, deadline):
        """The blocks of the next frame as (type, data); PeerTimeout or
        PeerClosed when none comes."""
        _, payload = self.dp.recv_frame(deadline)
        blocks = parse_blocks(payload)
        emit("frame_received", frame=self.dp.recv_n, blocks=len(blocks))
        return blocks

    def close(self, reason=0):
        self.dp.terminate(reason)
        self.conn.close()


def open_session(host, port, peer_ri, netid=2, version=None, timeout=10, me=None):
    """Connects to the router of the record file peer_ri and runs the
    handshake; returns the established AliceSession."""
    host, family = loopback(host)
    peer, addr = read_peer_file(peer_ri, netid)
    version = version if version is not None else addr["protocol_version"]
    me = me or LocalRouter(netid)
    conn = connect_socket(host, family, port, timeout)
    try:
        dp = alice_handshake(conn, me, peer, addr, version, host, port, timeout)
    except BaseException:
        conn.close()
        raise
    return AliceSession(me, conn, dp, bytes.fromhex(peer["identity"]["hash_hex"]), version)


def connect_socket(host, family, port, timeout):
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        sock.connect((host, port))
    except OSError as e:
        sock.close()
        raise PeerError("connect failed: %s" % e, EXIT_IO) from None
    return Conn(sock)


def alice_handshake(conn, me, peer, addr, version, host, port, timeout):
    """SessionRequest, SessionCreated, SessionConfirmed; the data phase."""
    hs = Handshake(me, version, bytes.fromhex(peer["identity"]["hash_hex"]), addr["s"], addr["i"])
    own_ri = me.router_info(host, 0, version, caps="LU")  # unpublished: s and the family only
    emit("start", role="alice", version=version, peer_hash=peer["identity"]["hash"],
         peer_pq=addr["protocol_version"], own_hash=routerinfo.b64encode(me.hash),
         own_hash_hex=me.hash.hex(), host=host, port=port)
    deadline = time.monotonic() + timeout
    msg1, p1 = hs.session_request(own_ri)
    conn.send_all(msg1)
    emit("session_request_sent", length=len(msg1), padding=p1, mlkem=hs.mlkem,
         m3p2_len=hs.m3p2_len, h=hs.noise.h.hex())
    head = conn.recv_exact(hs.created_head_length(), deadline)
    created = hs.process_created(head)
    padding = conn.recv_exact(created["padding"], deadline) if created["padding"] else b""
    hs.apply_padding(padding)
    emit("session_created_received", length=len(head) + len(padding), h=hs.noise.h.hex(), **created)
    msg3 = hs.session_confirmed()
    conn.send_all(msg3)
    emit("session_confirmed_sent", length=len(msg3), m3p2_len=hs.m3p2_len, h=hs.noise.h.hex())
    dp = DataPhase(conn, *hs.keys())
    emit("established", role="alice", version=hs.version, **hs.keys_report())
    return dp


def run_connect(args):
    host, family = loopback(args.host)
    messages = load_messages(args.messages) if args.messages else []
    peer, addr = read_peer_file(args.peer_ri, args.netid)
    version = args.version if args.version is not None else addr["protocol_version"]
    me = LocalRouter(args.netid)
    conn = connect_socket(host, family, args.port, args.timeout)
    sock = conn.sock
    try:
        dp = alice_handshake(conn, me, peer, addr, version, host, args.port, args.timeout)
        frames, terminated, closed = read_frames(dp, time.monotonic() + args.wait, args.netid,
                                                 args.read_frames)
        if terminated or closed:
            emit("done", role="alice", terminated_by_peer=terminated, peer_closed=closed)
            return EXIT_TERMINATED
        if messages:
            send_messages(dp, messages)
        if args.send_i2np:
            send_i2np_frames(dp, args.send_i2np)
        if args.linger > 0:
            _, terminated, closed = read_frames(dp, time.monotonic() + args.linger, args.netid)
            if terminated or closed:
                emit("done", role="alice", terminated_by_peer=terminated, peer_closed=closed)
                return EXIT_TERMINATED
        dp.terminate(0)
        emit("termination_sent", reason=0, frames_received=dp.recv_n)
        try:
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        read_frames(dp, time.monotonic() + 1, args.netid)
        emit("done", role="alice", frames_received=dp.recv_n, frames_sent=dp.send_n)
        return EXIT_OK
    finally:
        conn.close()


# --------------------------------------------------------------------- Bob

def admit(hs, plain, endpoint_host, netid):
    """Checks part 2 of SessionConfirmed as the router does; returns
    (parsed record, termination reason or None, failure text or None)."""
    if not plain or plain[0] != BLK_ROUTERINFO:
        return None, None, "Unexpected block %s in SessionConfirmed" % (plain[0] if plain else None)
    size = struct.unpack_from(">H", plain, 1)[0]
    if size > len(plain) - 3 or size > MAX_RI_BLOCK:
        return None, None, "Unexpected RouterInfo size %d in SessionConfirmed" % size
    rec = routerinfo.parse(plain[4:3 + size], netid=netid, check_reserved=False)
    if not rec["valid"]:
        return rec, 15, "RouterInfo verification failed in SessionConfirmed: %s" % rec["error"]
    age = int(time.time() * 1000) - rec["published"]
    if age > 5400000 or age < -120000:
        return rec, 13, "RouterInfo timestamp out of range by %d s" % (age // 1000)
    if rec["version"] < 958 and not rec["caps"] & routerinfo.CAPS_HIGH_BW:
        return rec, 17, "Router version %d is too old in SessionConfirmed" % rec["version"]
    want = routerinfo.NTCP2_V6 if ":" in endpoint_host else routerinfo.NTCP2_V4
    slot = rec["slots"][want.bit_length() - 1]
    if slot is None:
        return rec, None, "Address not found in SessionConfirmed"
    addr = rec["addresses"][slot]
    if addr["host"] is not None and addr["port"] and ipaddress.ip_address(addr["host"]) != \
            ipaddress.ip_address(endpoint_host):
        return rec, 17, "Host mismatch between published address %s and actual endpoint %s" % (
            addr["host"], endpoint_host)
    if routerinfo.b64decode(addr["s"].encode(), 32) != hs.remote_static:
        return rec, None, "Wrong static key in SessionConfirmed"
    return rec, None, None


def bob_handshake(conn, me, version, timeout):
    """Answers one handshake on an accepted connection and admits the peer;
    returns the data phase and the peer's parsed router record."""
    deadline = time.monotonic() + timeout
    hs = Handshake(me, version)
    head = conn.recv_exact(64, deadline)
    extra = hs.process_request_x(head)
    if extra:
        head += conn.recv_exact(extra, deadline)
    req = hs.process_request_options(head)
    padding = conn.recv_exact(req["padding"], deadline) if req["padding"] else b""
    hs.apply_padding(padding)
    unpadded = req.pop("unpadded")
    emit("session_request_received", length=unpadded + len(padding), mlkem=hs.mlkem,
         version=hs.version, h=hs.noise.h.hex(), **req)
    msg2, p2 = hs.session_created()
    conn.send_all(msg2)
    emit("session_created_sent", length=len(msg2), padding=p2, h=hs.noise.h.hex())
    if req["clock_skew"]:
        raise PeerError("SessionRequest time difference %d exceeds clock skew" % req["skew"])
    msg3 = conn.recv_exact(48 + hs.m3p2_len, deadline)
    plain = hs.process_confirmed(msg3)
    dp = DataPhase(conn, *hs.keys())
    rec, reason, failure = admit(hs, plain, conn.peer[0], me.netid)
    ident = (rec or {}).get("identity", {})
    emit("session_confirmed_received", length=len(msg3), peer_hash=ident.get("hash"),
         peer_hash_hex=ident.get("hash_hex"), peer_static_sha256=fingerprint(hs.remote_static),
         ri_valid=bool(rec and rec["valid"]), h=hs.noise.h.hex(),
         blocks=[describe_block(k, d, me.netid) for k, d in parse_blocks(plain)])
    if failure:
        if reason is not None:
            dp.terminate(reason)
        raise PeerError(failure)
    emit("established", role="bob", version=hs.version, **hs.keys_report())
    return dp, rec


def serve_one(conn, me, args):
    dp, _ = bob_handshake(conn, me, args.version, args.timeout)
    msg_id, msg = i2np_data_message(16 + secrets.randbelow(1009))
    payload = datetime_block() + block(BLK_I2NP, msg)
    payload += padding_block(len(payload))
    length = dp.send_frame(payload)
    emit("i2np_sent", i2np_type=I2NP_DATA, msg_id=msg_id, payload_len=len(msg) - 9,
         payload_sha256=fingerprint(msg[9:]))
    emit("frame_sent", frame=dp.send_n, length=length, blocks=2)
    frames, terminated, closed = read_frames(dp, time.monotonic() + args.wait, me.netid)
    if not terminated and not closed:
        dp.terminate(2)
        emit("termination_sent", reason=2, frames_received=dp.recv_n)
    emit("done", role="bob", frames_received=dp.recv_n, frames_sent=dp.send_n,
         terminated_by_peer=terminated, peer_closed=closed)
    return EXIT_OK


def write_atomically(path, data):
    tmp = "%s.tmp%d" % (path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def run_listen(args):
    host, family = loopback(args.host)
    if args.version > 2:
        mlkem_class(args.version, False)
    me = LocalRouter(args.netid)
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        srv.bind((host, args.port))
        srv.listen(4)
    except OSError as e:
        srv.close()
        raise PeerError("can't listen on %s port %d: %s" % (host, args.port, e), EXIT_IO) from None
    port = srv.getsockname()[1]
    try:
        try:
            write_atomically(args.write_ri, me.router_info(host, port, args.version))
        except OSError as e:
            raise PeerError("can't write %s: %s" % (args.write_ri, e.strerror), EXIT_USAGE) from None
        emit("listening", role="bob", host=host, port=port, version=args.version,
             own_hash=routerinfo.b64encode(me.hash), own_hash_hex=me.hash.hex(), ri_file=args.write_ri)
        result = EXIT_OK
        while True:
            srv.settimeout(args.accept_timeout)
            try:
                sock, peer = srv.accept()
            except socket.timeout:
                if args.once:
                    raise PeerError("no connection within %g s" % args.accept_timeout, EXIT_IO) from None
                emit("accept_timeout", seconds=args.accept_timeout)
                return result
            emit("accepted", peer_host=peer[0], peer_port=peer[1])
            conn = Conn(sock)
            try:
                result = serve_one(conn, me, args)
            except PeerError as e:
                if args.once:
                    raise
                emit("session_failed", error=str(e), code=e.code)
                result = e.code
            finally:
                conn.close()
            if args.once:
                return result
    finally:
        srv.close()


# --------------------------------------------------------------------- CLI

def main(argv=None):
    ap = argparse.ArgumentParser(description="NTCP2 test peer (loopback only)")
    sub = ap.add_subparsers(dest="cmd", required=True)
    for name in ("connect", "listen"):
        p = sub.add_parser(name)
        p.add_argument("--host", default="127.0.0.1", help="an address of 127.0.0.0/8, or ::1")
        p.add_argument("--port", type=int, required=True)
        p.add_argument("--netid", type=int, default=2)
        p.add_argument("--timeout", type=float, default=10, help="handshake deadline, seconds")
        p.add_argument("--wait", type=float, default=5 if name == "connect" else 10,
                       help="how long to wait for data frames, seconds")
    c = sub.choices["connect"]
    c.add_argument("--peer-ri", required=True)
    c.add_argument("--version", type=int, choices=(2, 4, 5), help="default: the peer's pq value, else 2")
    c.add_argument("--send-i2np", type=int, default=0, metavar="N")
    c.add_argument("--read-frames", type=int, default=1, metavar="N",
                   help="data frames to wait for before sending")
    c.add_argument("--messages", metavar="JSON|@FILE", help="I2NP messages to send")
    c.add_argument("--linger", type=float, default=0, metavar="S",
                   help="seconds to read on after sending, before terminating")
    s = sub.choices["listen"]
    s.add_argument("--write-ri", required=True)
    s.add_argument("--version", type=int, choices=(2, 4, 5), default=2)
    s.add_argument("--once", action="store_true")
    s.add_argument("--accept-timeout", type=float, default=30)
    args = ap.parse_args(argv)
    return run_reporting(run_connect if args.cmd == "connect" else run_listen, args)


def run_reporting(run, args):
    """run(args), with every failure ending as one JSON line and its code."""
    try:
        return run(args)
    except PeerError as e:
        print(json.dumps({"error": str(e), "code": e.code}), flush=True)
        return e.code
    except Exception as e:  # noqa: BLE001 - any fault ends as a JSON line and a code
        print(json.dumps({"error": "%s: %s" % (type(e).__name__, e), "code": EXIT_FAULT}), flush=True)
        return EXIT_FAULT


if __name__ == "__main__":
    sys.exit(main())
