#!/usr/bin/env python3
"""Self-test of tunnel_message_model.py: payload layouts written out by hand
from the byte tables, the gateway's packing and fragment sizes, build-then-
parse round trips, the endpoint's refusals and its reassembly out of order,
and the JSON-lines interface. Plain python3:
python3 tests/tunnel/py/test_tunnel_message_model.py"""
import hashlib
import json
import os
import random
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tunnel_message_model as model  # noqa: E402

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

SCRIPT = os.path.join(HERE, "tunnel_message_model.py")
IV = bytes(range(16))
ROUTER = bytes(range(100, 132))


def msg(size, msg_id=0x01020304, msg_type=20, expiration=1_700_000_000_000, fill=None):
    """An I2NP message of size bytes in all."""
    body = bytes((fill if fill is not None else i * 7 + size) & 0xFF for i in range(size - 16))
    return model.i2np_message(msg_type, msg_id, expiration, body)


def build(messages, **extra):
    req = dict({"op": "build", "messages": messages, "iv": IV.hex(), "seed": 1}, **extra)
    out = model.op_build(req)
    return [bytes.fromhex(p) for p in out["payloads"]], out["layout"]


def local(m):
    return {"hex": m.hex(), "delivery": "local"}


def parse(payloads, **extra):
    return model.op_parse(dict({"op": "parse", "payloads": [p if isinstance(p, dict) else p.hex()
                                                           for p in payloads]}, **extra))


def content_of(payload):
    return payload[payload.index(0, 24) + 1:]


