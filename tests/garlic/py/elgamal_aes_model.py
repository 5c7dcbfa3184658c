#!/usr/bin/env python3
"""Independent model of ElGamal/AES garlic messages, written from the protocol
description alone, so that the router's garlic code can be checked against a
second reading in both directions.

Reads one JSON request per line on standard input and answers each with one
JSON line.

  {"op": "open", "msg": HEX, "priv": HEX, "keys": [[TAG, KEY], ...]}
      msg is a whole I2NP message (16-byte header, type 11). The garlic is
      opened with the first key whose tag starts it, else with the ElGamal
      private key priv (256 bytes). Answers
      {"kind": "tag"|"elgamal", "sessionKey", "tags": [...], "payloadSize",
       "cloves": [{"delivery", "hash", "tunnel", "type", "msgId",
                   "expiration", "body", "cloveId", "cloveExpiration"}],
       "cloveCount", "msgId", "expiration", "certificate", "fillLen"}
  {"op": "make", "key": HEX, "tag": HEX | "pub": HEX, "tags": [HEX, ...],
   "cloves": [{"delivery": N, "hash": HEX, "tunnel": N, "i2np": HEX}],
   "msgId": N, "expiration": N}
      The garlic payload of an I2NP Garlic message (4-byte length first):
      under the existing tag, or a new ElGamal block to pub carrying key.
      i2np is a whole I2NP message, header included. Answers {"garlic": HEX}.

Errors answer {"error": TEXT}.
"""
import hashlib
import json
import os
import secrets
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "crypto", "py"))

import elgamal  # noqa: E402  (the reference ElGamal of the crypto tests)

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402


class ModelError(Exception):
    pass


def sha256(data):
    return hashlib.sha256(data).digest()


def aes_cbc(key, iv, data, encrypt):
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = cipher.encryptor() if encrypt else cipher.decryptor()
    return op.update(data) + op.finalize()


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n, what):
        if self.pos + n > len(self.data):
            raise ModelError("%s runs past the end" % what)
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def u8(self, what):
        return self.take(1, what)[0]

    def u16(self, what):
        return struct.unpack(">H", self.take(2, what))[0]

    def u32(self, what):
        return struct.unpack(">I", self.take(4, what))[0]

    def u64(self, what):
        return struct.unpack(">Q", self.take(8, what))[0]


def parse_clove(r):
    flag = r.u8("clove flag")
    if flag & 0x80:
        raise ModelError("encrypted clove")
    delivery = (flag >> 5) & 3
    clove = {"delivery": delivery}
    if delivery in (1, 2, 3):
        clove["hash"] = r.take(32, "clove hash").hex()
    if delivery == 3:
        clove["tunnel"] = r.u32("clove tunnel")
    header = r.take(16, "I2NP header")
    kind, msg_id, expiration, size, checksum = struct.unpack(">BIQHB", header)
    body = r.take(size, "I2NP payload")
    if sha256(body)[0] != checksum:
        raise ModelError("I2NP checksum mismatch")
    clove.update({"type": kind, "msgId": msg_id, "expiration": expiration, "body": body.hex()})
    clove["cloveId"] = r.u32("clove ID")
    clove["cloveExpiration"] = r.u64("clove expiration")
    if r.take(3, "clove certificate") != b"\x00\x00\x00":
        raise ModelError("clove certificate not null")
    return clove


def parse_payload(payload):
    r = Reader(payload)
    count = r.u8("clove count")
    cloves = [parse_clove(r) for _ in range(count)]
    certificate = r.take(3, "certificate").hex()
    msg_id = r.u32("message ID")
    expiration = r.u64("expiration")
    if r.pos != len(payload):
        raise ModelError("%d bytes after the payload" % (len(payload) - r.pos))
    return {"cloveCount": count, "cloves": cloves, "certificate": certificate,
            "msgId": msg_id, "expiration": expiration}


