#!/usr/bin/env python3
"""Independent model of tunnel build request records as a hop decrypts them,
written from the protocol description alone.

  make-long  --router-pub HEX --router-hash HEX [--seed N] [field options]
  make-short --router-pub HEX --router-hash HEX [--seed N] [field options]
  open-long  --router-priv HEX --record HEX [--router-hash HEX]
  open-short --router-priv HEX --record HEX [--router-hash HEX]

A record is the 16-byte hash prefix, the sender's 32-byte ephemeral X25519 key
and the ChaCha20-Poly1305 ciphertext of the cleartext (464 bytes long, 154
short) with its tag: 528 or 218 bytes. Decryption is the Noise N pattern over
the hop's static key; after it the hop holds (ck, h), from which the reply keys
come. Field options: --receive-tunnel-id, --next-tunnel-id, --next-ident,
--flags, --next-msg-id, --request-time (minutes, short), --option KEY=VALUE
(short, repeatable); anything not given comes from the seed. Output is one
JSON object; a failure prints {"error": ...} and exits with 1 (2 for bad
arguments).
"""
import argparse
import json
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "garlic", "py"))
from ratchet_model import ModelError, Rng, aead_decrypt, hkdf, n_state, x25519, x25519_public  # noqa: E402

LONG, SHORT = 464, 154
FLAG_GATEWAY, FLAG_ENDPOINT = 0x80, 0x40


def mapping(options):
    """Mapping wire form, keys in ascending byte order."""
    items = b""
    for key in sorted(options, key=lambda k: k.encode()):
        k, v = key.encode(), str(options[key]).encode()
        items += bytes([len(k)]) + k + b"=" + bytes([len(v)]) + v + b";"
    return struct.pack(">H", len(items)) + items


def read_mapping(data):
    size = struct.unpack(">H", data[:2])[0]
    items, pos, out = data[2:2 + size], 0, {}
    while pos < len(items):
        kl = items[pos]
        key = items[pos + 1:pos + 1 + kl].decode(errors="replace")
        pos += 1 + kl + 1                      # the "="
        vl = items[pos]
        out.setdefault(key, items[pos + 1:pos + 1 + vl].decode(errors="replace"))
        pos += 1 + vl + 1                      # the ";"
    return out


def long_cleartext(f, rng):
    """The fields a hop reads; the bytes it does not read are filler from the seed."""
    clear = bytearray(rng.bytes(LONG))
    struct.pack_into(">II32s32s32s32s16sB", clear, 0, f["receive_tunnel_id"], f["next_tunnel_id"],
                     f["next_ident"], f["layer_key"], f["iv_key"], f["reply_key"], f["reply_iv"], f["flags"])
    struct.pack_into(">I", clear, 164, f["next_msg_id"])
    return bytes(clear)


def short_cleartext(f):
    clear = bytearray(SHORT)
    struct.pack_into(">II32sBHBIII", clear, 0, f["receive_tunnel_id"], f["next_tunnel_id"], f["next_ident"],
                     f["flags"], 0, f["layer_encryption"], f["request_time"], f["request_expiration"],
                     f["next_msg_id"])
    options = mapping(f["options"])
    if len(options) > SHORT - 56:
        raise ModelError("options do not fit the record")
    clear[56:56 + len(options)] = options
    return bytes(clear)


def parse_long(clear):
    rid, nid, ident, layer, iv, reply, reply_iv, flags = struct.unpack_from(">II32s32s32s32s16sB", clear)
    return {"receive_tunnel_id": rid, "next_tunnel_id": nid, "next_ident": ident.hex(), "layer_key": layer.hex(),
            "iv_key": iv.hex(), "reply_key": reply.hex(), "reply_iv": reply_iv.hex(), "flags": flags,
            "next_msg_id": struct.unpack_from(">I", clear, 164)[0]}


def parse_short(clear):
    rid, nid, ident, flags, more, layer, rtime, rexp, msg_id = struct.unpack_from(">II32sBHBIII", clear)
    return {"receive_tunnel_id": rid, "next_tunnel_id": nid, "next_ident": ident.hex(), "flags": flags,
            "more_flags": more, "layer_encryption": layer, "request_time": rtime, "request_expiration": rexp,
            "next_msg_id": msg_id, "options": read_mapping(clear[56:])}


def _step(ck, label):
    """One key step: HKDF over the chaining key alone, giving the next (ck, k)."""
    out = hkdf(ck, b"", label, 64)
    return out[:32], out[32:]


def short_reply_keys(ck, flags):
    """Keys a short-record hop derives from its chaining key after decryption."""
    out = {}
    ck, k = _step(ck, b"SMTunnelReplyKey")
    out["reply_key"] = k.hex()
    ck, k = _step(ck, b"SMTunnelLayerKey")
    out["layer_key"] = k.hex()
    if flags & FLAG_ENDPOINT:
        ck, k = _step(ck, b"TunnelLayerIVKey")
        out["iv_key"] = k.hex()
        ck, k = _step(ck, b"RGarlicKeyAndTag")
        out["garlic_key"], out["garlic_tag"] = k.hex(), ck[:8].hex()
    else:
        out["iv_key"] = ck.hex()
    return out


