#!/usr/bin/env python3
"""SSU2 packet headers and header protection, written from the protocol
description alone as an independent counterpart for the router's SSU2
transport.  Importable (ssu2_peer.py and ssu2_relay.py build on it) and a
JSON-lines tool: one request per line on standard input, one answer per line
on standard output.  All byte strings are hex; connection IDs are decimal
text (they are 64-bit) and travel little-endian on the wire.

Requests ({"cmd": ..., ...}):
  {"cmd": "nonce", "n": N}
      -> {"nonce": 12 bytes}                 AEAD nonce: 4 zero bytes, N as 64-bit LE
  {"cmd": "header_mask", "key": 32 bytes, "nonce": 12 bytes}
      -> {"mask": 8 bytes}                   first 8 key-stream bytes (block counter 1)
  {"cmd": "chacha20", "key": .., "nonce": 12 bytes, "data": ..}
      -> {"data": ..}                        the plain stream cipher, block counter 1
  {"cmd": "keys", "type": T, ["intro": .., "ck": .., "data_key": 64 bytes]}
      -> {"type": T, "name": .., "ext": 0|16|48, "k1_from": .., "k2_from": ..,
          "aead_from": .., ["k1": .., "k2": .., "aead_key": ..]}
         which key protects which packet type; with the keys given, the keys
         themselves (k2 of SessionCreated / SessionConfirmed is derived from ck)
  {"cmd": "mask", "datagram": .., ("type": T + keys as for "keys" | "k1": .., "k2": .., "ext": 0|16|48)}
      -> {"datagram": ..}                    word 1, word 2, then the extension
  {"cmd": "unmask", "datagram": .., same keys}
      -> {"datagram": .., "header": {...}}   the datagram with header (and extension) in the clear
  {"cmd": "unmask_word1", "datagram": .., "k1": ..}
      -> {"dest_id": "..", "word1": 8 bytes}  what a receiver learns with its own intro key alone
  {"cmd": "header", "dest_id": "..", "packet_num": N, "type": T, "byte13": B,
   ["netid": N, "flags": 0, "src_id": "..", "token": "..", "eph": 32 bytes]}
      -> {"header": 16 bytes, "ext": 0, 16 or 48 bytes}   clear header and extension
  {"cmd": "parse", "header": 16 bytes, ["ext": ..]}
      -> the fields ("dest_id", "packet_num", "type", "type_name", "byte13",
         "netid", "flags", ["src_id", "token", "eph"])
  {"cmd": "seal", "type": T (6, 7, 9, 10 or 11), header fields as "header",
   "payload": plain blocks, keys as for "keys"}
      -> {"datagram": ..}                    AEAD with the header as associated data, then masked
  {"cmd": "open", "type": T, "datagram": .., keys as for "keys"}
      -> header fields + {"payload": plain blocks}
Keys for "keys", "mask", "unmask", "seal", "open" by type: "intro" is the
intro key of the row (Bob's for SessionRequest, SessionCreated,
SessionConfirmed, TokenRequest, Retry; the receiver's for Data and PeerTest;
Alice's for HolePunch); "ck" the chaining key after SessionRequest
(SessionCreated) or after SessionCreated (SessionConfirmed); "data_key" the
sender's 64-byte data key (Data).  A request that cannot be served answers
"ERROR <why>".  Without `cryptography` the first line is "SKIP ...".
"""
import json
import os
import struct
import sys

try:
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from ntcp2_peer import hkdf  # noqa: F401  (HKDF with an empty input key, shared)
except ImportError as _e:  # the tool mode reports it; importers see it
    if __name__ == "__main__":
        print("SKIP: python3 cryptography is missing (%s)" % _e)
        sys.exit(0)
    raise

HEADER_LEN = 16
TAG_LEN = 16
MIN_DATAGRAM = 24   # the masks read the last 24 bytes

SESSION_REQUEST, SESSION_CREATED, SESSION_CONFIRMED = 0, 1, 2
DATA, PEER_TEST, RETRY, TOKEN_REQUEST, HOLE_PUNCH = 6, 7, 9, 10, 11
TYPE_NAMES = {0: "SessionRequest", 1: "SessionCreated", 2: "SessionConfirmed", 6: "Data",
              7: "PeerTest", 9: "Retry", 10: "TokenRequest", 11: "HolePunch"}
TYPES_BY_NAME = {v: k for k, v in TYPE_NAMES.items()}

# type -> header extension length; SessionConfirmed's 48 bytes after the
# header are Noise ciphertext, not an extension, so header protection leaves
# them alone
EXT_LEN = {0: 48, 1: 48, 2: 0, 6: 0, 7: 16, 9: 16, 10: 16, 11: 16}

