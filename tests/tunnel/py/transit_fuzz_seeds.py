#!/usr/bin/env python3
"""Writes the seeds of fuzz/fuzz_transit_build.cpp into fuzz/seeds/transit_build,
the request and reply cleartexts from the build record model:

  python3 tests/tunnel/py/transit_fuzz_seeds.py

A seed is the mode (0 short request, 1 long request, 2 reply), the record
count, the record the target encrypts (requests) or a bit per hop whose reply
it writes, the bytes to cut (requests) or the number of hops - 1 (reply),
then the cleartext(s) and the other records' bytes."""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, HERE)
import build_record_model as brm  # noqa: E402

OUT = os.path.join(ROOT, "fuzz", "seeds", "transit_build")
ROUTER_HASH = bytes.fromhex(json.load(open(os.path.join(ROOT, "tests", "router", "vectors",
                                                          "build_records.json")))["router_hash"])


def short(rng, flags, next_ident, options):
    return brm.short_cleartext({"receive_tunnel_id": rng.u32() or 1, "next_tunnel_id": rng.u32() or 1,
                                "next_ident": next_ident, "flags": flags, "layer_encryption": 0,
                                "request_time": 29000000, "request_expiration": 600,
                                "next_msg_id": rng.u32(), "options": options})


def long(rng, flags, next_ident):
    f = {"receive_tunnel_id": rng.u32() or 1, "next_tunnel_id": rng.u32() or 1, "next_ident": next_ident,
         "flags": flags, "next_msg_id": rng.u32(), "layer_key": rng.bytes(32), "iv_key": rng.bytes(32),
         "reply_key": rng.bytes(32), "reply_iv": rng.bytes(16)}
    return brm.long_cleartext(f, rng)


def reply(code, options):
    out = bytearray(202)
    m = brm.mapping(options) if options else b""
    out[:len(m)] = m
    out[201] = code
    return bytes(out)


def main():
    rng = brm.Rng("transit fuzz seeds")
    other = rng.bytes(32)
    seeds = {
        "short_middle": bytes([0, 4, 1, 0]) + short(rng, 0, other, {}) + rng.bytes(4 * 218),
        "short_bandwidth": bytes([0, 4, 0, 0]) + short(rng, 0, other, {"m": 50, "r": 500}) + rng.bytes(4 * 218),
        "short_endpoint_elsewhere": bytes([0, 8, 7, 0]) + short(rng, 0x40, other, {}) + rng.bytes(8 * 218),
        "short_endpoint_here": bytes([0, 4, 2, 0]) + short(rng, 0x40, ROUTER_HASH, {}) + rng.bytes(4 * 218),
        "short_gateway": bytes([0, 4, 3, 0]) + short(rng, 0x80, other, {}) + rng.bytes(4 * 218),
        "short_next_is_us": bytes([0, 4, 0, 0]) + short(rng, 0, ROUTER_HASH, {}) + rng.bytes(4 * 218),
        "short_too_short": bytes([0, 4, 1, 1]) + short(rng, 0, other, {}) + rng.bytes(4 * 218),
        "long_middle": bytes([1, 4, 2, 0]) + long(rng, 0, other) + rng.bytes(4 * 528),
        "long_endpoint": bytes([1, 8, 5, 0]) + long(rng, 0x40, other) + rng.bytes(8 * 528),
        "reply_accepted": bytes([2, 4, 0x07, 2]) + reply(0, {}) + reply(0, {"b": 1000}) + reply(0, {}) +
        rng.bytes(4 * 218),
        "reply_declined": bytes([2, 4, 0x03, 1]) + reply(0, {}) + reply(30, {}) + rng.bytes(4 * 218),
        "reply_nine_records": bytes([2, 9, 0x01, 0]) + reply(0, {}) + rng.bytes(4 * 218),
    }
    os.makedirs(OUT, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print("wrote %d seeds to %s" % (len(seeds), os.path.normpath(OUT)))


if __name__ == "__main__":
    main()
