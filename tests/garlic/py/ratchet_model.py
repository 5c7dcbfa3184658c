#!/usr/bin/env python3
"""Independent model of ECIES-X25519-AEAD-Ratchet garlic messages, written from
the protocol description alone, so the router's garlic code can be checked
against a second reading in both directions.

Opening (prints the decrypted payload blocks as JSON):
  open-ns      --priv HEX [--type 4|5|6|7] [--priv4 HEX] --msg HEX [--state-out F]
  open-nsr     --state F --msg HEX [--state-out F]       (initiator side)
  open-es      --state F --msg HEX                        (either side)
  open-oneshot --key HEX --tag HEX --msg HEX
  open-router  --priv HEX --msg HEX
Producing (deterministic for a given --seed and --now-ms):
  make-ns      --peer-pub HEX [--priv HEX | --one-time] [--type 4|6|7] --state-out F
  make-nsr     --state F [--state-out F]                  (responder side; run again
                                                           for a repeated reply)
  make-es      --state F [--index N]
  make-oneshot --key HEX --tag HEX
  make-router  --router-pub HEX
Every make-* takes --seed, --now-ms, the carried I2NP message (--i2np-type,
--i2np-payload, --i2np-msg-id, --i2np-expiration) and optionally --blocks JSON
(a list in the form the open-* commands print), which replaces the default
payload. --msg may be the garlic body, the I2NP Garlic payload (4-byte length
first) or the whole I2NP message; --form picks one, "auto" tells them apart.

The state files hold the test keys of one handshake in the clear; they are
scratch files of a test, never real keys. Output is one JSON object; a failure
prints {"error": ...} and exits with 1 (2 for bad arguments).
"""
import argparse
import hashlib
import hmac
import json
import struct
import sys
import time

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

try:
    from cryptography.hazmat.primitives.asymmetric import mlkem
except ImportError:
    mlkem = None


class ModelError(Exception):
    pass


# ----------------------------------------------------------------- primitives

def sha256(*parts):
    return hashlib.sha256(b"".join(parts)).digest()


def hkdf(salt, ikm, info, length):
    """HKDF-SHA-256 (salt, input key, info); an empty input key is allowed."""
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:length]


def nonce(n):
    """12-byte AEAD nonce: four zero bytes, then n as 64-bit little-endian."""
    return bytes(4) + struct.pack("<Q", n)


def aead_encrypt(key, n, plaintext, ad):
    return ChaCha20Poly1305(key).encrypt(nonce(n), plaintext, ad)


def aead_decrypt(key, n, ciphertext, ad, what):
    try:
        return ChaCha20Poly1305(key).decrypt(nonce(n), ciphertext, ad)
    except InvalidTag:
        raise ModelError(what + " AEAD verification failed") from None


def x25519_public(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes_raw()


def x25519(priv, pub, what):
    if len(pub) != 32 or pub[31] & 0x80:
        raise ModelError("Incorrect " + what)
    try:
        return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pub))
    except ValueError:
        raise ModelError("Incorrect " + what) from None


class Rng:
    """Deterministic byte source: SHA-256 of the seed and a counter."""

    def __init__(self, seed):
        self.seed, self.counter, self.pool = str(seed).encode(), 0, b""

    def bytes(self, n):
        while len(self.pool) < n:
            self.pool += sha256(b"ratchet-model", self.seed, struct.pack(">Q", self.counter))
            self.counter += 1
        out, self.pool = self.pool[:n], self.pool[n:]
        return out

    def u32(self):
        return struct.unpack(">I", self.bytes(4))[0]


# ------------------------------------------------------------------ Elligator2

