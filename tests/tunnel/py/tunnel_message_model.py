#!/usr/bin/env python3
"""Independent model of TunnelData messages, written from the protocol
description alone: the gateway's packing and fragmenting of I2NP messages
into 1028-byte TunnelData payloads, and the endpoint's checks, parsing and
reassembly of those payloads once every layer is removed.

Reads one JSON request per line on standard input and answers each with one
JSON line (or "ERROR <text>" for a request it cannot carry out). Bytes are hex
text; an I2NP message is always the whole message with its 16-byte header.

  {"op": "build", "messages": [M, ...], "tunnel_id": N, "iv": HEX, "seed": S}
      M = {"hex": I2NP, "delivery": "local" | "tunnel" | "router",
           "tunnel": N, "router": HEX32}      (tunnel: both; router: "router")
        or {"flush": true}: close the TunnelData message being filled, as a
           gateway does when its owner sends the buffer.
      Packs the messages the way a gateway does (messages back to back, the
      close-early rule, first and follow-on fragments) and answers
      {"payloads": [HEX1028, ...], "layout": [[ITEM, ...], ...]}; each ITEM
      tells what one delivery-instruction header in that payload carries:
      {"message": i, "first": bool, "fragment": n, "last": bool, "size": n}.
      Payload bytes 0-3 hold tunnel_id (default 0). iv (16 bytes) is used for
      every payload, "ivs" gives one per payload; without either the IVs, like
      the padding, come from the seed (any JSON value; random without one).

  {"op": "assemble", "items": [ITEM, ...] | "content": HEX, "tunnel_id": N,
   "iv": HEX, "seed": S, "flag_bits": N}
      One payload laid out by hand, for cases a gateway never writes: ITEM =
      {"first": true, "delivery": 0-3 or a name, "tunnel": N, "router": HEX32,
       "msg_id": N (sets the fragmented bit; null writes the bit with ID 0),
       "data": HEX, "size": N (written in place of the data length)}
      or {"first": false, "msg_id": N, "fragment": n, "last": bool,
       "data": HEX, "size": N}. flag_bits are ORed into every flag byte.
      "content" gives the content bytes directly. At most 1003 content bytes;
      the rest is non-zero padding. Answers {"payload": HEX1028}.

  {"op": "parse", "payloads": [P, ...], "inbound": bool, "max_size": N}
      P = HEX1028 | {"hex": HEX1028, "now_ms": T} | {"cleanup": T}; a whole
      TunnelData message (1044 bytes, type 18) stands for its payload.
      Feeds the payloads, in order, to one endpoint (an inbound tunnel's when
      inbound is true, else a transit tunnel's) and answers
      {"messages": [{"hex", "delivery", "tunnel", "router", "payload"}],
       "dropped": [{"payload": i, "reason": TEXT, ...}],
       "pending": {"current": ID or null, "incomplete": [ID, ...],
                   "fragments": [[ID, n], ...]}}
      "payload" of a message is the index of the payload that completed it.
      Expiry is checked (transit endpoints only) when a now_ms is given; a
      {"cleanup": T} entry drops what is older than 8000 ms at time T.
      max_size (default 62708) is the largest reassembled message kept.

  {"op": "i2np", "type": N, "id": N, "expiration": MS, "payload": HEX}
      -> {"hex": I2NP} with size and checksum filled in.

  {"op": "layer", "direction": "encrypt" | "decrypt", "payload": HEX1028,
   "keys": [{"layer_key": HEX32, "iv_key": HEX32}, ...]}
      Applies one tunnel layer per key pair, in the order given, to payload
      bytes 4-1027 -> {"payload": HEX1028}.
"""
import hashlib
import json
import os
import struct
import sys

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError:  # only the layer needs it
    Cipher = None

PAYLOAD = 1028
CONTENT = 1003            # content bytes after the zero byte when there is no padding
FOLLOW_DATA = 996         # data bytes of a follow-on fragment that fills its message
HEADER = 16
MAX_I2NP = 62708
CLEANUP_MS = 8000
DELIVERY = {"local": 0, "tunnel": 1, "router": 2}
DELIVERY_NAMES = {v: k for k, v in DELIVERY.items()}


class ModelError(Exception):
    pass


class Rng:
    """Bytes from SHA-256 of a seed and a counter, or the system's random
    source when there is no seed."""

    def __init__(self, seed=None):
        self.seed = None if seed is None else json.dumps(seed).encode()
        self.counter, self.pool = 0, b""

    def bytes(self, n):
        if self.seed is None:
            return os.urandom(n)
        while len(self.pool) < n:
            self.pool += hashlib.sha256(b"tunnel-message-model" + self.seed +
                                        struct.pack(">Q", self.counter)).digest()
            self.counter += 1
        out, self.pool = self.pool[:n], self.pool[n:]
        return out

    def nonzero(self, n):
        return bytes(b % 255 + 1 for b in self.bytes(n))