class LayoutByHand(unittest.TestCase):
    def check_frame(self, payload, content, tunnel_id=0):
        """Tunnel ID, IV, checksum over content || IV, non-zero padding, zero byte."""
        self.assertEqual(len(payload), 1028)
        self.assertEqual(payload[:4], struct.pack(">I", tunnel_id))
        self.assertEqual(payload[4:20], IV)
        self.assertEqual(payload[20:24], hashlib.sha256(content + IV).digest()[:4])
        n = 1003 - len(content)
        self.assertNotIn(0, payload[24:24 + n])
        self.assertEqual(payload[24 + n], 0)
        self.assertEqual(payload[25 + n:], content)

    def test_three_deliveries_unfragmented(self):
        m = msg(200)
        cases = [  # (block, instructions written before the size)
            (local(m), b"\x00"),
            ({"hex": m.hex(), "delivery": "tunnel", "tunnel": 0x0A0B0C0D, "router": ROUTER.hex()},
             b"\x20\x0a\x0b\x0c\x0d" + ROUTER),
            ({"hex": m.hex(), "delivery": "router", "router": ROUTER.hex()}, b"\x40" + ROUTER),
        ]
        for block, head in cases:
            payloads, layout = build([block], tunnel_id=77)
            self.assertEqual(len(payloads), 1)
            self.check_frame(payloads[0], head + struct.pack(">H", 200) + m, 77)
            self.assertEqual(layout, [[{"message": 0, "first": True, "fragment": 0, "last": True, "size": 200}]])

    def test_message_filling_the_content_exactly(self):
        m = msg(1000)
        payloads, _ = build([local(m)])
        self.assertEqual(len(payloads), 1)
        self.assertEqual(payloads[0][24], 0, "no padding: the zero byte at offset 24")
        self.check_frame(payloads[0], b"\x00" + struct.pack(">H", 1000) + m)

    def test_one_byte_more_fragments(self):
        m = msg(1001, msg_id=0xA1B2C3D4)
        payloads, layout = build([local(m)])
        self.assertEqual(len(payloads), 2)
        # first fragment: flag with the fragmented bit, the header's ID bytes, 996 bytes
        self.check_frame(payloads[0], b"\x08\xa1\xb2\xc3\xd4" + struct.pack(">H", 996) + m[:996])
        # follow-on 1, last: 0x80 | 1 << 1 | 1
        self.check_frame(payloads[1], b"\x83\xa1\xb2\xc3\xd4" + struct.pack(">H", 5) + m[996:])
        self.assertEqual([[i["size"] for i in p] for p in layout], [[996], [5]])

    def test_tunnel_delivery_first_fragment(self):
        m = msg(1500, msg_id=7)
        payloads, _ = build([{"hex": m.hex(), "delivery": "tunnel", "tunnel": 5, "router": ROUTER.hex()}])
        head = b"\x28" + struct.pack(">I", 5) + ROUTER + struct.pack(">I", 7)
        first = 1003 - 37 - 6
        self.check_frame(payloads[0], head + struct.pack(">H", first) + m[:first])
        self.assertEqual(content_of(payloads[1])[:7], b"\x83" + struct.pack(">IH", 7, 1500 - first))

    def test_follow_on_sizes(self):
        # 996 bytes left after the first fragment: one last follow-on; 997: two
        for rest, sizes in ((996, [996]), (997, [996, 1])):
            _, layout = build([local(msg(996 + rest))])
            self.assertEqual([p[0]["size"] for p in layout[1:]], sizes)
            self.assertEqual([p[0]["last"] for p in layout[1:]], [False] * (len(sizes) - 1) + [True])

    def test_largest_message(self):
        m = msg(62708)
        payloads, layout = build([local(m)])
        follow = [p[0] for p in layout[1:]]
        self.assertEqual(len(follow), 62)    # 62708 - 996 = 61 * 996 + 956
        self.assertEqual([f["fragment"] for f in follow], list(range(1, 63)))
        self.assertEqual(follow[-1]["size"], 956)
        self.assertEqual(content_of(payloads[-1])[0], 0x80 | 62 << 1 | 1)
        self.assertEqual(bytes.fromhex(parse(payloads)["messages"][0]["hex"]), m)

    def test_small_messages_share_a_payload(self):
        ms = [msg(100 + i, msg_id=i) for i in range(5)]
        payloads, layout = build([local(m) for m in ms])
        self.assertEqual(len(payloads), 1)
        self.check_frame(payloads[0], b"".join(b"\x00" + struct.pack(">H", len(m)) + m for m in ms))
        self.assertEqual([i["message"] for i in layout[0]], [0, 1, 2, 3, 4])

    def test_flush_closes_the_open_payload(self):
        payloads, layout = build([local(msg(100)), {"flush": True}, local(msg(100))])
        self.assertEqual([[i["message"] for i in p] for p in layout], [[0], [2]])

    def test_close_early_rule(self):
        # after a 497-byte local message 503 content bytes are free; the second
        # message (full = 1 + L + 2) goes on in that payload unless nonFit =
        # (full + 7 * (full / 1003)) % 1003 is 0 or above 503, or 503 < full / 5
        cases = [  # (size of the first, size of the second, sizes per payload)
            (497, 600, [[497], [600]]),                      # nonFit 603 > 503
            (497, 1400, [[497, 496], [904]]),                # nonFit 407, 503 >= 280
            (497, 2006, [[497, 496], [996], [514]]),         # nonFit 17, 503 >= 401
            (497, 3000, [[497], [996], [996], [996], [12]]),  # 503 < 600
            (100, 1996, [[100], [996], [996], [4]]),         # nonFit 0
            (100, 1997, [[100, 893], [996], [108]]),         # nonFit 1
            (994, 40, [[994], [40]]),                        # 6 bytes left: nonFit 43 > 6
        ]
        for first, second, sizes in cases:
            _, layout = build([local(msg(first)), local(msg(second))])
            self.assertEqual([[i["size"] for i in p] for p in layout], sizes, (first, second))

    def test_no_zero_length_first_fragment_after_a_message(self):
        # with only instructions + 6 bytes left the rule always closes the payload first
        r = {"delivery": "router", "router": ROUTER.hex()}
        for size in (40, 200, 2000, 62000):
            _, layout = build([local(msg(1003 - 3 - 39)), dict(r, hex=msg(size).hex())])
            self.assertEqual(len(layout[0]), 1, size)
            self.assertNotEqual(layout[1][0]["size"], 0)

    def test_padding_never_zero(self):
        rng = model.Rng(None)
        for _ in range(20):
            self.assertNotIn(0, rng.nonzero(1003))