P = 2**255 - 19
A = 486662
U = 2                            # the non-square of the map
SQRT_M1 = pow(2, (P - 1) // 4, P)
HALF = (P - 1) // 2


def legendre(a):
    a %= P
    if a == 0:
        return 0
    return 1 if pow(a, HALF, P) == 1 else -1


def square_root(a):
    t, r = pow(a, (P - 1) // 4, P), pow(a, (P + 3) // 8, P)
    if t == P - 1:
        r = r * SQRT_M1 % P
    return P - r if r > HALF else r


def elligator_encode(key, b):
    """Representative of a public key with the random byte b (bit 0 picks the
    root, bits 6 and 7 fill the free top bits); None when there is none."""
    x = int.from_bytes(key, "little")
    xa = -(x + A) % P
    if legendre(U * x * xa) == -1:
        return None
    inv_u = pow(U, P - 2, P)
    ratio = xa * pow(x, P - 2, P) if b & 1 else x * pow(xa, P - 2, P)
    out = bytearray(square_root(inv_u * ratio % P).to_bytes(32, "little"))
    out[31] |= b & 0xC0
    return bytes(out)


def elligator_decode(rep):
    r = int.from_bytes(rep[:31] + bytes([rep[31] & 0x3F]), "little")
    if r > HALF:
        return None
    v = -A * pow(1 + U * r * r, P - 2, P) % P
    x = v if legendre(v**3 + A * v * v + v) == 1 else (-v - A) % P
    return x.to_bytes(32, "little")


def new_ephemeral(rng):
    """A key pair whose public key has a representative, with that representative."""
    for _ in range(1000):
        priv = rng.bytes(32)
        encoded = elligator_encode(x25519_public(priv), rng.bytes(1)[0])
        if encoded:
            return priv, encoded
    raise ModelError("Can't generate elligator eligible x25519 keys")


# ----------------------------------------------------------------------- Noise

IK_NAME = b"Noise_IKelg2+hs2_25519_ChaChaPoly_SHA256"
IK_MLKEM_NAME = b"Noise_IKhfselg2_25519+MLKEM%s_ChaChaPoly_SHA256"
N_NAME = b"Noise_N_25519_ChaChaPoly_SHA256"
# crypto-key type -> (parameter set, encapsulation key length, ciphertext length)
MLKEM = {5: ("512", 800, 768), 6: ("768", 1184, 1088), 7: ("1024", 1568, 1568)}


class Noise:
    def __init__(self, ck, h, k=bytes(32), n=0):
        self.ck, self.h, self.k, self.n = ck, h, k, n

    @classmethod
    def start(cls, ck, responder_static):
        return cls(ck, sha256(sha256(ck), responder_static))

    def copy(self):
        return Noise(self.ck, self.h, self.k, self.n)

    def mix_hash(self, data):
        self.h = sha256(self.h, data)

    def mix_key(self, secret):
        out = hkdf(self.ck, secret, b"", 64)
        self.ck, self.k, self.n = out[:32], out[32:], 0

    def encrypt(self, plaintext):
        out = aead_encrypt(self.k, self.n, plaintext, self.h)
        self.n += 1
        return out

    def decrypt(self, ciphertext, what):
        out = aead_decrypt(self.k, self.n, ciphertext, self.h, what)
        self.n += 1
        return out


def ik_state(crypto_type, responder_static):
    name = IK_NAME if crypto_type < 5 else IK_MLKEM_NAME % MLKEM[crypto_type][0].encode()
    return Noise.start(sha256(name), responder_static)


def n_state(responder_static):
    return Noise.start(N_NAME.ljust(32, b"\0"), responder_static)


def mlkem_class(crypto_type, public):
    name = "MLKEM%s%s" % (MLKEM[crypto_type][0], "PublicKey" if public else "PrivateKey")
    cls = getattr(mlkem, name, None) if mlkem else None
    if cls is None:
        raise ModelError("ML-KEM-%s is not available in this cryptography" % MLKEM[crypto_type][0])
    return cls


# -------------------------------------------------------------------- tag sets

class TagSet:
    """One direction of one ratchet epoch: session tags and their keys."""

    def __init__(self, root_key, k):
        out = hkdf(root_key, k, b"KDFDHRatchetStep", 64)
        self.next_root_key = out[:32]
        key_data = hkdf(out[32:], b"", b"TagAndKeyGenKeys", 64)
        self.symm_chain = key_data[32:]
        key_data = hkdf(key_data[:32], b"", b"STInitialization", 64)
        self.tag_chain, self.tag_constant = key_data[:32], key_data[32:]
        self.next_index = 0

    def next_tag(self):
        index = self.next_index
        self.next_index += 1
        if self.next_index >= 65535:
            raise ModelError("tag set is empty")
        key_data = hkdf(self.tag_chain, self.tag_constant, b"SessionTagKeyGen", 64)
        self.tag_chain = key_data[:32]
        return index, key_data[32:40]

    def tag_at(self, index):
        while True:
            i, tag = self.next_tag()
            if i == index:
                return tag

    def find(self, tag, max_index):
        while self.next_index <= max_index:
            i, t = self.next_tag()
            if t == tag:
                return i
        return None

    def symm_key(self, index):
        chain = self.symm_chain
        for _ in range(index + 1):
            out = hkdf(chain, b"", b"SymmetricRatchet", 64)
            chain, key = out[:32], out[32:]
        return key


def reply_tag_set(ck):
    """The tag set of New Session Replies, from the chaining key the New Session left."""
    return TagSet(ck, hkdf(ck, b"", b"SessionReplyTags", 32))


def split_keys(ck):
    key_data = hkdf(ck, b"", b"", 64)
    return key_data[:32], key_data[32:]


# ---------------------------------------------------------------- payload blocks

BLOCK_NAMES = {0: "DateTime", 4: "Termination", 5: "Options", 7: "NextKey", 8: "Ack",
               9: "AckRequest", 11: "GarlicClove", 254: "Padding"}
BLOCK_TYPES = {v: k for k, v in BLOCK_NAMES.items()}
DELIVERY = ["local", "destination", "router", "tunnel"]
MAX_PAYLOAD = 62708
SESSION_PAD_TARGET = 1912


def parse_clove(body):
    flag = body[0]
    kind = (flag >> 5) & 3
    out = {"flag": flag, "delivery": DELIVERY[kind]}
    if kind == 2:                       # not read by the receiver: dropped
        out["rest_hex"] = body[1:].hex()
        return out
    pos = {0: 1, 1: 33, 3: 37}[kind]
    if len(body) < pos + 9:
        out["error"] = "clove too short"
        return out
    if kind == 1:
        out["destination_hash"] = body[1:33].hex()
    if kind == 3:
        out["gateway_hash"] = body[1:33].hex()
        out["gateway_tunnel_id"] = struct.unpack(">I", body[33:37])[0]
    i2np_type, msg_id, expiration = struct.unpack(">BII", body[pos:pos + 9])
    payload = body[pos + 9:]
    out.update(i2np_type=i2np_type, msg_id=msg_id, expiration=expiration, body_hex=payload.hex())
    if i2np_type == 1 and len(payload) >= 37:   # DatabaseStore, e.g. a lease set
        out["store"] = {"key": payload[:32].hex(), "store_type": payload[32],
                        "reply_token": struct.unpack(">I", payload[33:37])[0],
                        "data_hex": payload[37:].hex()}
    return out


def parse_block(kind, body):
    out = {"type": kind, "name": BLOCK_NAMES.get(kind, "Unknown"), "size": len(body)}
    if kind == 0 and len(body) == 4:
        out["seconds"] = struct.unpack(">I", body)[0]
    elif kind == 7 and len(body) >= 3:
        flags, key_id = struct.unpack(">BH", body[:3])
        out.update(flags=flags, key_id=key_id, key_present=bool(flags & 1),
                   reverse=bool(flags & 2), request_reverse=bool(flags & 4))
        if flags & 1 and len(body) >= 35:
            out["public_key"] = body[3:35].hex()
        if len(body) != (35 if flags & 1 else 3):
            out["data_hex"] = body.hex()
    elif kind == 8:
        out["acks"] = [list(struct.unpack(">HH", body[i:i + 4])) for i in range(0, len(body) // 4 * 4, 4)]
    elif kind == 9 and len(body) == 1:
        out["flags"] = body[0]
    elif kind == 11 and len(body) >= 1:
        out["clove"] = parse_clove(body)
        if "error" in out["clove"]:
            out["data_hex"] = body.hex()
    elif kind == 254:
        if any(body):
            out["data_hex"] = body.hex()
    else:
        out["data_hex"] = body.hex()
    return out


def parse_payload(payload):
    blocks, pos = [], 0
    while len(payload) - pos >= 3:
        kind, size = struct.unpack(">BH", payload[pos:pos + 3])
        pos += 3
        if pos + size > len(payload):
            blocks.append({"error": "Unexpected block length %d" % size, "type": kind})
            return blocks
        blocks.append(parse_block(kind, payload[pos:pos + size]))
        pos += size
    if pos < len(payload):
        blocks.append({"trailing_hex": payload[pos:].hex()})
    return blocks


def build_clove(c):
    kind = DELIVERY.index(c.get("delivery", "local"))
    out = bytes([c.get("flag", kind << 5)])
    if kind == 2:
        return out + bytes.fromhex(c.get("rest_hex", ""))
    if kind == 1:
        out += bytes.fromhex(c["destination_hash"])
    if kind == 3:
        out += bytes.fromhex(c["gateway_hash"]) + struct.pack(">I", c["gateway_tunnel_id"])
    return out + struct.pack(">BII", c["i2np_type"], c["msg_id"], c["expiration"]) + bytes.fromhex(c["body_hex"])


def build_block(b):
    kind = b["type"] if "type" in b else BLOCK_TYPES[b["name"]]
    if "data_hex" in b:
        body = bytes.fromhex(b["data_hex"])
    elif kind == 0:
        body = struct.pack(">I", b["seconds"])
    elif kind == 7:
        body = struct.pack(">BH", b["flags"], b["key_id"]) + bytes.fromhex(b.get("public_key", ""))
    elif kind == 8:
        body = b"".join(struct.pack(">HH", i, n) for i, n in b["acks"])
    elif kind == 9:
        body = bytes([b.get("flags", 0)])
    elif kind == 11:
        body = build_clove(b["clove"])
    elif kind == 254:
        body = bytes(b.get("size", 0))
    else:
        body = b""
    return struct.pack(">BH", kind, len(body)) + body


def build_payload(blocks):
    return b"".join(build_block(b) for b in blocks)


def session_padding(length, r):
    """Padding body length after `length` payload bytes of a session (0 = no block)."""
    d = SESSION_PAD_TARGET - length
    if 0 <= d <= 3:
        return 0
    r %= 16
    if d > 3 and r >= d - 3:
        r %= d - 3
    return r + 1


def oneshot_padding(length, optimal, r):
    """Padding body length of a one-shot payload; None means no padding block."""
    rem = optimal - length
    if 0 <= rem <= 3:
        return None
    r &= 15
    if rem > 3 and r > rem - 3:
        r %= rem - 3
    return r


def message_clove(msg, dest_hash=None):
    clove = {"delivery": "destination" if dest_hash else "local", "i2np_type": msg["type"],
             "msg_id": msg["msg_id"], "expiration": msg["expiration"] // 1000, "body_hex": msg["payload"].hex()}
    if dest_hash:
        clove["destination_hash"] = dest_hash.hex()
    return {"type": 11, "clove": clove}


def session_payload(msg, first, now_ms, rng, dest_hash=None):
    """What a session writes for one message: DateTime while not established,
    the message's clove, then 1 to 16 bytes of padding."""
    blocks = ([{"type": 0, "seconds": now_ms // 1000}] if first else []) + [message_clove(msg, dest_hash)]
    payload = build_payload(blocks)
    pad = session_padding(len(payload), rng.u32())
    if pad:
        payload += build_block({"type": 254, "size": pad})
    if len(payload) > MAX_PAYLOAD:
        raise ModelError("Payload length %d is too long" % len(payload))
    return payload


def oneshot_payload(msg, with_datetime, optimal, now_ms, rng):
    blocks = ([{"type": 0, "seconds": now_ms // 1000}] if with_datetime else []) + [message_clove(msg)]
    payload = build_payload(blocks)
    pad = oneshot_padding(len(payload), optimal, rng.u32())
    if pad is not None:
        payload += build_block({"type": 254, "size": pad})
    return payload


# ---------------------------------------------------------------- I2NP framing

I2NP_GARLIC = 11


def i2np_message(kind, msg_id, expiration_ms, payload):
    return struct.pack(">BIQH", kind, msg_id, expiration_ms, len(payload)) + sha256(payload)[:1] + payload


def framed(body, msg_id, now_ms):
    garlic = struct.pack(">I", len(body)) + body
    return {"body_hex": body.hex(), "garlic_hex": garlic.hex(),
            "i2np_hex": i2np_message(I2NP_GARLIC, msg_id, now_ms + 8000, garlic).hex()}


def unwrap(msg, form="auto"):
    """The garlic body of msg and the form it came in."""
    if form == "auto":
        if (len(msg) >= 20 and msg[0] == I2NP_GARLIC and struct.unpack(">H", msg[13:15])[0] == len(msg) - 16
                and struct.unpack(">I", msg[16:20])[0] <= len(msg) - 20):
            form = "i2np"
        elif len(msg) >= 4 and struct.unpack(">I", msg[:4])[0] == len(msg) - 4:
            form = "garlic"
        else:
            form = "body"
    data = msg
    if form == "i2np":
        if len(msg) < 16 or msg[0] != I2NP_GARLIC:
            raise ModelError("not an I2NP Garlic message")
        data = msg[16:16 + struct.unpack(">H", msg[13:15])[0]]
    if form in ("i2np", "garlic"):
        if len(data) < 4 or struct.unpack(">I", data[:4])[0] > len(data) - 4:
            raise ModelError("garlic length exceeds the message")
        data = data[4:4 + struct.unpack(">I", data[:4])[0]]
    return data, form


# ---------------------------------------------------------------- New Session

def open_ns(priv, body, local_type=4, priv4=None):
    """Responder reading a New Session; priv is the static key of local_type
    (the destination's highest ratchet type), priv4 its type-4 key if separate."""
    if len(body) < 32 or elligator_decode(body[:32]) is None:
        raise ModelError("Can't decode elligator")
    alice_eph, pos, state, mlkem_key = elligator_decode(body[:32]), 32, None, None
    if local_type > 4:                  # hybrid attempt; any failure falls back to type 4
        s = ik_state(local_type, x25519_public(priv))
        s.mix_hash(alice_eph)
        try:
            s.mix_key(x25519(priv, alice_eph, "Alice ephemeral key"))
            klen = MLKEM[local_type][1]
            if klen + 16 < len(body) - pos:
                mlkem_key = s.decrypt(body[pos:pos + klen + 16], "ML-KEM encap_key section")
                s.mix_hash(body[pos:pos + klen + 16])
                pos, state = pos + klen + 16, s
        except ModelError:
            mlkem_key = None
    if state is None:
        if local_type != 4 and priv4 is None:
            raise ModelError("No supported encryption type")
        local_type, priv = 4, (priv if local_type == 4 else priv4)
        state = ik_state(4, x25519_public(priv))
        state.mix_hash(alice_eph)
        state.mix_key(x25519(priv, alice_eph, "Alice ephemeral key"))
    s = state
    if len(body) - pos < 48:
        raise ModelError("Static key section is too short %d" % len(body))
    static = s.decrypt(body[pos:pos + 48], "Flags/static section")
    s.mix_hash(body[pos:pos + 48])
    pos += 48
    one_time = static == bytes(32)
    if not one_time:
        s.mix_key(x25519(priv, static, "Alice static key"))
    if len(body) - pos < 16:
        raise ModelError("Payload section is too short %d" % len(body))
    payload = s.decrypt(body[pos:], "Payload section")
    if not one_time:
        s.mix_hash(body[pos:])
    result = {"kind": "ns", "type": local_type, "hybrid": mlkem_key is not None, "one_time": one_time,
              "ephemeral_key": alice_eph.hex(), "static_key": None if one_time else static.hex(),
              "ck": s.ck.hex(), "h": s.h.hex(), "payload_hex": payload.hex(), "blocks": parse_payload(payload)}
    if mlkem_key is not None:
        result["mlkem_encap_key_sha256"] = sha256(mlkem_key).hex()
    session = {"role": "responder", "type": local_type, "one_time": one_time, "ns_ck": s.ck.hex(),
               "ns_h": s.h.hex(), "local_static_priv": priv.hex(), "remote_static": static.hex(),
               "remote_ephemeral": alice_eph.hex()}
    if mlkem_key is not None:
        session["mlkem_encap_key"] = mlkem_key.hex()
    return result, session


def make_ns(local_priv, peer_pub, crypto_type, payload, rng):
    """Initiator's New Session; local_priv None makes a one-time message."""
    eph_priv, encoded = new_ephemeral(rng)
    s = ik_state(crypto_type, peer_pub)
    mlkem_seed = None
    if crypto_type > 4:
        mlkem_seed = rng.bytes(64)
        encap_key = mlkem_class(crypto_type, False).from_seed_bytes(mlkem_seed).public_key().public_bytes_raw()
    s.mix_hash(x25519_public(eph_priv))
    s.mix_key(x25519(eph_priv, peer_pub, "Bob static key"))
    body = encoded
    if mlkem_seed:
        section = s.encrypt(encap_key)
        s.mix_hash(section)
        body += section
    section = s.encrypt(x25519_public(local_priv) if local_priv else bytes(32))
    s.mix_hash(section)
    body += section
    if local_priv:
        s.mix_key(x25519(local_priv, peer_pub, "Bob static key"))
    section = s.encrypt(payload)
    body += section
    if local_priv:
        s.mix_hash(section)
    session = {"role": "initiator", "type": crypto_type, "one_time": local_priv is None, "ns_ck": s.ck.hex(),
               "ns_h": s.h.hex(), "local_static_priv": (local_priv or bytes(32)).hex(),
               "remote_static": peer_pub.hex(), "ephemeral_priv": eph_priv.hex()}
    if mlkem_seed:
        session["mlkem_seed"] = mlkem_seed.hex()
    info = {"ephemeral_key": x25519_public(eph_priv).hex(), "encoded_ephemeral": encoded.hex(),
            "static_key": x25519_public(local_priv).hex() if local_priv else None,
            "ck": s.ck.hex(), "h": s.h.hex(), "reply_tag0": reply_tag_set(s.ck).tag_at(0).hex()}
    return body, session, info


# ---------------------------------------------------------- New Session Reply

def _finish_reply(s):
    k_ab, k_ba = split_keys(s.ck)
    return k_ab, k_ba, hkdf(k_ba, b"", b"AttachPayloadKDF", 32)


def make_nsr(session, payload, rng):
    """Responder's reply: the first one, or a repeated one once a reply was made."""
    if session["role"] != "responder" or session["one_time"]:
        raise ModelError("a reply needs the responder state of a New Session with a static key")
    crypto_type, ns_ck = session["type"], bytes.fromhex(session["ns_ck"])
    nsr = session.get("nsr")
    index = nsr["next_tag_index"] if nsr else 0
    tag = reply_tag_set(ns_ck).tag_at(index)
    if nsr is None:
        eph_priv, encoded = new_ephemeral(rng)
        s = Noise(ns_ck, bytes.fromhex(session["ns_h"]))
        s.mix_hash(tag)
        s.mix_hash(x25519_public(eph_priv))
        s.mix_key(x25519(eph_priv, bytes.fromhex(session["remote_ephemeral"]), "Alice ephemeral key"))
        body = tag + encoded
        if crypto_type > 4:
            secret, ct = mlkem_class(crypto_type, True).from_public_bytes(
                bytes.fromhex(session["mlkem_encap_key"])).encapsulate()
            section = s.encrypt(ct)
            s.mix_hash(section)
            s.mix_key(secret)
            body += section
        s.mix_key(x25519(eph_priv, bytes.fromhex(session["remote_static"]), "Alice static key"))
        k_ab, k_ba, payload_key = _finish_reply(s)
        nsr = {"ephemeral_priv": eph_priv.hex(), "encoded": encoded.hex(), "saved_h": session["ns_h"],
               "ck": s.ck.hex(), "k": s.k.hex(), "payload_key": payload_key.hex()}
        session.update(ck=s.ck.hex(), k_ab=k_ab.hex(), k_ba=k_ba.hex(), nsr=nsr)
    else:
        if crypto_type > 4:
            raise ModelError("repeated replies of hybrid sessions are not modelled")
        eph_priv, encoded = bytes.fromhex(nsr["ephemeral_priv"]), bytes.fromhex(nsr["encoded"])
        s = Noise(bytes.fromhex(nsr["ck"]), bytes.fromhex(nsr["saved_h"]), bytes.fromhex(nsr["k"]))
        s.mix_hash(tag)
        s.mix_hash(x25519_public(eph_priv))
        body = tag + encoded
    key_section = s.encrypt(b"")
    s.mix_hash(key_section)
    body += key_section + aead_encrypt(bytes.fromhex(nsr["payload_key"]), 0, payload, s.h)
    nsr["next_tag_index"] = index + 1
    info = {"tag_index": index, "ephemeral_key": x25519_public(eph_priv).hex(), "encoded_ephemeral": encoded.hex(),
            "ck": session["ck"], "h": s.h.hex(), "k_ab": session["k_ab"], "k_ba": session["k_ba"]}
    return body, info


def open_nsr(session, body, max_index=64):
    """Initiator reading a reply (first or repeated) from the state its New Session left."""
    if session["role"] != "initiator" or session["one_time"]:
        raise ModelError("a reply is read with the initiator state of a New Session with a static key")
    crypto_type, ns_ck = session["type"], bytes.fromhex(session["ns_ck"])
    if len(body) < 8 + 32 + 16 + 16:
        raise ModelError("reply too short %d" % len(body))
    tag = body[:8]
    index = reply_tag_set(ns_ck).find(tag, max_index)
    if index is None:
        raise ModelError("tag %s is not a reply tag of this New Session" % tag.hex())
    bob_eph = elligator_decode(body[8:40])
    if bob_eph is None:
        raise ModelError("Can't decode elligator")
    eph_priv = bytes.fromhex(session["ephemeral_priv"])
    s = Noise(ns_ck, bytes.fromhex(session["ns_h"]))
    s.mix_hash(tag)
    s.mix_hash(bob_eph)
    s.mix_key(x25519(eph_priv, bob_eph, "Bob ephemeral key"))
    pos = 40
    if crypto_type > 4:
        clen = MLKEM[crypto_type][2]
        if len(body) - pos < clen + 16:
            raise ModelError("ML-KEM cipher test section is too short %d. Expected %d" % (len(body) - pos, clen + 16))
        ct = s.decrypt(body[pos:pos + clen + 16], "Reply ML-KEM ciphertext section")
        s.mix_hash(body[pos:pos + clen + 16])
        pos += clen + 16
        key = mlkem_class(crypto_type, False).from_seed_bytes(bytes.fromhex(session["mlkem_seed"]))
        s.mix_key(key.decapsulate(ct))
    s.mix_key(x25519(bytes.fromhex(session["local_static_priv"]), bob_eph, "Bob ephemeral key"))
    if len(body) - pos <= 15:
        raise ModelError("Zero length section is too short %d" % (len(body) - pos))
    s.decrypt(body[pos:pos + 16], "Reply key section")
    s.mix_hash(body[pos:pos + 16])
    pos += 16
    k_ab, k_ba, payload_key = _finish_reply(s)
    if len(body) - pos <= 15:
        raise ModelError("Payload section is too short %d" % (len(body) - pos))
    payload = aead_decrypt(payload_key, 0, body[pos:], s.h, "Payload section")
    session.update(ck=s.ck.hex(), k_ab=k_ab.hex(), k_ba=k_ba.hex())
    return {"kind": "nsr", "type": crypto_type, "tag_index": index, "ephemeral_key": bob_eph.hex(),
            "ck": s.ck.hex(), "h": s.h.hex(), "k_ab": k_ab.hex(), "k_ba": k_ba.hex(),
            "payload_hex": payload.hex(), "blocks": parse_payload(payload)}


# ------------------------------------------------------------ Existing Session

def _tag_set_0(session, sending):
    if "ck" not in session:
        raise ModelError("no reply has been made or read with this state")
    # the initiator sends with kAB and receives with kBA; the responder the other way
    use_ab = sending == (session["role"] == "initiator")
    return TagSet(bytes.fromhex(session["ck"]), bytes.fromhex(session["k_ab" if use_ab else "k_ba"]))


def make_es(session, payload, index=0):
    tag = _tag_set_0(session, True).tag_at(index)
    key = _tag_set_0(session, True).symm_key(index)
    return tag + aead_encrypt(key, index, payload, tag), {"tag_index": index, "tag": tag.hex()}


def open_es(session, body, max_index=1024):
    if len(body) < 24:
        raise ModelError("Payload section AEAD decryption failed (message of %d bytes)" % len(body))
    tag_set = _tag_set_0(session, False)
    index = tag_set.find(body[:8], max_index)
    if index is None:
        raise ModelError("tag %s is not in receive tag set 0 up to index %d" % (body[:8].hex(), max_index))
    payload = aead_decrypt(tag_set.symm_key(index), index, body[8:], body[:8], "Payload section")
    return {"kind": "es", "role": session["role"], "tag_set_id": 0, "tag_index": index,
            "payload_hex": payload.hex(), "blocks": parse_payload(payload)}


# ----------------------------------------------------------------- one-shots

def make_oneshot(key, tag, payload):
    return tag + aead_encrypt(key, 0, payload, tag)


def open_oneshot(key, tag, body):
    if len(body) < 24:
        raise ModelError("message too short %d" % len(body))
    if body[:8] != tag:
        raise ModelError("tag %s is not the registered tag" % body[:8].hex())
    payload = aead_decrypt(key, 0, body[8:], tag, "Symmetric key tagset")
    if len(payload) < 3:
        raise ModelError("Symmetric key tagset is too short %d" % (len(body) - 16))
    if payload[0] != 11:
        raise ModelError("Symmetric key tagset unexpected block %d" % payload[0])
    size = struct.unpack(">H", payload[1:3])[0]
    if 3 + size > len(payload):
        raise ModelError("Symmetric key tagset block is too long %d" % size)
    return {"kind": "oneshot", "clove": parse_clove(payload[3:3 + size]),
            "payload_hex": payload.hex(), "blocks": parse_payload(payload)}


def make_router(router_pub, payload, rng):
    eph_priv = rng.bytes(32)
    s = n_state(router_pub)
    s.mix_hash(x25519_public(eph_priv))
    s.mix_key(x25519(eph_priv, router_pub, "Bob static key"))
    body = x25519_public(eph_priv) + aead_encrypt(s.k, 0, payload, s.h)
    return body, {"ephemeral_key": x25519_public(eph_priv).hex(), "ck": s.ck.hex(), "h": s.h.hex()}


def open_router(priv, body):
    if len(body) < 48:
        raise ModelError("router message too short %d" % len(body))
    s = n_state(x25519_public(priv))
    s.mix_hash(body[:32])
    s.mix_key(x25519(priv, body[:32], "N ephemeral public key"))
    payload = aead_decrypt(s.k, 0, body[32:], s.h, "Payload for router")
    return {"kind": "router", "ephemeral_key": body[:32].hex(), "ck": s.ck.hex(), "h": s.h.hex(),
            "payload_hex": payload.hex(), "blocks": parse_payload(payload)}


# ----------------------------------------------------------------------- CLI

class Parser(argparse.ArgumentParser):
    def error(self, message):
        print(json.dumps({"error": message}))
        sys.exit(2)


def hexarg(n=None):
    def parse(text):
        data = bytes.fromhex(text)
        if n is not None and len(data) != n:
            raise argparse.ArgumentTypeError("expected %d bytes, got %d" % (n, len(data)))
        return data
    return parse


def read_state(path):
    with open(path) as f:
        return json.load(f)


def write_state(path, session):
    if path:
        with open(path, "w") as f:
            json.dump(session, f, indent=1)


def carried_message(args, rng):
    return {"type": args.i2np_type,
            "msg_id": args.i2np_msg_id if args.i2np_msg_id is not None else rng.u32(),
            "expiration": args.i2np_expiration if args.i2np_expiration is not None else args.now_ms + 8000,
            "payload": args.i2np_payload if args.i2np_payload is not None else rng.bytes(64)}


def make_payload(args, rng, default):
    if args.blocks is not None:
        return build_payload(json.loads(args.blocks))
    return default(carried_message(args, rng))


def run(args):
    cmd = args.cmd
    if cmd.startswith("open-"):
        body, form = unwrap(args.msg, args.form)
        if cmd == "open-ns":
            out, session = open_ns(args.priv, body, args.type, args.priv4)
            write_state(args.state_out, session)
        elif cmd == "open-nsr":
            session = read_state(args.state)
            out = open_nsr(session, body, args.max_index)
            write_state(args.state_out or args.state, session)
        elif cmd == "open-es":
            out = open_es(read_state(args.state), body, args.max_index)
        elif cmd == "open-oneshot":
            out = open_oneshot(args.key, args.tag, body)
        else:
            out = open_router(args.priv, body)
        out["form"] = form
        return out

    rng = Rng(args.seed)
    now = args.now_ms
    if cmd == "make-ns":
        if args.one_time:
            priv = None
        else:
            priv = args.priv if args.priv is not None else rng.bytes(32)
        payload = make_payload(args, rng, lambda m: session_payload(m, True, now, rng, args.dest_hash))
        body, session, info = make_ns(priv, args.peer_pub, args.type, payload, rng)
        write_state(args.state_out, session)
    elif cmd == "make-nsr":
        session = read_state(args.state)
        payload = make_payload(args, rng, lambda m: session_payload(m, True, now, rng, args.dest_hash))
        body, info = make_nsr(session, payload, rng)
        write_state(args.state_out or args.state, session)
    elif cmd == "make-es":
        payload = make_payload(args, rng, lambda m: session_payload(m, False, now, rng, args.dest_hash))
        body, info = make_es(read_state(args.state), payload, args.index)
    elif cmd == "make-oneshot":
        payload = make_payload(args, rng, lambda m: oneshot_payload(m, False, 956, now, rng))
        body, info = make_oneshot(args.key, args.tag, payload), {}
    else:
        payload = make_payload(args, rng, lambda m: oneshot_payload(m, True, 900, now, rng))
        body, info = make_router(args.router_pub, payload, rng)
    out = {"kind": cmd[5:]}
    out.update(info)
    out.update(framed(body, rng.u32(), now))
    out.update(payload_hex=payload.hex(), blocks=parse_payload(payload))
    return out


def build_parser():
    parser = Parser(description="ECIES-X25519-AEAD-Ratchet garlic model")
    sub = parser.add_subparsers(dest="cmd", required=True, parser_class=Parser)

    def opener(name):
        p = sub.add_parser(name)
        p.add_argument("--msg", type=hexarg(), required=True)
        p.add_argument("--form", choices=["auto", "body", "garlic", "i2np"], default="auto")
        return p

    def maker(name):
        p = sub.add_parser(name)
        p.add_argument("--seed", default="0")
        p.add_argument("--now-ms", type=int, default=int(time.time() * 1000))
        p.add_argument("--i2np-type", type=int, default=20)
        p.add_argument("--i2np-payload", type=hexarg())
        p.add_argument("--i2np-msg-id", type=int)
        p.add_argument("--i2np-expiration", type=int, help="milliseconds")
        p.add_argument("--blocks", help="JSON list of payload blocks")
        return p

    p = opener("open-ns")
    p.add_argument("--priv", type=hexarg(32), required=True)
    p.add_argument("--type", type=int, choices=[4, 5, 6, 7], default=4)
    p.add_argument("--priv4", type=hexarg(32), help="type-4 key when --type is hybrid and the keys differ")
    p.add_argument("--state-out")
    p = opener("open-nsr")
    p.add_argument("--state", required=True)
    p.add_argument("--state-out")
    p.add_argument("--max-index", type=int, default=64)
    p = opener("open-es")
    p.add_argument("--state", required=True)
    p.add_argument("--max-index", type=int, default=1024)
    for name in ("open-oneshot", "make-oneshot"):
        p = opener(name) if name.startswith("open") else maker(name)
        p.add_argument("--key", type=hexarg(32), required=True)
        p.add_argument("--tag", type=hexarg(8), required=True)
    p = opener("open-router")
    p.add_argument("--priv", type=hexarg(32), required=True)

    p = maker("make-ns")
    p.add_argument("--peer-pub", type=hexarg(32), required=True)
    p.add_argument("--priv", type=hexarg(32), help="initiator's static key (default: from the seed)")
    p.add_argument("--one-time", action="store_true", help="no static key: a one-time message")
    p.add_argument("--type", type=int, choices=[4, 6, 7], default=4)
    p.add_argument("--dest-hash", type=hexarg(32))
    p.add_argument("--state-out")
    p = maker("make-nsr")
    p.add_argument("--state", required=True)
    p.add_argument("--state-out")
    p.add_argument("--dest-hash", type=hexarg(32))
    p = maker("make-es")
    p.add_argument("--state", required=True)
    p.add_argument("--index", type=int, default=0)
    p.add_argument("--dest-hash", type=hexarg(32))
    p = maker("make-router")
    p.add_argument("--router-pub", type=hexarg(32), required=True)
    return parser


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        out = run(args)
    except (ModelError, OSError, ValueError, KeyError) as e:
        print(json.dumps({"error": str(e)}))
        return 1
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