def unhex(text, size=None, what="value"):
    try:
        data = bytes.fromhex(text)
    except (TypeError, ValueError):
        raise ModelError("%s is not hex" % what) from None
    if size is not None and len(data) != size:
        raise ModelError("%s must be %d bytes, got %d" % (what, size, len(data)))
    return data


def i2np_message(msg_type, msg_id, expiration_ms, payload):
    """A whole I2NP message: type, ID, expiration, size, checksum, payload."""
    return (struct.pack(">BIQH", msg_type, msg_id, expiration_ms, len(payload))
            + hashlib.sha256(payload).digest()[:1] + payload)


def i2np_header(msg):
    if len(msg) < HEADER:
        raise ModelError("I2NP message of %d bytes has no header" % len(msg))
    msg_type, msg_id, expiration, size = struct.unpack_from(">BIQH", msg)
    return {"type": msg_type, "id": msg_id, "expiration": expiration, "size": size}


def is_expired(expiration, now_ms):
    return now_ms > expiration + 60000 or now_ms < expiration - 180000


def checksum(content, iv):
    return hashlib.sha256(content + iv).digest()[:4]


def close_payload(content, tunnel_id, iv, rng):
    """Tunnel ID, IV, checksum over content and IV, non-zero padding, the zero
    byte and the content: 1028 bytes."""
    if len(content) > CONTENT:
        raise ModelError("content of %d bytes does not fit" % len(content))
    padding = rng.nonzero(CONTENT - len(content))
    out = struct.pack(">I", tunnel_id) + iv + checksum(content, iv) + padding + b"\0" + content
    assert len(out) == PAYLOAD
    return out


# -------------------------------------------------------------------- gateway

class Gateway:
    """Packs messages into contents of at most 1003 bytes as a gateway does."""

    def __init__(self):
        self.done = []            # (content, layout) of completed messages
        self.current = None       # bytearray being filled, or None
        self.layout = None
        self.remaining = 0

    def create(self):
        self.current, self.layout, self.remaining = bytearray(), [], CONTENT

    def complete(self):
        if self.current is not None:
            self.done.append((bytes(self.current), self.layout))
            self.current = self.layout = None

    def append(self, header, data, item):
        self.current += header + struct.pack(">H", len(data)) + data
        self.layout.append(dict(item, size=len(data)))

    def put(self, index, delivery, tunnel_id, router, msg):
        created = self.current is None
        if created:
            self.create()
        instructions = bytearray([delivery << 5])
        if delivery == 1:
            instructions += struct.pack(">I", tunnel_id)
        if delivery in (1, 2):
            instructions += router
        h, size = len(instructions), len(msg)
        full = h + size + 2
        if not created and full > self.remaining:
            # close the open message early when fragmenting into it would
            # waste more than continuing in a fresh one
            f = full // CONTENT
            non_fit = (full + 7 * f) % CONTENT
            if non_fit == 0 or non_fit > self.remaining or self.remaining < full // 5:
                self.complete()
                self.create()
        if full <= self.remaining:
            self.append(bytes(instructions), msg, {"message": index, "first": True, "fragment": 0, "last": True})
            self.remaining -= full
            if self.remaining == 0:
                self.complete()
        elif h + 6 <= self.remaining:
            instructions[0] |= 0x08
            msg_id = msg[1:5]
            first = self.remaining - h - 6
            self.append(bytes(instructions) + msg_id, msg[:first],
                        {"message": index, "first": True, "fragment": 0, "last": False})
            self.complete()
            pos, number = first, 1
            while pos < size:
                if number > 63:
                    raise ModelError("message of %d bytes needs more than 63 follow-on fragments" % size)
                self.create()
                s = min(size - pos, FOLLOW_DATA)
                last = size - pos <= FOLLOW_DATA
                flag = 0x80 | number << 1 | (1 if last else 0)
                self.append(bytes([flag]) + msg_id, msg[pos:pos + s],
                            {"message": index, "first": False, "fragment": number, "last": last})
                pos += s
                number += 1
                if last:
                    self.remaining = CONTENT - (s + 7)
                    if self.remaining == 0:
                        self.complete()
                else:
                    self.complete()
        else:
            self.complete()
            self.put(index, delivery, tunnel_id, router, msg)