def encrypt_record(router_pub, router_hash, clear, rng):
    eph_priv = rng.bytes(32)
    s = n_state(router_pub)
    s.mix_hash(x25519_public(eph_priv))
    s.mix_key(x25519(eph_priv, router_pub, "router static key"))
    sealed = s.encrypt(clear)
    s.mix_hash(sealed)
    return router_hash[:16] + x25519_public(eph_priv) + sealed, s


def decrypt_record(router_priv, record, size):
    """What the hop does with the record after its 16-byte prefix."""
    if len(record) != 16 + 32 + size + 16:
        raise ModelError("record of %d bytes, expected %d" % (len(record), 16 + 32 + size + 16))
    eph, sealed = record[16:48], record[48:]
    s = n_state(x25519_public(router_priv))
    s.mix_hash(eph)
    s.mix_key(x25519(router_priv, eph, "ephemeral public key"))
    clear = aead_decrypt(s.k, 0, sealed, s.h, "Tunnel record")
    s.mix_hash(sealed)
    return clear, s


def report(kind, record, clear, s):
    out = {"kind": kind, "record_hex": record.hex(), "cleartext_hex": clear.hex(),
           "ephemeral_key": record[16:48].hex(), "ck": s.ck.hex(), "h": s.h.hex()}
    if kind == "long":
        out["fields"] = fields = parse_long(clear)
        # own reply record: ChaCha20-Poly1305 under ck with h as associated data;
        # the other records: AES-256-CBC under the cleartext's reply key and IV
        out["reply_keys"] = {"reply_aead_key": s.ck.hex(), "reply_ad": s.h.hex(),
                             "reply_key": fields["reply_key"], "reply_iv": fields["reply_iv"]}
    else:
        out["fields"] = fields = parse_short(clear)
        out["reply_keys"] = dict(short_reply_keys(s.ck, fields["flags"]), reply_ad=s.h.hex())
    return out


def make(kind, args):
    rng = Rng(args.seed)

    def pick(value, default):
        return value if value is not None else default

    f = {"receive_tunnel_id": pick(args.receive_tunnel_id, rng.u32() or 1),
         "next_tunnel_id": pick(args.next_tunnel_id, rng.u32() or 1),
         "next_ident": pick(args.next_ident, rng.bytes(32)),
         "flags": pick(args.flags, 0), "next_msg_id": pick(args.next_msg_id, rng.u32())}
    if kind == "long":
        f.update(layer_key=rng.bytes(32), iv_key=rng.bytes(32), reply_key=rng.bytes(32), reply_iv=rng.bytes(16))
        clear = long_cleartext(f, rng)
    else:
        f.update(layer_encryption=0, request_expiration=600,
                 request_time=pick(args.request_time, int(time.time()) // 60),
                 options=dict(o.split("=", 1) for o in args.option))
        clear = short_cleartext(f)
    record, s = encrypt_record(args.router_pub, args.router_hash, clear, rng)
    return report(kind, record, clear, s)


def open_record(kind, args):
    if args.router_hash is not None and args.record[:16] != args.router_hash[:16]:
        raise ModelError("record is not addressed to this router")
    clear, s = decrypt_record(args.router_priv, args.record, LONG if kind == "long" else SHORT)
    return report(kind, args.record, clear, s)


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


def main(argv=None):
    parser = Parser(description="tunnel build record model")
    sub = parser.add_subparsers(dest="cmd", required=True, parser_class=Parser)
    for kind in ("long", "short"):
        p = sub.add_parser("make-" + kind)
        p.add_argument("--router-pub", type=hexarg(32), required=True)
        p.add_argument("--router-hash", type=hexarg(32), required=True)
        p.add_argument("--seed", default="0")
        for name in ("--receive-tunnel-id", "--next-tunnel-id", "--flags", "--next-msg-id", "--request-time"):
            p.add_argument(name, type=int)
        p.add_argument("--next-ident", type=hexarg(32))
        p.add_argument("--option", action="append", default=[], help="KEY=VALUE (short records)")
        p = sub.add_parser("open-" + kind)
        p.add_argument("--router-priv", type=hexarg(32), required=True)
        p.add_argument("--record", type=hexarg(), required=True)
        p.add_argument("--router-hash", type=hexarg(32))
    args = parser.parse_args(argv)
    action, kind = args.cmd.split("-")
    try:
        out = make(kind, args) if action == "make" else open_record(kind, args)
    except (ModelError, ValueError) as e:
        print(json.dumps({"error": str(e)}))
        return 1
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