# type -> (k1 source, k2 source, payload AEAD key source)
KEY_TABLE = {
    0: ("bob_intro", "bob_intro", "noise"),
    1: ("bob_intro", "hkdf(ck, SessCreateHeader)", "noise"),
    2: ("bob_intro", "hkdf(ck, SessionConfirmed)", "noise"),
    6: ("receiver_intro", "data_key[32:64]", "data_key[0:32]"),
    7: ("receiver_intro", "receiver_intro", "receiver_intro"),
    9: ("bob_intro", "bob_intro", "bob_intro"),
    10: ("bob_intro", "bob_intro", "bob_intro"),
    11: ("alice_intro", "alice_intro", "alice_intro"),
}
K2_INFO = {1: b"SessCreateHeader", 2: b"SessionConfirmed"}
INTRO_AEAD_TYPES = (7, 9, 10, 11)


class HeaderError(ValueError):
    pass


# ------------------------------------------------------------- primitives

def chacha20(key, nonce12, data):
    """The router's ChaCha20: 12-byte nonce, block counter starting at 1, so
    the first 64 key-stream bytes (block 0) are never used.  cryptography
    takes the counter as the first 4 bytes (little-endian) of a 16-byte nonce."""
    if len(key) != 32 or len(nonce12) != 12:
        raise HeaderError("chacha20 wants a 32-byte key and a 12-byte nonce")
    enc = Cipher(algorithms.ChaCha20(key, b"\x01\0\0\0" + nonce12), None).encryptor()
    return enc.update(data) + enc.finalize()


def header_mask(key, nonce12):
    return chacha20(key, nonce12, bytes(8))


def create_nonce(n):
    """AEAD nonce of packet (or Noise counter) n: 4 zero bytes, n as 64-bit LE."""
    return b"\0\0\0\0" + struct.pack("<Q", n & 0xFFFFFFFFFFFFFFFF)


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def aead_encrypt(key, n, ad, plain):
    return ChaCha20Poly1305(key).encrypt(create_nonce(n), plain, ad)


def aead_decrypt(key, n, ad, cipher):
    """Plain text, or None when the tag does not verify."""
    try:
        return ChaCha20Poly1305(key).decrypt(create_nonce(n), cipher, ad)
    except InvalidTag:
        return None


# --------------------------------------------------------------- headers

def conn_id_bytes(conn_id):
    return struct.pack("<Q", conn_id)


def conn_id_of(data):
    return struct.unpack("<Q", data[:8])[0]


def pack_header(dest_id, packet_num, ptype, byte13, netid=0, flags=0):
    """16 clear bytes: destination connection ID (LE), packet number (BE),
    type, version / fragment info / data flags, net ID, flags."""
    return conn_id_bytes(dest_id) + struct.pack(">IBBBB", packet_num & 0xFFFFFFFF, ptype, byte13,
                                                netid, flags)


def pack_extension(src_id, token, eph=None):
    """16 bytes (source ID, token), or 48 with the ephemeral key."""
    ext = conn_id_bytes(src_id) + struct.pack("<Q", token)
    if eph is not None:
        if len(eph) != 32:
            raise HeaderError("ephemeral key must be 32 bytes")
        ext += eph
    return ext


def parse_header(header, ext=b""):
    if len(header) < HEADER_LEN:
        raise HeaderError("header shorter than 16 bytes")
    pn, ptype, b13, netid, flags = struct.unpack_from(">IBBBB", header, 8)
    out = {"dest_id": conn_id_of(header), "packet_num": pn, "type": ptype,
           "type_name": TYPE_NAMES.get(ptype, "unknown"), "byte13": b13, "netid": netid, "flags": flags}
    if len(ext) >= 16:
        out["src_id"] = conn_id_of(ext)
        out["token"] = struct.unpack_from("<Q", ext, 8)[0]
    if len(ext) >= 48:
        out["eph"] = bytes(ext[16:48])
    return out


# ----------------------------------------------------- header protection

def mask_header(datagram, k1, k2, ext_len=0):
    """Masks a finished, payload-encrypted datagram: word 1 with k1 over the
    12 bytes starting 24 before the end, word 2 with k2 over the last 12, then
    the extension under k2 and a zero nonce.  Returns new bytes.

    The receiver unmasks the words from the datagram as received, i.e. with
    the extension already encrypted; so a long-header datagram whose last 24
    bytes reach back into its extension (shorter than 16 + extension + 24)
    cannot be unmasked by anyone.  Senders pad such packets; this function
    masks them as told and leaves the consequence visible."""
    d = bytearray(datagram)
    if len(d) < MIN_DATAGRAM or len(d) < HEADER_LEN + ext_len:
        raise HeaderError("datagram of %d bytes is too short to mask" % len(d))
    d[0:8] = xor(d[0:8], header_mask(k1, bytes(d[-24:-12])))
    d[8:16] = xor(d[8:16], header_mask(k2, bytes(d[-12:])))
    if ext_len:
        d[16:16 + ext_len] = chacha20(k2, bytes(12), bytes(d[16:16 + ext_len]))
    return bytes(d)