def delivery_of(m):
    delivery = m.get("delivery", "local")
    if isinstance(delivery, str):
        if delivery not in DELIVERY:
            raise ModelError("unknown delivery %r" % delivery)
        delivery = DELIVERY[delivery]
    if delivery not in (0, 1, 2, 3):
        raise ModelError("delivery type %r out of range" % delivery)
    tunnel_id = int(m.get("tunnel", 0))
    router = unhex(m["router"], 32, "router") if delivery in (1, 2) else b""
    return delivery, tunnel_id, router


def ivs_for(req, count, rng):
    if "ivs" in req:
        ivs = [unhex(iv, 16, "iv") for iv in req["ivs"]]
        if len(ivs) < count:
            raise ModelError("%d IVs for %d payloads" % (len(ivs), count))
        return ivs
    if "iv" in req:
        return [unhex(req["iv"], 16, "iv")] * count
    return [rng.bytes(16) for _ in range(count)]


def op_build(req):
    rng = Rng(req.get("seed"))
    gw = Gateway()
    for index, m in enumerate(req["messages"]):
        if m.get("flush"):
            gw.complete()
            continue
        msg = unhex(m["hex"], what="message")
        if len(msg) < 5:
            raise ModelError("message %d is too short to carry a message ID" % index)
        delivery, tunnel_id, router = delivery_of(m)
        if delivery == 3:
            raise ModelError("a gateway writes delivery types 0 to 2 only")
        gw.put(index, delivery, tunnel_id, router, msg)
    gw.complete()
    tunnel_id = int(req.get("tunnel_id", 0))
    ivs = ivs_for(req, len(gw.done), rng)
    payloads = [close_payload(content, tunnel_id, iv, rng).hex() for (content, _), iv in zip(gw.done, ivs)]
    return {"payloads": payloads, "layout": [layout for _, layout in gw.done]}


def op_assemble(req):
    rng = Rng(req.get("seed"))
    bits = int(req.get("flag_bits", 0))
    if "content" in req:
        content = unhex(req["content"], what="content")
    else:
        content = b""
        for item in req["items"]:
            data = unhex(item.get("data", ""), what="data")
            size = int(item.get("size", len(data)))
            if item.get("first", True):
                delivery, tunnel_id, router = delivery_of(item)
                fragmented = "msg_id" in item
                flag = delivery << 5 | (0x08 if fragmented else 0) | bits
                head = bytes([flag & 0xFF])
                if delivery == 1:
                    head += struct.pack(">I", tunnel_id)
                if delivery in (1, 2):
                    head += router
                if fragmented:
                    head += struct.pack(">I", item["msg_id"] or 0)
            else:
                number = int(item["fragment"])
                flag = 0x80 | (number & 0x3F) << 1 | (1 if item.get("last") else 0) | bits
                head = bytes([flag & 0xFF]) + struct.pack(">I", item["msg_id"])
            content += head + struct.pack(">H", size) + data
    tunnel_id = int(req.get("tunnel_id", 0))
    return {"payload": close_payload(content, tunnel_id, ivs_for(req, 1, rng)[0], rng).hex()}


# ------------------------------------------------------------------- endpoint

class Block:
    def __init__(self, delivery=0):
        self.delivery, self.tunnel, self.router = delivery, 0, b""
        self.data = bytearray()
        self.next = 0             # follow-on fragment expected next; 0 once complete
        self.time = 0