class RoundTrip(unittest.TestCase):
    def test_random_sizes_and_deliveries(self):
        rnd = random.Random(4)
        for run in range(30):
            blocks, expect = [], []
            for i in range(rnd.randint(1, 12)):
                size = rnd.choice([16, 17, 100, 980, 1000, 1001, 1003, 2000, 4000, rnd.randint(16, 9000)])
                m = msg(size, msg_id=rnd.getrandbits(32), fill=rnd.getrandbits(8))
                kind = rnd.choice(["local", "tunnel", "router"])
                block = {"hex": m.hex(), "delivery": kind}
                if kind != "local":
                    block["router"] = bytes(rnd.getrandbits(8) for _ in range(32)).hex()
                if kind == "tunnel":
                    block["tunnel"] = rnd.getrandbits(32)
                blocks.append(block)
                expect.append({k: block[k] for k in ("hex", "delivery", "tunnel", "router") if k in block})
            out = model.op_build({"messages": blocks, "seed": run})
            got = model.op_parse({"payloads": out["payloads"]})
            self.assertEqual([{k: v for k, v in m.items() if k != "payload"} for m in got["messages"]], expect)
            self.assertEqual(got["dropped"], [])
            self.assertEqual(got["pending"], {"current": None, "incomplete": [], "fragments": []})
            for p in out["payloads"]:
                p = bytes.fromhex(p)
                self.assertNotIn(0, p[24:p.index(0, 24)])