def unmask_word1(datagram, k1):
    """Word 1 in the clear: what the receiver learns from its own intro key."""
    return xor(datagram[0:8], header_mask(k1, bytes(datagram[-24:-12])))


def unmask_word2(datagram, k2):
    return xor(datagram[8:16], header_mask(k2, bytes(datagram[-12:])))


def unmask_header(datagram, k1, k2, ext_len=0):
    """The inverse of mask_header (the masks read only the untouched tail)."""
    if len(datagram) < MIN_DATAGRAM or len(datagram) < HEADER_LEN + ext_len:
        raise HeaderError("datagram of %d bytes is too short to unmask" % len(datagram))
    d = bytearray(datagram)
    d[0:8] = unmask_word1(datagram, k1)
    d[8:16] = unmask_word2(datagram, k2)
    if ext_len:
        d[16:16 + ext_len] = chacha20(k2, bytes(12), bytes(d[16:16 + ext_len]))
    return bytes(d)


def packet_keys(ptype, intro=None, ck=None, data_key=None):
    """(k1, k2, payload AEAD key or None) of a packet type from the keys of its
    row: intro is Bob's, the receiver's or Alice's intro key as the row says."""
    if ptype not in KEY_TABLE:
        raise HeaderError("unknown packet type %r" % (ptype,))
    if ptype == DATA:
        if data_key is None or len(data_key) != 64 or intro is None:
            raise HeaderError("Data needs the receiver's intro key and the sender's 64-byte data key")
        return intro, data_key[32:64], data_key[0:32]
    if intro is None:
        raise HeaderError("%s needs an intro key" % TYPE_NAMES[ptype])
    if ptype in K2_INFO:
        if ck is None or len(ck) != 32:
            raise HeaderError("%s needs the chaining key" % TYPE_NAMES[ptype])
        return intro, hkdf(ck, b"", K2_INFO[ptype], 32), None
    return intro, intro, (None if ptype == SESSION_REQUEST else intro)


# -------------------------------------------- whole intro-key / data packets

def seal(ptype, header, ext, payload, intro=None, data_key=None):
    """A whole masked datagram of a packet whose payload AEAD is not the Noise
    state: Data (associated data the 16-byte header) or PeerTest, Retry,
    TokenRequest, HolePunch (associated data header and 16-byte extension);
    the nonce is the header's packet number."""
    ptype = int(ptype)
    if ptype != DATA and ptype not in INTRO_AEAD_TYPES:
        raise HeaderError("%s is sealed by the Noise state" % TYPE_NAMES.get(ptype, ptype))
    k1, k2, key = packet_keys(ptype, intro=intro, data_key=data_key)
    ad = header + ext
    pn = struct.unpack_from(">I", header, 8)[0]
    return mask_header(ad + aead_encrypt(key, pn, ad, payload), k1, k2, len(ext))


def open_packet(ptype, datagram, intro=None, data_key=None):
    """(header fields, plain payload) of a datagram sealed by seal(); raises
    HeaderError for a wrong type or a tag that does not verify."""
    ptype = int(ptype)
    k1, k2, key = packet_keys(ptype, intro=intro, data_key=data_key)
    if key is None:
        raise HeaderError("%s is sealed by the Noise state" % TYPE_NAMES.get(ptype, ptype))
    ext_len = EXT_LEN[ptype]
    if len(datagram) < HEADER_LEN + ext_len + TAG_LEN:
        raise HeaderError("datagram too short")
    clear = unmask_header(datagram, k1, k2, ext_len)
    fields = parse_header(clear[:16], clear[16:16 + ext_len])
    if fields["type"] != ptype:
        raise HeaderError("unexpected packet type %d" % fields["type"])
    ad = clear[:16 + ext_len]
    plain = aead_decrypt(key, fields["packet_num"], ad, clear[16 + ext_len:])
    if plain is None:
        raise HeaderError("AEAD verification failed")
    return fields, plain


# -------------------------------------------------------------- tool mode

def _b(req, name, default=None):
    v = req.get(name)
    return bytes.fromhex(v) if v is not None else default


def _int(v):
    return int(v, 0) if isinstance(v, str) else int(v)


def _type(req):
    t = req.get("type")
    if isinstance(t, str) and t in TYPES_BY_NAME:
        return TYPES_BY_NAME[t]
    return _int(t)


