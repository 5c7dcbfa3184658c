#!/usr/bin/env python3
"""Self-test of datagram_codec.py: round trips of every datagram kind, damaged
datagrams refused where the receiver checks them, signatures checked with
`cryptography` directly, the receiver's length limits at their edges, and the
command line. Plain python3, no pytest."""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "data", "py"))
import datagram_codec as dc  # noqa: E402
import keyfile  # noqa: E402
import leaseset  # noqa: E402
import routerinfo as ri  # noqa: E402

from cryptography.exceptions import InvalidSignature  # noqa: E402
from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import dsa  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey  # noqa: E402

CODEC = os.path.join(HERE, "datagram_codec.py")
NOW = 1800000000                  # network time in seconds for offline expiry checks
OFFLINE = {"expires": NOW + 3600}
HELLO = b"hello datagram".hex()
FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL: " + what)


def build(**spec):
    return dc.build(spec)


def read(built, **kw):
    kw.setdefault("now", NOW)
    return dc.verify(bytes.fromhex(built["datagram"]), built["protocol"], **kw)


def read_hex(datagram, protocol):
    return dc.verify(datagram, protocol, now=NOW)


# ------------------------------------------------------------ round trips

ROUND_TRIPS = [
    ("v1 Ed25519", dict(version=1, payload=HELLO), None),
    ("v1 DSA-SHA1", dict(version=1, signing_type=0, payload=HELLO), None),
    ("v1 ECDSA-P256", dict(version=1, signing_type=1, payload=HELLO), None),
    ("v1 empty payload", dict(version=1, payload=""), None),
    ("v2 plain", dict(version=2, payload=HELLO), None),
    ("v2 DSA-SHA1", dict(version=2, signing_type=0, payload=HELLO), None),
    ("v2 options", dict(version=2, payload=HELLO, options={"seqn": "1", "flags": "6"}),
     {"seqn": "1", "flags": "6"}),
    ("v2 offline", dict(version=2, payload=HELLO, offline=OFFLINE), None),
    ("v2 DSA identity, Ed25519 transient", dict(version=2, signing_type=0, payload=HELLO,
                                                offline=OFFLINE), None),
    ("v2 options and offline", dict(version=2, payload=HELLO, options={"a": "b"}, offline=OFFLINE),
     {"a": "b"}),
    ("v2 empty payload with options", dict(version=2, payload="", options={"k": "v"}), {"k": "v"}),
    ("v3", dict(version=3, payload=HELLO), None),
    ("v3 options", dict(version=3, payload=HELLO, options={"acked": "1,2", "seqn": "3"}),
     {"acked": "1,2", "seqn": "3"}),
    ("v3 empty options", dict(version=3, payload=HELLO, options={}), {}),
    ("raw", dict(version="raw", payload=HELLO), None),
    ("raw empty", dict(version="raw", payload=""), None),
]