class EndpointRefusals(unittest.TestCase):
    def test_no_zero_byte(self):
        p = bytes(24) + b"\x01" * 1004
        self.assertEqual(parse([p])["dropped"], [{"payload": 0, "reason": "no zero byte"}])

    def test_any_flipped_bit_fails_the_checksum(self):
        payloads, _ = build([local(msg(300))])
        # IV, checksum and content are covered (content at 725-1027); the padding is not
        for offset in (4, 19, 20, 23, 725, 1027):
            bad = bytearray(payloads[0])
            bad[offset] ^= 0x10
            out = parse([bytes(bad)])
            self.assertEqual(out["messages"], [])
            self.assertEqual(out["dropped"][0]["reason"], "TunnelMessage: Checksum verification failed", offset)
        bad = bytearray(payloads[0])
        bad[600] = bad[600] % 255 + 1
        self.assertEqual(len(parse([bytes(bad)])["messages"]), 1)

    def test_fragmented_without_message_id(self):
        p = model.op_assemble({"items": [{"first": True, "msg_id": None, "data": msg(40).hex()}], "iv": IV.hex()})
        out = parse([bytes.fromhex(p["payload"])])
        self.assertEqual(out["dropped"][0]["reason"],
                         "TunnelMessage: Message is fragmented, but msgID is not presented")

    def test_inbound_refuses_tunnel_and_router(self):
        m = msg(100)
        payloads, _ = build([local(m), {"hex": m.hex(), "delivery": "tunnel", "tunnel": 3, "router": ROUTER.hex()},
                             {"hex": m.hex(), "delivery": "router", "router": ROUTER.hex()}])
        out = parse(payloads, inbound=True)
        self.assertEqual([x["delivery"] for x in out["messages"]], ["local"])
        self.assertEqual([d["reason"] for d in out["dropped"]],
                         ["TunnelMessage: Delivery type 'tunnel' arrived from an inbound tunnel, dropped",
                          "TunnelMessage: Delivery type 'router' arrived from an inbound tunnel, dropped"])
        out = parse(payloads)
        self.assertEqual([x["delivery"] for x in out["messages"]], ["local", "tunnel", "router"])
        self.assertEqual((out["messages"][1]["tunnel"], out["messages"][2]["router"]), (3, ROUTER.hex()))

    def test_expiry_only_at_a_transit_endpoint(self):
        now = 1_700_000_000_000
        cases = [(now - 60000, False), (now - 60001, True), (now + 180000, False), (now + 180001, True)]
        for expiration, expired in cases:
            payloads, _ = build([local(msg(100, expiration=expiration))])
            out = parse([{"hex": payloads[0].hex(), "now_ms": now}])
            self.assertEqual(len(out["messages"]), 0 if expired else 1, expiration - now)
            if expired:
                self.assertEqual(out["dropped"][0]["reason"], "TunnelMessage: Message expired")
            self.assertEqual(len(parse([{"hex": payloads[0].hex(), "now_ms": now}], inbound=True)["messages"]), 1)

    def test_unknown_delivery_type(self):
        p = model.op_assemble({"items": [{"first": True, "delivery": 3, "data": msg(40).hex()}], "iv": IV.hex()})
        self.assertEqual(parse([bytes.fromhex(p["payload"])])["dropped"][0]["reason"],
                         "TunnelMessage: Unknown delivery type 3")

    def test_fields_past_the_end_drop_the_rest(self):
        good = msg(40)
        cases = [  # items after one good message
            [{"first": True, "data": msg(40).hex(), "size": 2000}],              # size beyond the payload
            [{"first": False, "msg_id": 9, "fragment": 1, "data": "00" * 8, "size": 900}],
        ]
        for items in cases:
            p = model.op_assemble({"items": [{"first": True, "data": good.hex()}] + items, "iv": IV.hex()})
            out = parse([bytes.fromhex(p["payload"])])
            self.assertEqual([bytes.fromhex(m["hex"]) for m in out["messages"]], [good])
            self.assertEqual(out["dropped"][0]["reason"], "TunnelMessage: Fragment is too long")
            self.assertEqual(out["pending"], {"current": None, "incomplete": [], "fragments": []})
        # instructions cut by the end: a router delivery whose hash would pass offset 1028
        content = b"\x00" + struct.pack(">H", 1003 - 3 - 10) + msg(990)[:990] + b"\x40" + bytes(9)
        p = model.op_assemble({"content": content.hex(), "iv": IV.hex()})
        out = parse([bytes.fromhex(p["payload"])])
        self.assertEqual(len(out["messages"]), 1)
        self.assertEqual(out["dropped"][0]["reason"], "TunnelMessage: Fragment is too long")

    def test_shorter_than_a_header(self):
        p = model.op_assemble({"items": [{"first": True, "data": "14" * 15}], "iv": IV.hex()})
        self.assertEqual(parse([bytes.fromhex(p["payload"])])["dropped"][0]["reason"],
                         "message shorter than its header")

    def test_growth_past_the_largest_message(self):
        payloads, _ = build([local(msg(5000))])
        out = parse(payloads, max_size=4999)
        self.assertEqual(out["messages"], [])
        self.assertEqual(out["dropped"][0]["reason"], "exceeds max I2NP message size")
        self.assertEqual(len(parse(payloads, max_size=5000)["messages"]), 1)