class Endpoint:
    """Reassembly as an endpoint does it, one payload at a time."""

    def __init__(self, inbound, max_size=MAX_I2NP):
        self.inbound, self.max_size = inbound, max_size
        self.incomplete = {}      # message ID -> Block
        self.fragments = {}       # (message ID, fragment number) -> (last, time, data)
        self.current, self.current_id = Block(), 0
        self.messages, self.dropped = [], []
        self.index, self.now = 0, None

    def drop(self, reason, **extra):
        self.dropped.append(dict(extra, payload=self.index, reason=reason))

    def end_current(self):
        self.current, self.current_id = Block(), 0

    def deliver(self, block, msg_id=None):
        msg = bytes(block.data)
        if len(msg) < HEADER:
            self.drop("message shorter than its header", size=len(msg), msg_id=msg_id)
            return
        header = i2np_header(msg)
        if not self.inbound and self.now is not None and is_expired(header["expiration"], self.now):
            self.drop("TunnelMessage: Message expired", msg_id=msg_id, type=header["type"])
            return
        name = DELIVERY_NAMES.get(block.delivery)
        if name is None:
            self.drop("TunnelMessage: Unknown delivery type %d" % block.delivery, msg_id=msg_id)
            return
        if self.inbound and block.delivery != 0:
            self.drop("TunnelMessage: Delivery type '%s' arrived from an inbound tunnel, dropped" % name,
                      msg_id=msg_id)
            return
        out = {"hex": msg.hex(), "delivery": name, "payload": self.index}
        if block.delivery == 1:
            out["tunnel"] = block.tunnel
        if block.delivery in (1, 2):
            out["router"] = block.router.hex()
        self.messages.append(out)

    def grow(self, block, data):
        """Appends a follow-on fragment; false when the message would pass the
        largest size, and then the message is given up."""
        if len(block.data) + len(data) > self.max_size:
            return False
        block.data += data
        return True

    def handle(self, payload):
        if len(payload) != PAYLOAD:
            raise ModelError("payload %d is %d bytes, not %d" % (self.index, len(payload), PAYLOAD))
        zero = payload.find(b"\0", 24)
        if zero < 0:
            self.drop("no zero byte")
            return
        start = zero + 1
        if checksum(payload[start:], payload[4:20]) != payload[20:24]:
            self.drop("TunnelMessage: Checksum verification failed")
            return
        pos = start
        while pos < PAYLOAD:
            fields = self.read_item(payload, pos)
            if fields is None:
                return
            pos, flag, msg_id, number, last, data = fields
            if flag & 0x80:
                if (self.current_id and self.current_id == msg_id and self.current.next == number):
                    self.current_follow_on(data, last)
                else:
                    self.follow_on(msg_id, last, number, data)
                    self.end_current()
            else:
                self.current.data = bytearray(data)
                if last:
                    self.deliver(self.current)
                    self.end_current()
                elif self.current_id:
                    self.current.next, self.current.time = 1, self.now or 0
                    self.out_of_sequence(self.current_id, self.current, True)
                else:
                    self.drop("TunnelMessage: Message is fragmented, but msgID is not presented")
                    self.end_current()

    def read_item(self, payload, pos):
        """Reads one delivery-instruction header and its data; None (and the
        rest of the payload dropped) when a field or the data run past the
        payload's end."""
        def take(n):
            nonlocal pos
            if pos + n > PAYLOAD:
                raise IndexError
            out = payload[pos:pos + n]
            pos += n
            return out

        item_at = pos
        flag, msg_id, number, last = payload[pos], 0, 0, True
        pos += 1
        first = not flag & 0x80
        try:
            if first:
                if self.current_id:
                    self.add_incomplete_current()
                self.current = Block((flag >> 5) & 3)
                if self.current.delivery == 1:
                    self.current.tunnel = struct.unpack(">I", take(4))[0]
                    self.current.router = take(32)
                elif self.current.delivery == 2:
                    self.current.router = take(32)
                if flag & 0x08:
                    msg_id = struct.unpack(">I", take(4))[0]
                    self.current_id, last = msg_id, False
            else:
                msg_id = struct.unpack(">I", take(4))[0]
                number, last = (flag >> 1) & 0x3F, bool(flag & 1)
            size = struct.unpack(">H", take(2))[0]
            data = take(size)
        except IndexError:
            # a follow-on fragment leaves the current message as it is; a
            # first fragment has already replaced it and ends it
            self.drop("TunnelMessage: Fragment is too long", offset=item_at)
            if first:
                self.end_current()
            return None
        return pos, flag, msg_id, number, last, data

    def add_incomplete_current(self):
        if self.current_id:
            self.incomplete.setdefault(self.current_id, self.current)
        self.end_current()

    def current_follow_on(self, data, last):
        if not self.grow(self.current, data):
            self.drop("exceeds max I2NP message size", msg_id=self.current_id)
            self.end_current()
            return
        if last:
            self.deliver(self.current, self.current_id)
            self.end_current()
        else:
            self.current.next += 1
            self.out_of_sequence(self.current_id, self.current, True)

    def follow_on(self, msg_id, last, number, data):
        block = self.incomplete.get(msg_id)
        if block is not None and block.next == number:
            if not self.grow(block, data):
                self.drop("exceeds max I2NP message size", msg_id=msg_id)
                del self.incomplete[msg_id]
            elif last:
                del self.incomplete[msg_id]
                self.deliver(block, msg_id)
            else:
                block.next += 1
                self.out_of_sequence(msg_id, block, False)
        else:
            self.fragments.setdefault((msg_id, number), (last, self.now or 0, bytes(data)))

    def finish(self, msg_id, is_current):
        if is_current:
            self.end_current()
        else:
            self.incomplete.pop(msg_id, None)

    def out_of_sequence(self, msg_id, block, is_current):
        """Appends the stored fragments that continue the message."""
        while True:
            key = (msg_id, block.next)
            if key not in self.fragments:
                return
            last, _, data = self.fragments.pop(key)
            if not self.grow(block, data):
                self.drop("exceeds max I2NP message size", msg_id=msg_id)
                self.finish(msg_id, is_current)
                return
            block.next = 0 if last else block.next + 1
            if block.next == 0:
                self.deliver(block, msg_id)
                self.finish(msg_id, is_current)
                return

    def cleanup(self, now):
        for key in [k for k, (_, t, _) in self.fragments.items() if t + CLEANUP_MS < now]:
            del self.fragments[key]
        for key in [k for k, b in self.incomplete.items() if b.time + CLEANUP_MS < now]:
            del self.incomplete[key]

    def pending(self):
        return {"current": self.current_id or None, "incomplete": sorted(self.incomplete),
                "fragments": sorted([list(k) for k in self.fragments])}