def parse_aes_block(block):
    r = Reader(block)
    n = r.u16("tag count")
    tags = [r.take(32, "tag").hex() for _ in range(n)]
    size = r.u32("payload size")
    digest = r.take(32, "payload hash")
    flag = r.u8("flag")
    if flag:
        r.take(32, "new session key")
    payload = r.take(size, "payload")
    if sha256(payload) != digest:
        raise ModelError("payload hash mismatch")
    fill = len(block) - r.pos
    if fill >= 16:
        raise ModelError("%d fill bytes" % fill)
    result = {"tags": tags, "payloadSize": size, "fillLen": fill}
    result.update(parse_payload(payload))
    return result


def open_message(req):
    msg = bytes.fromhex(req["msg"])
    if len(msg) < 16 or msg[0] != 11:
        raise ModelError("not an I2NP Garlic message")
    size = struct.unpack(">H", msg[13:15])[0]
    payload = msg[16:]
    if size != len(payload):
        raise ModelError("I2NP size field %d for %d bytes" % (size, len(payload)))
    if sha256(payload)[0] != msg[15]:
        raise ModelError("I2NP checksum mismatch")
    length = struct.unpack(">I", payload[:4])[0]
    data = payload[4:]
    if length != len(data):
        raise ModelError("garlic length %d for %d bytes" % (length, len(data)))
    for tag_hex, key_hex in as_list(req.get("keys", [])):
        tag = bytes.fromhex(tag_hex)
        if data[:32] == tag:
            if len(data) % 16:
                raise ModelError("tagged garlic of %d bytes" % len(data))
            key = bytes.fromhex(key_hex)
            block = aes_cbc(key, sha256(tag)[:16], data[32:], False)
            result = {"kind": "tag", "sessionKey": key.hex()}
            result.update(parse_aes_block(block))
            return result
    if "priv" not in req:
        raise ModelError("no tag matches and no private key given")
    if len(data) < 514 or (len(data) - 514) % 16:
        raise ModelError("ElGamal garlic of %d bytes" % len(data))
    plain = elgamal.decrypt(bytes.fromhex(req["priv"]), data[:514])
    if plain is None:
        raise ModelError("ElGamal block does not decrypt")
    key, pre_iv = plain[:32], plain[32:64]
    block = aes_cbc(key, sha256(pre_iv)[:16], data[514:], False)
    result = {"kind": "elgamal", "sessionKey": key.hex()}
    result.update(parse_aes_block(block))
    return result


def as_list(v):
    # Writers that know no JSON arrays send an empty one as "".
    return v if isinstance(v, list) else []


def make_message(req):
    key = bytes.fromhex(req["key"])
    expiration = int(req.get("expiration", 0))
    cloves = as_list(req["cloves"])
    payload = bytes([len(cloves)])
    for c in cloves:
        delivery = int(c.get("delivery", 0))
        payload += bytes([delivery << 5])
        if delivery in (1, 2, 3):
            payload += bytes.fromhex(c["hash"])
        if delivery == 3:
            payload += struct.pack(">I", int(c["tunnel"]))
        payload += bytes.fromhex(c["i2np"])
        payload += struct.pack(">IQ", secrets.randbits(32), expiration) + b"\x00" * 3
    payload += b"\x00" * 3 + struct.pack(">IQ", int(req.get("msgId", 1)), expiration)
    tags = [bytes.fromhex(t) for t in as_list(req.get("tags", []))]
    block = struct.pack(">H", len(tags)) + b"".join(tags)
    block += struct.pack(">I", len(payload)) + sha256(payload) + b"\x00" + payload
    block += b"\x00" * (-len(block) % 16)
    if "tag" in req:
        tag = bytes.fromhex(req["tag"])
        data = tag + aes_cbc(key, sha256(tag)[:16], block, True)
    else:
        pre_iv = secrets.token_bytes(32)
        plain = key + pre_iv + secrets.token_bytes(158)
        data = elgamal.encrypt(bytes.fromhex(req["pub"]), plain) + aes_cbc(key, sha256(pre_iv)[:16], block, True)
    return {"garlic": (struct.pack(">I", len(data)) + data).hex()}


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            req = json.loads(line)
            if req.get("op") == "open":
                out = open_message(req)
            elif req.get("op") == "make":
                out = make_message(req)
            else:
                raise ModelError("unknown op")
        except (ModelError, ValueError, KeyError) as e:
            out = {"error": str(e)}
        print(json.dumps(out))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