class Reassembly(unittest.TestCase):
    def setUp(self):
        self.m = msg(2500, msg_id=0x55)
        self.payloads, _ = build([local(self.m)])   # first, follow-on 1, follow-on 2 (last)
        self.assertEqual(len(self.payloads), 3)

    def delivered(self, out):
        return [bytes.fromhex(x["hex"]) for x in out["messages"]]

    def test_whole_tunnel_data_messages(self):
        whole = [model.i2np_message(18, i, 0, p) for i, p in enumerate(self.payloads)]
        self.assertEqual(self.delivered(parse(whole)), [self.m])

    def test_reversed(self):
        out = parse(self.payloads[::-1])
        self.assertEqual(self.delivered(out), [self.m])
        self.assertEqual(out["messages"][0]["payload"], 2)
        self.assertEqual(out["pending"], {"current": None, "incomplete": [], "fragments": []})

    def test_follow_ons_first_then_first_fragment(self):
        out = parse([self.payloads[2], self.payloads[1], self.payloads[0]])
        self.assertEqual(self.delivered(out), [self.m])

    def test_duplicated(self):
        out = parse([p for p in self.payloads for _ in (0, 1)])
        self.assertEqual(self.delivered(out), [self.m])

    def test_higher_fragment_ends_the_current_message(self):
        out = parse([self.payloads[0], self.payloads[2], self.payloads[1]])
        self.assertEqual(out["messages"], [])
        self.assertEqual(out["pending"], {"current": None, "incomplete": [], "fragments": [[0x55, 1], [0x55, 2]]})

    def test_incomplete_message_completed_in_any_order(self):
        other = msg(100, msg_id=0x66)
        # the first fragment of 0x55, then another message's first fragment: 0x55 goes to the incomplete ones
        second, _ = build([local(msg(1500, msg_id=0x77))])
        out = parse([self.payloads[0], second[0], self.payloads[2], self.payloads[1], build([local(other)])[0][0]])
        self.assertEqual(self.delivered(out), [self.m, other])
        self.assertEqual(out["pending"]["incomplete"], [])

    def test_missing_fragment_ages_out(self):
        start = 1_000_000
        steps = [{"hex": self.payloads[2].hex(), "now_ms": start}, {"hex": self.payloads[0].hex(), "now_ms": start}]
        out = parse(steps + [{"cleanup": start + 8000}])
        self.assertEqual(out["pending"]["fragments"], [[0x55, 2]], "8000 ms old stays")
        # the current message is never aged; moving it to the incomplete ones ages it
        second, _ = build([local(msg(1500, msg_id=0x77))])
        out = parse(steps + [{"hex": second[0].hex(), "now_ms": start + 1}, {"cleanup": start + 8001}])
        self.assertEqual(out["pending"], {"current": 0x77, "incomplete": [], "fragments": []})

    def test_duplicate_fragment_keeps_the_first_copy(self):
        ep = model.Endpoint(False)
        ep.fragments[(0x55, 1)] = (False, 0, b"first copy")
        ep.follow_on(0x55, False, 1, b"second")
        self.assertEqual(ep.fragments[(0x55, 1)][2], b"first copy")


class LayerTest(unittest.TestCase):
    def test_layer_by_hand_and_inverse(self):
        layer_key, iv_key = bytes([1]) * 32, bytes([2]) * 32
        payloads, _ = build([local(msg(300))], tunnel_id=9)
        p = payloads[0]

        def ecb(data):
            e = Cipher(algorithms.AES(iv_key), modes.ECB()).encryptor()
            return e.update(data) + e.finalize()
        iv1 = ecb(p[4:20])
        e = Cipher(algorithms.AES(layer_key), modes.CBC(iv1)).encryptor()
        want = p[:4] + ecb(iv1) + e.update(p[20:]) + e.finalize()
        got = model.apply_layers(p, [(layer_key, iv_key)], True)
        self.assertEqual(got, want)
        keys = [(bytes([i]) * 32, bytes([i + 50]) * 32) for i in range(8)]
        layered = model.apply_layers(p, keys, True)
        self.assertEqual(model.apply_layers(layered, keys[::-1], False), p)


class Interface(unittest.TestCase):
    def test_json_lines(self):
        m = msg(3000)
        build_req = {"op": "build", "messages": [local(m)], "seed": 3}
        lines = [json.dumps(build_req), json.dumps({"op": "nope"}), "{not json",
                 json.dumps({"op": "i2np", "type": 20, "id": 1, "expiration": 2, "payload": "abcd"})]
        p = subprocess.run([sys.executable, SCRIPT], input="\n".join(lines) + "\n", capture_output=True,
                           text=True, timeout=60)
        out = p.stdout.splitlines()
        self.assertEqual(p.returncode, 0)
        self.assertEqual(len(out), 4, out)
        built = json.loads(out[0])
        self.assertEqual(built, model.op_build(build_req), "deterministic from the seed")
        self.assertTrue(out[1].startswith("ERROR") and out[2].startswith("ERROR"))
        self.assertEqual(json.loads(out[3])["hex"],
                         (struct.pack(">BIQH", 20, 1, 2, 2) + hashlib.sha256(b"\xab\xcd").digest()[:1]).hex() + "abcd")
        parsed = model.handle(json.dumps({"op": "parse", "payloads": built["payloads"]}))
        self.assertEqual(json.loads(parsed)["messages"][0]["hex"], m.hex())


if __name__ == "__main__":
    unittest.main(verbosity=1)