def op_parse(req):
    ep = Endpoint(bool(req.get("inbound", False)), int(req.get("max_size", MAX_I2NP)))
    for index, p in enumerate(req["payloads"]):
        ep.index = index
        if isinstance(p, dict) and "cleanup" in p:
            ep.cleanup(int(p["cleanup"]))
            continue
        if isinstance(p, dict):
            if "now_ms" in p:
                ep.now = int(p["now_ms"])
            p = p["hex"]
        data = unhex(p, what="payload")
        if len(data) == HEADER + PAYLOAD and data[0] == 18:
            data = data[HEADER:]
        ep.handle(data)
    return {"messages": ep.messages, "dropped": ep.dropped, "pending": ep.pending()}


# ---------------------------------------------------------------------- layer

def _aes(key, mode, data, encrypt):
    cipher = Cipher(algorithms.AES(key), mode)
    ctx = cipher.encryptor() if encrypt else cipher.decryptor()
    return ctx.update(data) + ctx.finalize()


def layer_encrypt(layer_key, iv_key, block):
    """One tunnel layer over 1024 bytes: IV through AES-ECB, the 1008 data bytes
    AES-CBC under that IV, then the IV through AES-ECB once more."""
    iv = _aes(iv_key, modes.ECB(), block[:16], True)
    data = _aes(layer_key, modes.CBC(iv), block[16:], True)
    return _aes(iv_key, modes.ECB(), iv, True) + data


def layer_decrypt(layer_key, iv_key, block):
    iv = _aes(iv_key, modes.ECB(), block[:16], False)
    data = _aes(layer_key, modes.CBC(iv), block[16:], False)
    return _aes(iv_key, modes.ECB(), iv, False) + data


def apply_layers(payload, keys, encrypt):
    """keys: (layer key, IV key) pairs, applied in the order given to bytes 4-1027."""
    if len(payload) != PAYLOAD:
        raise ModelError("payload of %d bytes, not %d" % (len(payload), PAYLOAD))
    body = payload[4:]
    for layer_key, iv_key in keys:
        body = (layer_encrypt if encrypt else layer_decrypt)(layer_key, iv_key, body)
    return payload[:4] + body


def op_layer(req):
    if req.get("direction") not in ("encrypt", "decrypt"):
        raise ModelError("direction must be encrypt or decrypt")
    keys = [(unhex(k["layer_key"], 32, "layer_key"), unhex(k["iv_key"], 32, "iv_key")) for k in req["keys"]]
    payload = apply_layers(unhex(req["payload"], PAYLOAD, "payload"), keys, req["direction"] == "encrypt")
    return {"payload": payload.hex()}


def op_i2np(req):
    return {"hex": i2np_message(int(req["type"]), int(req["id"]), int(req["expiration"]),
                                unhex(req.get("payload", ""), what="payload")).hex()}


OPS = {"build": op_build, "assemble": op_assemble, "parse": op_parse, "layer": op_layer, "i2np": op_i2np}


def handle(line):
    try:
        req = json.loads(line)
        op = OPS.get(req.get("op")) if isinstance(req, dict) else None
        if op is None:
            raise ModelError("unknown op")
        return json.dumps(op(req))
    except (ModelError, KeyError, TypeError, ValueError) as e:
        text = str(e) if not isinstance(e, KeyError) else "missing field %s" % e
        return "ERROR " + text.replace("\n", " ")


def main():
    if Cipher is None:
        print("SKIP python3 cryptography is missing")
        return 0
    for line in sys.stdin:
        if line.strip():
            print(handle(line), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