def _keys_of(req):
    """(k1, k2, ext_len) from explicit keys, or from the packet type's row."""
    if "k1" in req:
        return _b(req, "k1"), _b(req, "k2", _b(req, "k1")), _int(req.get("ext", 0))
    ptype = _type(req)
    k1, k2, _ = packet_keys(ptype, _b(req, "intro"), _b(req, "ck"), _b(req, "data_key"))
    return k1, k2, EXT_LEN[ptype]


def _fields_json(fields):
    out = dict(fields)
    for k in ("dest_id", "src_id", "token"):
        if k in out:
            out[k] = str(out[k])
    if "eph" in out:
        out["eph"] = out["eph"].hex()
    return out


def _header_from(req):
    ptype = _type(req)
    header = pack_header(_int(req.get("dest_id", 0)), _int(req.get("packet_num", 0)), ptype,
                         _int(req.get("byte13", 0)), _int(req.get("netid", 0)), _int(req.get("flags", 0)))
    ext = b""
    if EXT_LEN.get(ptype, 0) and ("src_id" in req or "token" in req or "eph" in req):
        ext = pack_extension(_int(req.get("src_id", 0)), _int(req.get("token", 0)),
                             _b(req, "eph") if EXT_LEN[ptype] == 48 else None)
    return ptype, header, ext


def serve(req):
    cmd = req.get("cmd")
    if cmd == "nonce":
        return {"nonce": create_nonce(_int(req["n"])).hex()}
    if cmd == "header_mask":
        return {"mask": header_mask(_b(req, "key"), _b(req, "nonce")).hex()}
    if cmd == "chacha20":
        return {"data": chacha20(_b(req, "key"), _b(req, "nonce"), _b(req, "data", b"")).hex()}
    if cmd == "keys":
        ptype = _type(req)
        if ptype not in KEY_TABLE:
            raise HeaderError("unknown packet type %r" % (ptype,))
        k1_from, k2_from, aead_from = KEY_TABLE[ptype]
        out = {"type": ptype, "name": TYPE_NAMES[ptype], "ext": EXT_LEN[ptype],
               "k1_from": k1_from, "k2_from": k2_from, "aead_from": aead_from}
        if "intro" in req:
            k1, k2, key = packet_keys(ptype, _b(req, "intro"), _b(req, "ck"), _b(req, "data_key"))
            out.update(k1=k1.hex(), k2=k2.hex(), aead_key=key.hex() if key else None)
        return out
    if cmd == "mask":
        k1, k2, ext_len = _keys_of(req)
        return {"datagram": mask_header(_b(req, "datagram"), k1, k2, ext_len).hex()}
    if cmd == "unmask":
        k1, k2, ext_len = _keys_of(req)
        clear = unmask_header(_b(req, "datagram"), k1, k2, ext_len)
        return {"datagram": clear.hex(),
                "header": _fields_json(parse_header(clear[:16], clear[16:16 + ext_len]))}
    if cmd == "unmask_word1":
        w1 = unmask_word1(_b(req, "datagram"), _b(req, "k1"))
        return {"dest_id": str(conn_id_of(w1)), "word1": w1.hex()}
    if cmd == "header":
        _, header, ext = _header_from(req)
        return {"header": header.hex(), "ext": ext.hex()}
    if cmd == "parse":
        return _fields_json(parse_header(_b(req, "header"), _b(req, "ext", b"")))
    if cmd == "seal":
        ptype, header, ext = _header_from(req)
        if EXT_LEN[ptype] and not ext:
            ext = pack_extension(0, 0)
        return {"datagram": seal(ptype, header, ext, _b(req, "payload", b""), _b(req, "intro"),
                                 _b(req, "data_key")).hex()}
    if cmd == "open":
        fields, plain = open_packet(_type(req), _b(req, "datagram"), _b(req, "intro"), _b(req, "data_key"))
        out = _fields_json(fields)
        out["payload"] = plain.hex()
        return out
    raise HeaderError("unknown request %r" % (cmd,))


def serve_lines(serve, errors, stream=None, skips=()):
    """One JSON request per input line, one answer line each: the JSON of
    serve(request), "ERROR <why>" for the errors listed, "SKIP <why>" for
    the skips (something this machine lacks)."""
    for line in stream or sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            out = json.dumps(serve(json.loads(line)), sort_keys=True)
        except skips as e:
            out = "SKIP %s" % e
        except errors as e:
            out = "ERROR %s: %s" % (type(e).__name__, e)
        print(out, flush=True)
    return 0


def main():
    return serve_lines(serve, (HeaderError, ValueError, KeyError, TypeError))


if __name__ == "__main__":
    sys.exit(main())