def test_round_trips():
    for name, spec, options in ROUND_TRIPS:
        built = dc.build(spec)
        r = read(built, expect_destination=built["destination"])
        check(r["accepted"] and r["errors"] == [], name + ": accepted " + str(r["errors"]))
        check(r["payload"] == spec["payload"], name + ": payload")
        check(r["options"] == options, name + ": options %s" % r["options"])
        check(r["protocol"] == {1: 17, "raw": 18, 2: 19, 3: 20}[spec["version"]], name + ": protocol")
        if spec["version"] != "raw":
            check(r["sender_hash"] == built["ident_hash"], name + ": sender hash")
            check(r["expected_destination_match"] is True, name + ": expected destination")
        if spec["version"] in (1, 2):
            check(r["sender"] == built["destination"], name + ": sender")
            check(r["signature_valid"] is True, name + ": signature")
        if spec["version"] in (2, 3):
            want = spec["version"] | (0x10 if options is not None else 0) | \
                (0x20 if "offline" in spec else 0)
            check(r["flags"] == want, name + ": flags %#x" % r["flags"])
        datagram = bytes.fromhex(built["datagram"])
        check(datagram[built["payload_offset"]:][:len(spec["payload"]) // 2].hex() == spec["payload"],
              name + ": payload offset")
        # the same through a Data-message payload, compressed and stored (an
        # empty raw datagram inflates to nothing, which the receiver refuses)
        for level in (0, 9) if datagram else ():
            wrapped = dc.build(dict(spec, data_message=True, from_port=1234, to_port=53,
                                    gzip_level=level))
            check(wrapped["datagram"] == built["datagram"], name + ": deterministic")
            w = dc.verify_data_message(bytes.fromhex(wrapped["data_message"]), None, now=NOW)
            check(w["accepted"] and w["payload"] == spec["payload"] and w["options"] == options,
                  name + ": data message level %d %s" % (level, w["errors"]))
            check((w["from_port"], w["to_port"], w["protocol"]) == (1234, 53, built["protocol"]),
                  name + ": ports and protocol")


def test_v2_flag_bytes_as_this_system_sends_them():
    datagram = bytes.fromhex(build(version=2, payload=HELLO)["datagram"])
    ident_len = ri.parse_identity(datagram)["length"]
    check(datagram[ident_len:ident_len + 2] == b"\x00\x02", "v2 flags 00 02")
    v3 = bytes.fromhex(build(version=3, options={"x": "y"})["datagram"])
    check(v3[32:34] == b"\x00\x13", "v3 flags with options 00 13")
    check(bytes.fromhex(build(version=3)["datagram"])[32:34] == b"\x00\x03", "v3 flags 00 03")
    empty = bytes.fromhex(build(version=3, options={})["datagram"])
    check(empty[32:36] == b"\x00\x13\x00\x00", "v3 empty options: bit 4 and a 2-byte Mapping")


def test_sender_hash_override():
    other = hashlib.sha256(b"ratchet peer").digest()
    built = build(version=3, payload=HELLO, sender_hash=other.hex())
    r = read(built)
    check(r["accepted"] and r["sender_hash_hex"] == other.hex(), "v3 sender hash override")
    check("error" in dc.run(["build", json.dumps({"version": 3, "sender_hash": "00"})]),
          "v3 short sender hash refused")


# ---------------------------------------------------- independent signatures

def test_signatures_with_cryptography_directly():
    # Ed25519, version 1: the key is the last 32 bytes of the 128-byte signing area
    built = build(version=1, payload=HELLO)
    d = bytes.fromhex(built["datagram"])
    pub = Ed25519PublicKey.from_public_bytes(d[352:384])
    pub.verify(d[391:455], bytes.fromhex(HELLO))
    # version 2: over the sender's hash, the flags and the payload
    built = build(version=2, payload=HELLO)
    d = bytes.fromhex(built["datagram"])
    Ed25519PublicKey.from_public_bytes(d[352:384]).verify(
        d[-64:], hashlib.sha256(d[:391]).digest() + b"\x00\x02" + bytes.fromhex(HELLO))
    # DSA-SHA1, version 1: over the SHA-256 digest of the payload
    built = build(version=1, signing_type=0, payload=HELLO)
    d = bytes.fromhex(built["datagram"])
    check(len(d) == 387 + 40 + len(HELLO) // 2, "DSA identity has no certificate")
    params = dsa.DSAParameterNumbers(ri.DSA_P, ri.DSA_Q, ri.DSA_G)
    key = dsa.DSAPublicNumbers(int.from_bytes(d[256:384], "big"), params).public_key()
    sig = encode_dss_signature(int.from_bytes(d[387:407], "big"), int.from_bytes(d[407:427], "big"))
    key.verify(sig, hashlib.sha256(bytes.fromhex(HELLO)).digest(), hashes.SHA1())
    try:
        key.verify(sig, bytes.fromhex(HELLO), hashes.SHA1())
        check(False, "DSA v1 must not verify over the payload itself")
    except InvalidSignature:
        pass
    # offline: the block under the identity, the datagram under the transient key
    built = build(version=2, payload=HELLO, offline=OFFLINE)
    d = bytes.fromhex(built["datagram"])
    block = bytes.fromhex(built["offline"]["block"])
    check(d[391:393] == b"\x00\x22" and d[393:393 + len(block)] == block, "offline block placement")
    check(block[:4] == OFFLINE["expires"].to_bytes(4, "big") and block[4:6] == b"\x00\x07",
          "offline block expiry and type")
    Ed25519PublicKey.from_public_bytes(d[352:384]).verify(block[38:], block[:38])
    Ed25519PublicKey.from_public_bytes(block[6:38]).verify(
        d[-64:], hashlib.sha256(d[:391]).digest() + d[391:-64])


# ------------------------------------------------------------- damage

def test_tampered_datagrams_fail():
    cases = [
        ("v1 payload", dict(version=1, payload=HELLO, flip=[-1]),
         "Datagram signature verification failed"),
        ("v1 signature", dict(version=1, payload=HELLO, flip=[400]),
         "Datagram signature verification failed"),
        ("v1 signing key", dict(version=1, payload=HELLO, flip=[360]),
         "Datagram signature verification failed"),
        ("v1 DSA payload", dict(version=1, signing_type=0, payload=HELLO, flip=[-1]),
         "Datagram signature verification failed"),
        ("v1 DSA signed without digest", dict(version=1, signing_type=0, payload=HELLO,
                                              dsa_digest=False),
         "Datagram signature verification failed"),
        ("v2 payload", dict(version=2, payload=HELLO, flip=[-65]),
         "Datagram: datagram2 signature verification failed"),
        ("v2 identity filler (changes the signed hash)", dict(version=2, payload=HELLO, flip=[0]),
         "Datagram: datagram2 signature verification failed"),
        ("v2 flags bit 6", dict(version=2, payload=HELLO, flags=0x42, flip=[392]),
         "Datagram: datagram2 signature verification failed"),
        ("v2 option value", dict(version=2, payload=HELLO, options={"k": "v"}, flip=[397]),
         "Datagram: datagram2 signature verification failed"),
        ("v2 signature", dict(version=2, payload=HELLO, flip=[-1]),
         "Datagram: datagram2 signature verification failed"),
        ("v2 offline expiry", dict(version=2, payload=HELLO, offline=OFFLINE, flip=[396]),
         "Datagram: datagram2 offline signature failed"),
        ("v2 transient key", dict(version=2, payload=HELLO, offline=OFFLINE, flip=[400]),
         "Datagram: datagram2 offline signature failed"),
        ("v2 offline payload", dict(version=2, payload=HELLO, offline=OFFLINE, flip=[-65]),
         "Datagram: datagram2 signature verification failed"),
        ("v2 block by a foreign key", dict(version=2, payload=HELLO,
                                           offline=dict(OFFLINE, block_signer_seed="other")),
         "Datagram: datagram2 offline signature failed"),
        ("v2 expired block", dict(version=2, payload=HELLO, offline={"expires": NOW - 1}),
         "Datagram: datagram2 offline signature failed"),
        ("v2 offline signature cut", dict(version=2, payload=HELLO, offline=OFFLINE, truncate=1),
         "Datagram: datagram2 signature verification failed"),
    ]
    for name, spec, error in cases:
        r = read(dc.build(spec))
        check(not r["accepted"] and r["errors"] == [error], name + ": " + str(r["errors"]))
        check(r["payload"] is None or r["signature_valid"] is False, name + ": signature flag")
    # a valid v2 block that expires exactly now still reads
    r = read(build(version=2, payload=HELLO, offline={"expires": NOW}))
    check(r["accepted"], "offline block expiring this second")
    # a v2 datagram verified as if it were version 1, and a v1 as if version 2
    v2 = build(version=2, payload=HELLO)
    check(not read_hex(bytes.fromhex(v2["datagram"]), 17)["accepted"], "v2 read as v1")
    v1 = build(version=1, payload=HELLO * 2)
    check(not read_hex(bytes.fromhex(v1["datagram"]), 19)["accepted"], "v1 read as v2")
    # another destination
    other = build(version=1, payload=HELLO, seed="other")
    r = read(build(version=1, payload=HELLO), expect_destination=other["destination"])
    check(not r["accepted"] and r["expected_destination_match"] is False
          and r["errors"] == ["[sender is not the expected destination]"], "expected destination")
    r = read(build(version=3, payload=HELLO), expect_destination=other["destination"])
    check(not r["accepted"] and r["expected_destination_match"] is False, "v3 expected destination")


def test_data_message_damage():
    built = build(version=1, payload=HELLO, data_message=True, to_port=7)
    p = bytearray(bytes.fromhex(built["data_message"]))
    bad_len = bytes(p[:3]) + bytes([p[3] + 1]) + bytes(p[4:])
    r = dc.verify_data_message(bad_len, None, now=NOW)
    check(r["errors"] == ["Destination: Data message length %d exceeds buffer length %d"
                          % (len(p) - 3, len(p))], "length one past the buffer " + str(r["errors"]))
    p[20] ^= 0xFF
    r = dc.verify_data_message(bytes(p), None, now=NOW)
    check(r["errors"] == ["Datagram: decompression failed"], "corrupt deflate " + str(r["errors"]))
    r = dc.verify_data_message(bytes.fromhex(built["data_message"]), 19, now=NOW)
    check(not r["accepted"] and "[protocol 17 in the header, 19 expected]" in r["errors"],
          "protocol disagreement")
    unknown = dc.verify(b"x", 21)
    check(unknown["errors"] == ["Datagram: unknown protocol type 21"], "unknown protocol")
    check(dc.verify_data_message(b"\x00\x00", None)["errors"] == ["[shorter than the length field]"],
          "two bytes")
    short = b"\x00\x00\x00\x05" + b"\x1f\x8b\x08\x00\x00"
    check(dc.verify_data_message(short, None)["errors"] == ["[gzip member shorter than its header]"],
          "short member")


# ------------------------------------------------------------ boundaries

def test_size_boundaries():
    # version 2: 432 bytes or less is refused; a DSA identity (387) + flags (2)
    # + DSA signature (40) leaves 3 payload bytes at 432
    at_432 = build(version=2, signing_type=0, payload="aabbcc")
    check(len(at_432["datagram"]) // 2 == 432, "432-byte v2")
    r = read(at_432)
    check(r["errors"] == ["Datagram: datagram2 is too short 432"], "432 refused " + str(r["errors"]))
    r = read(build(version=2, signing_type=0, payload="aabbccdd"))
    check(r["accepted"] and r["length"] == 433 and r["payload"] == "aabbccdd", "433 passes")
    # version 2 whose offline block leaves no room for the signature
    cut = build(version=2, payload="", offline=OFFLINE, truncate=64)
    r = read(cut)
    need = len(cut["datagram"]) // 2 + 64
    check(r["errors"] == ["Datagram: datagram2 is too short %d expected %d" % (need - 64, need)],
          "v2 no room for the signature " + str(r["errors"]))
    # version 2 options whose size runs past the end
    opts = build(version=2, payload="", options={"k": "v"}, options_length=1000)
    r = read(opts)
    check(r["errors"] == ["Datagram: datagram2 is too short %d expected %d"
                          % (len(opts["datagram"]) // 2, 391 + 2 + 2 + 1000)],
          "v2 options past the end " + str(r["errors"]))
    # version 3: 34 bytes are enough (empty payload), 33 are not
    r = read(build(version=3, payload=""))
    check(r["accepted"] and r["length"] == 34 and r["payload"] == "", "34-byte v3")
    r = read(build(version=3, payload="", truncate=1))
    check(r["errors"] == ["Datagram: datagram3 is too short 33"], "33-byte v3 " + str(r["errors"]))
    r = read(build(version=3, payload="", options={}, truncate=1))
    check(r["errors"] == ["Datagram: datagram3 can't read options"], "v3 one option byte")
    v3 = build(version=3, payload="", options={"k": "v"}, truncate=1)
    r = read(v3)
    check(r["errors"] == ["Datagram: datagram3 is too short 41 expected 42"],
          "v3 options past the end " + str(r["errors"]))
    # version 1: identity plus signature exactly, and one byte less
    r = read(build(version=1, payload=""))
    check(r["accepted"] and r["length"] == 391 + 64, "v1 of identity and signature")
    r = read(build(version=1, payload="", truncate=1))
    check(r["errors"] == ["[shorter than identity and signature]"], "v1 one byte short")
    r = read_hex(bytes(386), 17)
    check(r["errors"] == ["[identity does not parse]"], "386 bytes are no identity")
    # inflation: 32768 bytes fit the receiver's buffer, one more does not,
    # stored or compressed
    for level in (0, 9):
        for size, ok in ((dc.INFLATE_LIMIT, True), (dc.INFLATE_LIMIT + 1, False)):
            built = build(version="raw", payload="ab" * size, data_message=True, gzip_level=level)
            r = dc.verify_data_message(bytes.fromhex(built["data_message"]), 18)
            check(r["accepted"] == ok and (ok or r["errors"] == ["Datagram: decompression failed"]),
                  "inflate %d at level %d" % (size, level))
    empty = build(version="raw", payload="", data_message=True)
    r = dc.verify_data_message(bytes.fromhex(empty["data_message"]), 18)
    check(r["errors"] == ["Datagram: decompression failed"], "a member that inflates to nothing")


# ------------------------------------------------ keys and other helpers

def test_key_files_read_by_the_key_file_reader():
    for spec in (dict(version=1), dict(version=1, signing_type=0),
                 dict(version=2, offline=OFFLINE)):
        built = dc.build(spec)
        facts = dict(kv.split("=", 1) for kv in keyfile.read_keyfile(bytes.fromhex(built["keys"])).split())
        check(int(facts["len"]) == len(built["keys"]) // 2, "key file length %s" % spec)
        check(facts["signing_key_ok"] == "1", "key file signing key %s" % spec)
        check(facts["hash"] == built["ident_hash"], "key file identity %s" % spec)
        check(facts["offline"] == ("1" if "offline" in spec else "0"), "key file offline %s" % spec)
        if "offline" in spec:
            check(facts["block_ok"] == "1" and facts["expires"] == str(OFFLINE["expires"]),
                  "key file offline block")


def test_same_destination_as_the_lease_set_writer():
    built = build(version=3, seed="peer")
    record = leaseset.write({"kind": "ls2", "seed": "peer", "published": NOW})
    identity = ri.b64decode(built["destination"].encode(), 4096)
    check(record.startswith(identity), "lease set of the same destination")
    x25519 = X25519PrivateKey.from_private_bytes(bytes.fromhex(built["ls2_x25519_private"]))
    check(x25519.public_key().public_bytes_raw() in record, "lease set carries the X25519 key")


def test_command_line():
    built = build(version=2, payload=HELLO, options={"z": "1", "a": "2"})
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump({"version": 2, "payload": HELLO, "options": {"z": "1", "a": "2"}}, f)
    try:
        out = subprocess.run([sys.executable, CODEC, "build", f.name], capture_output=True,
                             text=True, check=True).stdout
        check(json.loads(out) == built, "build from a file")
    finally:
        os.unlink(f.name)
    requests = [
        "build " + json.dumps({"version": 1, "payload": HELLO}),
        "verify %s --protocol 19 --expect-destination %s" % (built["datagram"], built["destination"]),
        "verify %s --protocol 17" % build(version=1, payload=HELLO, flip=[-1])["datagram"],
        "verify %s --data-message" % build(version=3, options={"q": "r"}, data_message=True,
                                           from_port=9, to_port=10)["data_message"],
        "build {not json",
        "verify nothex --protocol 17",
        "verify 00 --protocol",
        "nonsense",
    ]
    proc = subprocess.run([sys.executable, CODEC], input="\n".join(requests) + "\n",
                          capture_output=True, text=True)
    lines = proc.stdout.splitlines()
    check(proc.returncode == 0 and proc.stderr == "" and len(lines) == len(requests),
          "one line per request: %r" % proc.stderr)
    if len(lines) != len(requests):
        return
    got = [json.loads(line) for line in lines]
    check(got[0]["datagram"] == build(version=1, payload=HELLO)["datagram"], "stdin build")
    check(got[1]["accepted"] and list(got[1]["options"]) == ["z", "a"], "options in wire order")
    check(got[2]["signature_valid"] is False and not got[2]["accepted"], "stdin damaged v1")
    check(got[3]["accepted"] and got[3]["options"] == {"q": "r"} and
          (got[3]["from_port"], got[3]["to_port"], got[3]["protocol"]) == (9, 10, 20),
          "stdin data message")
    check("error" in got[4] and got[5]["errors"] == ["[not hex]"] and "error" in got[6]
          and "error" in got[7], "errors as JSON")


def main():
    for name, fn in sorted(globals().items()):
        if name.startswith("test_") and callable(fn):
            try:
                fn()
            except Exception as e:  # a crash is a failure of that test, not of the run
                check(False, "%s raised %r" % (name, e))
    if FAILURES:
        print("%d failed" % len(FAILURES))
        return 1
    print("datagram_codec self-test: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
