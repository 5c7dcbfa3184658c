#!/usr/bin/env python3
"""Independent model of tunnel build messages and their records, written from
the protocol description alone: records as a creator writes them and as a hop
opens and answers them, the replies as the creator reads them, and the keys
both ends derive.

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

Without arguments it reads one JSON request per line on standard input and
answers each with one JSON line ("ERROR <text>" for a request it cannot carry
out); bytes are hex text, a build payload is the record count byte followed
by the records (218 bytes each for "short", 528 for "long"):

  {"op": "create", "kind": "short" | "long", "records": N, "positions": [..],
   "seed": S, "hops": [HOP, ...]}
      As a creator: one record per hop at its position (shuffled from the
      seed unless given), random filler records elsewhere, and the layers of
      earlier hops compensated in advance on the records of later hops. HOP =
      {"pub": HEX32 (the hop's static X25519 key), "hash": HEX32, and any of
       "receive_tunnel_id", "next_tunnel_id", "next_ident", "flags",
       "next_msg_id", "request_time" (short, minutes), "options" (short,
       {key: value}), "layer_key", "iv_key", "reply_key", "reply_iv" (long)}.
      -> {"payload", "hops": [STATE, ...], "fillers": [[index, HEX], ...]}
      where STATE = {"index", "fields", "h", "ck", "keys": {"reply_key",
      "layer_key", "iv_key", and "garlic_key"/"garlic_tag" for an endpoint,
      "reply_iv" for long records}}: the creator's side of each hop, to hand
      back to read-reply (test keys only).

  {"op": "read-reply", "kind", "payload", "hops": [STATE, ...], "fillers": [..]}
      As the creator reading the answer: each hop's own record opened from the
      last hop back, that hop's layer removed from the records before it and
      from the fillers. -> {"ok": true, "codes": [..], "options": [{..}],
      "accepted": all codes 0, "fillers_ok": true | false (null without
      fillers), and for long records "request_kept": whether every reply kept
      bytes 2-510 of its request} or {"ok": false, "error": TEXT}.

  {"op": "hops", "kind", "payload", "hops": [{"priv": HEX32, "hash": HEX32,
   "code": 0 | 30, "bandwidth": N}, ...]}
      As the hops, in the order given: each finds its record by its hash,
      opens it, writes its reply (code, default 0; a short reply carries "b" =
      bandwidth when accepted and not 0) and puts its layer over the other
      records. -> {"payload", "hops": [{"index", "fields", "keys", "h", "ck",
      "next_msg_id", "cleartext"}, ...]}, "cleartext" being the opened
      request as it stands, every byte of it.

  {"op": "layer", "direction": "encrypt" | "decrypt", "payload": HEX1028,
   "keys": [{"layer_key", "iv_key"}, ...]}
      Tunnel layers over TunnelData payload bytes 4-1027, one per key pair in
      the order given (hops encrypt, first hop first).
"""
import argparse
import json
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "garlic", "py"))
try:
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
    from ratchet_model import ModelError, Rng, aead_decrypt, hkdf, n_state, x25519, x25519_public  # noqa: E402
    import tunnel_message_model  # noqa: E402
except ImportError as missing:  # reported by main
    MISSING = missing
else:
    MISSING = None

LONG, SHORT = 464, 154
LONG_RECORD, SHORT_RECORD = 528, 218
FLAG_GATEWAY, FLAG_ENDPOINT = 0x80, 0x40
MAX_RECORDS = 8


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


# ------------------------------------------------ whole build messages

def record_size(kind):
    if kind not in ("long", "short"):
        raise ModelError("kind must be long or short")
    return LONG_RECORD if kind == "long" else SHORT_RECORD


def split_records(kind, payload):
    size = record_size(kind)
    if not payload:
        raise ModelError("empty build payload")
    n = payload[0]
    if n > MAX_RECORDS:
        raise ModelError("%d records, at most %d" % (n, MAX_RECORDS))
    if len(payload) < n * size + 1:
        raise ModelError("payload of %d bytes is too short for %d records" % (len(payload), n))
    return [bytearray(payload[1 + i * size:1 + (i + 1) * size]) for i in range(n)]


def join_records(records):
    return bytes([len(records)]) + b"".join(bytes(r) for r in records)


def record_nonce(index):
    """12 zero bytes but byte 4, the record's index."""
    out = bytearray(12)
    out[4] = index & 0xFF
    return bytes(out)


def chacha20(key, nonce, data):
    """Plain ChaCha20, its block counter starting at 1 (the router's stream
    cipher leaves block 0 unused, as the AEAD does); the same call adds and
    removes it."""
    c = Cipher(algorithms.ChaCha20(key, b"\x01\0\0\0" + nonce), None).encryptor()
    return c.update(bytes(data)) + c.finalize()


def aes_cbc(key, iv, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    ctx = c.encryptor() if encrypt else c.decryptor()
    return ctx.update(bytes(data)) + ctx.finalize()


def aead(key, nonce, data, ad, encrypt, what="Reply"):
    try:
        box = ChaCha20Poly1305(key)
        return box.encrypt(nonce, bytes(data), ad) if encrypt else box.decrypt(nonce, bytes(data), ad)
    except InvalidTag:
        raise ModelError(what + " AEAD verification failed") from None


class HopLayer:
    """The layer a hop puts over the records that are not its own: ChaCha20
    under its reply key with the record's index for short records, AES-256-CBC
    under its reply key and reply IV for long ones."""

    def __init__(self, kind, reply_key, reply_iv=None):
        self.kind, self.key, self.iv = kind, reply_key, reply_iv

    def add(self, record, index):
        if self.kind == "short":
            return chacha20(self.key, record_nonce(index), record)
        return aes_cbc(self.key, self.iv, record, True)

    def remove(self, record, index):
        if self.kind == "short":
            return chacha20(self.key, record_nonce(index), record)
        return aes_cbc(self.key, self.iv, record, False)


def hop_fields(kind, h, rng):
    """A hop's request fields: what the request gives, the rest from rng."""
    def num(name, default):
        return int(h[name]) if h.get(name) is not None else default

    def raw(name, n):
        return bytes.fromhex(h[name]) if h.get(name) is not None else rng.bytes(n)

    f = {"receive_tunnel_id": num("receive_tunnel_id", rng.u32() or 1),
         "next_tunnel_id": num("next_tunnel_id", rng.u32() or 1),
         "next_ident": raw("next_ident", 32), "flags": num("flags", 0),
         "next_msg_id": num("next_msg_id", rng.u32())}
    if kind == "long":
        f.update(layer_key=raw("layer_key", 32), iv_key=raw("iv_key", 32), reply_key=raw("reply_key", 32),
                 reply_iv=raw("reply_iv", 16))
    else:
        f.update(layer_encryption=0, request_expiration=600,
                 request_time=num("request_time", int(time.time()) // 60), options=h.get("options") or {})
    return f


def state_keys(kind, fields, s):
    """The keys the creator keeps for one hop after writing its record."""
    if kind == "short":
        return short_reply_keys(s.ck, fields["flags"])
    return {"reply_key": fields["reply_key"].hex(), "reply_iv": fields["reply_iv"].hex(),
            "layer_key": fields["layer_key"].hex(), "iv_key": fields["iv_key"].hex()}


def layer_of(kind, keys):
    return HopLayer(kind, bytes.fromhex(keys["reply_key"]),
                    bytes.fromhex(keys["reply_iv"]) if kind == "long" else None)


def create_build(kind, hops, count, positions, rng):
    """Records for the hops (first hop first) in a message of count records."""
    size = record_size(kind)
    if not 1 <= len(hops) <= count <= MAX_RECORDS:
        raise ModelError("%d hops in %d records" % (len(hops), count))
    if positions is None:
        positions = list(range(count))
        for i in range(count - 1, 0, -1):   # Fisher-Yates from the seed
            j = rng.u32() % (i + 1)
            positions[i], positions[j] = positions[j], positions[i]
    if sorted(positions) != list(range(count)):
        raise ModelError("positions must be a permutation of 0..%d" % (count - 1))
    records = [bytearray(rng.bytes(size)) for _ in range(count)]
    states = []
    for i, h in enumerate(hops):
        fields = hop_fields(kind, h, rng)
        clear = long_cleartext(fields, rng) if kind == "long" else short_cleartext(fields)
        record, s = encrypt_record(bytes.fromhex(h["pub"]), bytes.fromhex(h["hash"]), clear, rng)
        index = positions[i]
        records[index] = bytearray(record)
        states.append({"index": index, "fields": (parse_long if kind == "long" else parse_short)(clear),
                       "h": s.h.hex(), "ck": s.ck.hex(), "keys": state_keys(kind, fields, s),
                       "record_hex": record.hex()})
    # each hop puts its layer over the records that follow it: take it off in
    # advance, the nearest hop's innermost, so every hop reads its own as written
    for k in range(1, len(states)):
        index = states[k]["index"]
        for j in range(k - 1, -1, -1):
            records[index] = bytearray(layer_of(kind, states[j]["keys"]).remove(records[index], index))
    taken = {s["index"] for s in states}
    fillers = [[i, bytes(records[i]).hex()] for i in range(count) if i not in taken]
    return join_records(records), states, fillers


def read_reply(kind, payload, states, fillers=None):
    """Opens each hop's reply from the last hop back; codes and options."""
    records = split_records(kind, payload)
    fillers = {int(i): bytes.fromhex(r) for i, r in fillers} if fillers is not None else None
    filler_records = {i: records[i] for i in fillers} if fillers is not None else {}
    codes, options, kept = [None] * len(states), [None] * len(states), []
    for k in range(len(states) - 1, -1, -1):
        st = states[k]
        index, keys, h = st["index"], st["keys"], bytes.fromhex(st["h"])
        if not 0 <= index < len(records):
            raise ModelError("hop %d: record index %d is out of range" % (k, index))
        if kind == "short":
            clear = aead(bytes.fromhex(keys["reply_key"]), record_nonce(index), records[index], h, False,
                         "Hop %d reply" % k)
            codes[k], options[k] = clear[201], read_mapping(clear[:201])
        else:
            # a long reply keeps bytes 2-510 of the request as the hop received it,
            # which is the record as written: the earlier hops' layers were
            # compensated in advance
            clear = aead(bytes.fromhex(st["ck"]), bytes(12), records[index], h, False, "Hop %d reply" % k)
            codes[k], options[k] = clear[511], read_mapping(clear[:2])
            if "record_hex" in st:
                kept.append(clear[2:511] == bytes.fromhex(st["record_hex"])[2:511])
        layer = layer_of(kind, keys)
        for j in range(k):
            i = states[j]["index"]
            records[i] = bytearray(layer.remove(records[i], i))
        for i in filler_records:
            filler_records[i] = records[i] = bytearray(layer.remove(records[i], i))
    out = {"ok": True, "codes": codes, "options": options, "accepted": all(c == 0 for c in codes),
           "fillers_ok": None}
    if kind == "long":
        out["request_kept"] = all(kept) if kept else None
    if fillers is not None:
        out["fillers_ok"] = all(bytes(filler_records[i]) == fillers[i] for i in fillers)
    return out


def find_record(records, ident_hash):
    for i, r in enumerate(records):
        if bytes(r[:16]) == ident_hash[:16]:
            return i
    raise ModelError("no record for router %s" % ident_hash[:16].hex())


def hop_answer(kind, payload, priv, ident_hash, code=0, bandwidth=None):
    """One hop: opens its record, answers it and layers the others."""
    records = split_records(kind, payload)
    i = find_record(records, ident_hash)
    received = bytes(records[i])
    clear, s = decrypt_record(priv, received, LONG if kind == "long" else SHORT)
    if kind == "short":
        fields = parse_short(clear)
        if fields["layer_encryption"] != 0:
            raise ModelError("unknown layer encryption type %d" % fields["layer_encryption"])
        keys = short_reply_keys(s.ck, fields["flags"])
        reply = bytearray(202)
        if code == 0 and bandwidth:
            opts = mapping({"b": bandwidth})
            reply[:len(opts)] = opts
        reply[201] = code
        records[i] = bytearray(aead(bytes.fromhex(keys["reply_key"]), record_nonce(i), reply, s.h, True))
    else:
        fields = parse_long(clear)
        keys = {k: fields[k] for k in ("reply_key", "reply_iv", "layer_key", "iv_key")}
        reply = b"\0\0" + received[2:511] + bytes([code])
        records[i] = bytearray(aead(s.ck, bytes(12), reply, s.h, True))
    layer = layer_of(kind, keys)
    for j in range(len(records)):
        if j != i:
            records[j] = bytearray(layer.add(records[j], j))
    return join_records(records), {"index": i, "fields": fields, "keys": keys, "h": s.h.hex(), "ck": s.ck.hex(),
                                   "next_msg_id": fields["next_msg_id"], "cleartext": clear.hex()}


def json_rng(req):
    return Rng(req["seed"] if "seed" in req else os.urandom(16).hex())


def op_create(req):
    kind = req.get("kind", "short")
    count = int(req.get("records", 4 if len(req["hops"]) <= 4 else 8))
    payload, states, fillers = create_build(kind, req["hops"], count, req.get("positions"), json_rng(req))
    return {"payload": payload.hex(), "hops": states, "fillers": fillers}


def op_read_reply(req):
    try:
        return read_reply(req.get("kind", "short"), bytes.fromhex(req["payload"]), req["hops"], req.get("fillers"))
    except (ModelError, IndexError) as e:
        return {"ok": False, "error": str(e) or "malformed reply"}


def op_hops(req):
    kind = req.get("kind", "short")
    payload, out = bytes.fromhex(req["payload"]), []
    for h in req["hops"]:
        payload, info = hop_answer(kind, payload, bytes.fromhex(h["priv"]), bytes.fromhex(h["hash"]),
                                   int(h.get("code", 0)), h.get("bandwidth"))
        out.append(info)
    return {"payload": payload.hex(), "hops": out}


OPS = {"create": op_create, "read-reply": op_read_reply, "hops": op_hops,
       "layer": lambda req: tunnel_message_model.op_layer(req)}


def serve_lines(lines, out=sys.stdout):
    for line in lines:
        if not line.strip():
            continue
        try:
            req = json.loads(line)
            op = OPS.get(req.get("op")) if isinstance(req, dict) else None
            if op is None:
                raise ModelError("unknown op")
            answer = json.dumps(op(req))
        except (ModelError, tunnel_message_model.ModelError, KeyError, IndexError, TypeError, ValueError) as e:
            answer = "ERROR " + (("missing field %s" % e) if isinstance(e, KeyError) else str(e))
        print(answer, file=out, flush=True)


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
    argv = sys.argv[1:] if argv is None else argv
    if MISSING is not None:
        print("SKIP python3 cryptography is missing: %s" % MISSING if not argv
              else json.dumps({"error": "python3 cryptography is missing: %s" % MISSING}))
        return 0 if not argv else 1
    if not argv:
        serve_lines(sys.stdin)
        return 0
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
