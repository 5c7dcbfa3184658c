#!/usr/bin/env python3
"""Independent writer and reader of I2P datagrams: repliable versions 1, 2 and
3 and raw datagrams, as the content of a Data message's gzip member.

Written from the protocol description alone, as a cross-check for the C++
datagram endpoint. The writer is deterministic: every key comes from the
spec's seed (the identities, signing keys and offline blocks of
tests/data/py/leaseset.py, so the same seed gives the same destination there).
The reader never raises: it prints what it read and why a receiver would drop
the datagram.

Formats (integers big-endian; "identity" is the serialised identity, 387
bytes plus its certificate; S is a signature length):
  version 1, protocol 17: identity | signature (S of the identity) | payload
      signed: the payload, or for signing type 0 (DSA-SHA1) the 32-byte
      SHA-256 digest of the payload
  version 2, protocol 19: identity | flags (2) | [options Mapping] |
      [offline block] | payload | signature (S of the transient key when
      there is an offline block, else of the identity)
      flags: bits 0-3 the version (2), bit 4 options, bit 5 offline block
      signed: SHA-256 of the sender's identity (not transmitted), then every
      byte from the flags up to the signature; DSA signs these bytes as they
      are (no digest step)
      offline block: expiry (4, seconds) | transient signing type (2) |
      transient key | signature by the identity over those three fields
  version 3, protocol 20: SHA-256 of the sender's identity (32) | flags (2) |
      [options Mapping] | payload; flags: bits 0-3 the version (3), bit 4
      options; no signature (a receiver trusts it only over a ratchet session
      whose key matches the sender's lease set, which this reader cannot see)
  raw, protocol 18: the payload alone
  Mapping: 2-byte size, then items len(1) key "=" len(1) value ";"

CLI (every command prints one line of JSON):
  datagram_codec.py build SPEC      SPEC is JSON text, a file name or "-"
  datagram_codec.py verify HEX [--protocol N] [--data-message]
                                    [--expect-destination B64] [--now SECONDS]
  datagram_codec.py                 no arguments: one command per line on
                                    standard input ("build {json}" or
                                    "verify HEX [options]"), one JSON line out
                                    for each, in order

Build spec (JSON object; every key optional):
  version         1 (default), 2, 3 or "raw"
  seed            text all keys derive from (default "vantro")
  signing_type    7 Ed25519 (default) or 0 DSA-SHA1 (1 to 3, ECDSA, work too)
  crypto_type     crypto type in the identity's key certificate (default 4;
                  a DSA-SHA1 identity has no key certificate: 387 bytes)
  payload         hex of the payload (default empty)
  options         versions 2 and 3: {key: value} written in the given order
                  (sort it yourself for the canonical key order); present,
                  even as {}, sets bit 4. options_raw: hex of the items
                  instead; options_length: a size field other than the items'
  offline         version 2: {expires* (seconds), type (transient signing
                  type, default 7), seed (transient key, default seed +
                  "/transient"), block_signer_seed (a foreign key signs the
                  block)}; sets bit 5 and signs the datagram with the
                  transient key
  flags           versions 2 and 3: the 16-bit flags value written instead
                  of the computed one (the signature covers what is written)
  sender_hash     version 3: hex of the 32-byte hash to write instead of the
                  seed's destination's
  dsa_digest      version 1 with DSA-SHA1: false signs the payload itself
                  instead of its SHA-256 digest (default true), to make a
                  datagram a receiver must refuse
  flip            byte offsets (negative from the end) of the datagram to
                  damage after signing; truncate: bytes to cut from the end;
                  append: hex bytes to add
  data_message    true: also wrap the datagram as a Data-message payload
                  (4-byte length, gzip member with the ports in the
                  modification time and the protocol in the OS byte), with
                  from_port, to_port (default 0) and gzip_level (default 9;
                  0 gives stored blocks)

Build output (JSON object):
  datagram        hex of the datagram (the gzip member's content)
  protocol        17, 18, 19 or 20
  version         the datagram's version as built (1, 2, 3 or "raw")
  destination     I2P base64 of the sender's identity (also for version 3
                  and raw, where it is not transmitted)
  ident_hash      I2P base64 of its SHA-256; ident_hash_hex: the same in hex
  keys            hex of the sender's private-key file (identity, encryption
                  private key, signing private key; with offline keys the
                  signing key is zeros and the offline block and transient
                  private key follow), so that a C++ test can sign as this
                  destination and compare bytes (Ed25519 is deterministic)
  ls2_x25519_private  hex of the X25519 private key whose public key a
                  LeaseSet2 from leaseset.py write (kind ls2, same seed,
                  signing_type and crypto_type, default keys) offers
  signed          hex of the bytes the signature covers (versions 1 and 2)
  signature       hex of the signature (versions 1 and 2)
  payload_offset  where the payload starts in the datagram
  offline         version 2 with offline: {expires, transient_type,
                  transient_key (hex), block (hex)}
  data_message    hex of the Data-message payload, when asked for
  error           only on a spec that cannot be built (then nothing else)

Verify: HEX is the datagram, with --protocol N (17 to 20) saying which kind;
with --data-message HEX is a whole Data-message payload and the ports and
protocol come from its gzip header (--protocol, if given, must agree).
--expect-destination compares the sender (version 3: its hash) with a
destination in I2P base64. --now is the network time in seconds for the
offline block's expiry (default the local clock). The reader applies the
receiver's own limits: a version 2 datagram of 432 bytes or less, a version 3
one below 34 bytes and a gzip member that inflates to more than 32768 bytes or
to nothing are refused.

Verify output (JSON object; fields that do not apply are null):
  accepted        true when a receiver would deliver the payload (for
                  version 3: if its ratchet-session check passes)
  errors          why not: the receiver's log line, or a bracketed note where
                  it drops silently or where this reader adds a check; [] when
                  accepted
  protocol, version  the kind read (version "raw" for 18)
  from_port, to_port  with --data-message
  length          datagram length
  sender          I2P base64 of the sender's identity (versions 1 and 2)
  sender_hash     I2P base64 of its hash (versions 1 to 3); sender_hash_hex
  signing_type    of the identity (versions 1 and 2)
  flags           the 16-bit flags value (versions 2 and 3)
  options         {key: value} in wire order, first occurrence of a key wins,
                  when bit 4 is set; options_length: bytes of the Mapping
                  with its size field
  offline         {expires, transient_type, transient_key (hex)} when bit 5
                  is set and the block reads
  payload         hex of the payload
  signature_valid true/false for versions 1 and 2 once the signature is
                  reached; null otherwise
  expected_destination_match  true/false with --expect-destination
Bracketed notes: "[identity does not parse]", "[shorter than identity and
signature]" (silent drops of a receiver), "[sender is not the expected
destination]", "[expected destination does not decode]", "[protocol P in the
header, N expected]", "[shorter than the length field]", "[gzip member shorter
than its header]", "[not hex]", "[--protocol is needed without
--data-message]"; a command line that does not parse gives {"error": ...}.

Import (from another script, with this folder on sys.path):
  build(spec) -> the build output dict (raises ValueError/KeyError on a bad spec)
  verify(datagram bytes, protocol, expect_destination=None, now=None) -> dict
  verify_data_message(payload bytes, protocol=None, expect_destination=None,
                      now=None) -> dict
  inflate(gzip member) -> bytes, or None where a receiver would refuse it
  run(argv list) -> the dict one command line prints
"""
import argparse
import hashlib
import json
import os
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "data", "py"))
sys.path.insert(0, HERE)
try:
    from cryptography.hazmat.primitives.serialization import (Encoding, NoEncryption,
                                                              PrivateFormat)
    import leaseset as ls  # noqa: E402  deterministic keys, identities, offline blocks
    import routerinfo as ri  # noqa: E402  identity reading, signature checks, base64
except ImportError as e:
    print("SKIP: python3 cryptography is missing (%s)" % e)
    sys.exit(0)
import data_payload  # noqa: E402

PROTOCOL_V1, PROTOCOL_RAW, PROTOCOL_V2, PROTOCOL_V3 = 17, 18, 19, 20
PROTOCOLS = {1: PROTOCOL_V1, "raw": PROTOCOL_RAW, 2: PROTOCOL_V2, 3: PROTOCOL_V3}
VERSIONS = {p: v for v, p in PROTOCOLS.items()}
FLAG_OPTIONS, FLAG_OFFLINE = 0x0010, 0x0020
V2_MIN_LENGTH = 433        # a receiver refuses version 2 datagrams of 432 bytes or less
V3_MIN_LENGTH = 34         # hash and flags
INFLATE_LIMIT = 32768      # a receiver inflates into a buffer of this size
HASH_LEN = 32


def be(value, n):
    return int(value).to_bytes(n, "big")


def rd(buf, pos, n):
    return int.from_bytes(buf[pos:pos + n], "big")


# ------------------------------------------------------------------ writer

class Sender:
    """The destination a seed describes, with its private-key file."""

    def __init__(self, seed, signing_type, crypto_type):
        self.seed = seed
        self.key = ls.SigningKey(signing_type, seed)
        self.crypto_type = crypto_type
        self.identity = ls.build_identity(self.key, crypto_type, seed)
        self.hash = hashlib.sha256(self.identity).digest()

    def key_file(self, offline_block=b"", transient=None):
        ident = ri.parse_identity(self.identity)
        enc_len = {0: 256, 1: 256}.get(ident["crypto_type"], 32)
        out = self.identity + ls.rand(self.seed, "identity-encryption-private", enc_len)
        if transient is None:
            return out + signing_private(self.key)
        return out + bytes(len(signing_private(self.key))) + offline_block + signing_private(transient)


def signing_private(key):
    """Private key bytes of a leaseset.SigningKey, as a key file holds them."""
    if hasattr(key, "_ed"):
        return key._ed.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())
    if hasattr(key, "_ec"):
        return be(key._ec.private_numbers().private_value, key.signature_length // 2)
    return be(key._x, 20)


def _options(spec):
    if "options_raw" in spec:
        wire = {"properties_raw": spec["options_raw"]}
    else:
        wire = {"properties": spec["options"] or {}}
    if "options_length" in spec:
        wire["properties_length"] = spec["options_length"]
    return ls._mapping(wire)


def _flags_and_options(spec, version):
    """The flags value without the offline bit, and the options' wire form;
    options given, even empty, set bit 4."""
    if "options" in spec or "options_raw" in spec:
        return version | FLAG_OPTIONS, _options(spec)
    return version, b""


def _build_v1(spec, sender, out):
    payload = bytes.fromhex(spec.get("payload", ""))
    signed = payload
    if sender.key.type == 0 and spec.get("dsa_digest", True):
        signed = hashlib.sha256(payload).digest()
    signature = sender.key.sign(signed)
    out.update(signed=signed.hex(), signature=signature.hex(),
               payload_offset=len(sender.identity) + len(signature))
    return sender.identity + signature + payload


def _build_v2(spec, sender, out):
    flags, body = _flags_and_options(spec, 2)
    signer = sender.key
    offline = spec.get("offline")
    if offline:
        flags |= FLAG_OFFLINE
        block, signer = ls._offline_block(sender.key, offline, sender.seed)
        body += block
        out["offline"] = {"expires": offline["expires"], "transient_type": signer.type,
                          "transient_key": signer.public.hex(), "block": block.hex()}
        out["keys"] = sender.key_file(block, signer).hex()
    flags = spec.get("flags", flags)
    unsigned = be(flags, 2) + body + bytes.fromhex(spec.get("payload", ""))
    signed = sender.hash + unsigned
    signature = signer.sign(signed)
    out.update(signed=signed.hex(), signature=signature.hex(),
               payload_offset=len(sender.identity) + 2 + len(body))
    return sender.identity + unsigned + signature


def _build_v3(spec, sender, out):
    flags, options = _flags_and_options(spec, 3)
    flags = spec.get("flags", flags)
    sender_hash = bytes.fromhex(spec["sender_hash"]) if "sender_hash" in spec else sender.hash
    if len(sender_hash) != HASH_LEN:
        raise ValueError("sender_hash must be 32 bytes")
    out["payload_offset"] = HASH_LEN + 2 + len(options)
    return sender_hash + be(flags, 2) + options + bytes.fromhex(spec.get("payload", ""))


def build(spec):
    """The datagram a spec describes, as the dict the CLI prints; raises
    ValueError (or KeyError) on a spec that cannot be built."""
    version = spec.get("version", 1)
    if version not in PROTOCOLS:
        raise ValueError("version must be 1, 2, 3 or \"raw\"")
    sender = Sender(spec.get("seed", "vantro"), spec.get("signing_type", 7),
                    spec.get("crypto_type", 4))
    out = {"version": version, "protocol": PROTOCOLS[version],
           "destination": ri.b64encode(sender.identity), "ident_hash": ri.b64encode(sender.hash),
           "ident_hash_hex": sender.hash.hex(), "keys": sender.key_file().hex(),
           "ls2_x25519_private": ls.rand(sender.seed, "crypto-4", 32).hex(),
           "signed": None, "signature": None, "offline": None, "data_message": None}
    if version == 1:
        datagram = _build_v1(spec, sender, out)
    elif version == 2:
        datagram = _build_v2(spec, sender, out)
    elif version == 3:
        datagram = _build_v3(spec, sender, out)
    else:
        datagram = bytes.fromhex(spec.get("payload", ""))
        out["payload_offset"] = 0
    datagram = ls._tamper(datagram, spec)
    out["datagram"] = datagram.hex()
    if spec.get("data_message"):
        out["data_message"] = data_payload.payload(spec.get("from_port", 0), spec.get("to_port", 0),
                                                   out["protocol"], datagram,
                                                   spec.get("gzip_level", 9)).hex()
    return out


# ------------------------------------------------------------------ reader

class _Drop(Exception):
    """Ends a reading: the receiver drops the datagram."""


def _drop(r, why):
    r["errors"].append(why)
    raise _Drop()


def _new_reading(buf, protocol):
    return {"accepted": False, "errors": [], "protocol": protocol,
            "version": VERSIONS.get(protocol), "from_port": None, "to_port": None,
            "length": len(buf), "sender": None, "sender_hash": None, "sender_hash_hex": None,
            "signing_type": None, "flags": None, "options": None, "options_length": None,
            "offline": None, "payload": None, "signature_valid": None,
            "expected_destination_match": None}


def _identity(r, buf):
    """The sender's identity fields, or a silent drop."""
    try:
        ident = ri.parse_identity(buf)
    except ValueError:
        _drop(r, "[identity does not parse]")
    r.update(sender=ri.b64encode(buf[:ident["length"]]), sender_hash=ident["hash"],
             sender_hash_hex=ident["hash_hex"], signing_type=ident["signing_type"])
    if len(buf) < ident["length"] + ident["signature_length"]:
        _drop(r, "[shorter than identity and signature]")
    return ident


def _verify(ident_type, key, data, sig):
    return ri.verify(ident_type, key, data, sig) is True


def _read_options(r, buf, p, name):
    """Offset past the Mapping at p; the size field binds: options that run
    past the datagram drop it as too short."""
    if len(buf) - p < 2:
        _drop(r, "Datagram: %s can't read options" % name)
    size = rd(buf, p, 2)
    end = p + 2 + size
    if end > len(buf):
        _drop(r, "Datagram: %s is too short %d expected %d" % (name, len(buf), end))
    r["options"] = ls.read_mapping(buf[p + 2:end], size, lambda m: None)
    r["options_length"] = 2 + size
    return end


def _read_v1(r, buf, now):
    ident = _identity(r, buf)
    sig_start = ident["length"]
    sig_end = sig_start + ident["signature_length"]
    payload = buf[sig_end:]
    r["payload"] = payload.hex()
    signed = hashlib.sha256(payload).digest() if ident["signing_type"] == 0 else payload
    r["signature_valid"] = _verify(ident["signing_type"], bytes.fromhex(ident["signing_key"]),
                                   signed, buf[sig_start:sig_end])
    if not r["signature_valid"]:
        _drop(r, "Datagram signature verification failed")


def _offline_block(r, ident, buf, p, now):
    """(transient type, key, signature length, offset past the block) or a drop."""
    failed = "Datagram: datagram2 offline signature failed"
    if len(buf) - p < 6:
        _drop(r, failed)
    expires, t_type = rd(buf, p, 4), rd(buf, p + 4, 2)
    if t_type not in ri.SIGNING_LENGTHS:
        _drop(r, failed)
    key_len, t_sig_len = ri.SIGNING_LENGTHS[t_type]
    key_end = p + 6 + key_len
    block_end = key_end + ident["signature_length"]
    if block_end > len(buf):
        _drop(r, failed)
    t_key = buf[p + 6:key_end]
    r["offline"] = {"expires": expires, "transient_type": t_type, "transient_key": t_key.hex()}
    if expires < now:
        _drop(r, failed)
    if not _verify(ident["signing_type"], bytes.fromhex(ident["signing_key"]), buf[p:key_end],
                   buf[key_end:block_end]):
        _drop(r, failed)
    return t_type, t_key, t_sig_len, block_end


def _read_v2(r, buf, now):
    if len(buf) < V2_MIN_LENGTH:
        _drop(r, "Datagram: datagram2 is too short %d" % len(buf))
    ident = _identity(r, buf)
    flags_at = ident["length"]
    flags = rd(buf, flags_at, 2)
    r["flags"] = flags
    p = flags_at + 2
    if flags & FLAG_OPTIONS:
        p = _read_options(r, buf, p, "datagram2")
    v_type, v_key = ident["signing_type"], bytes.fromhex(ident["signing_key"])
    sig_len = ident["signature_length"]
    if flags & FLAG_OFFLINE:
        v_type, v_key, sig_len, p = _offline_block(r, ident, buf, p, now)
    if p + sig_len > len(buf):
        _drop(r, "Datagram: datagram2 is too short %d expected %d" % (len(buf), p + sig_len))
    sig_start = len(buf) - sig_len
    r["payload"] = buf[p:sig_start].hex()
    signed = bytes.fromhex(ident["hash_hex"]) + buf[flags_at:sig_start]
    r["signature_valid"] = _verify(v_type, v_key, signed, buf[sig_start:])
    if not r["signature_valid"]:
        _drop(r, "Datagram: datagram2 signature verification failed")


def _read_v3(r, buf, now):
    if len(buf) < V3_MIN_LENGTH:
        _drop(r, "Datagram: datagram3 is too short %d" % len(buf))
    r["sender_hash"] = ri.b64encode(buf[:HASH_LEN])
    r["sender_hash_hex"] = buf[:HASH_LEN].hex()
    flags = rd(buf, HASH_LEN, 2)
    r["flags"] = flags
    p = HASH_LEN + 2
    if flags & FLAG_OPTIONS:
        p = _read_options(r, buf, p, "datagram3")
    r["payload"] = buf[p:].hex()


def _read_raw(r, buf, now):
    r["payload"] = buf.hex()


READERS = {PROTOCOL_V1: _read_v1, PROTOCOL_RAW: _read_raw, PROTOCOL_V2: _read_v2,
           PROTOCOL_V3: _read_v3}


def _expected(r, expect_destination):
    expected = ri.b64decode(expect_destination.encode(), 4096) if expect_destination else None
    if expected is None:
        r["expected_destination_match"] = False
        r["errors"].append("[expected destination does not decode]")
        return
    if r["protocol"] == PROTOCOL_V3:
        match = r["sender_hash_hex"] == hashlib.sha256(expected).hexdigest()
    else:
        match = r["sender"] == ri.b64encode(expected)
    r["expected_destination_match"] = match
    if not match:
        r["errors"].append("[sender is not the expected destination]")


def verify(datagram, protocol, expect_destination=None, now=None):
    """Reading of one datagram (the gzip member's content) as a dict; never
    raises."""
    buf = bytes(datagram)
    r = _new_reading(buf, protocol)
    now = int(time.time()) if now is None else now
    try:
        if protocol not in READERS:
            _drop(r, "Datagram: unknown protocol type %d" % protocol)
        READERS[protocol](r, buf, now)
        r["accepted"] = True
    except _Drop:
        pass
    except Exception as e:  # a reader that never raises reports its own fault too
        r["errors"].append("[reader fault: %s]" % e)
    if expect_destination is not None and r["protocol"] in READERS and \
            (r["sender"] or r["sender_hash_hex"]):
        _expected(r, expect_destination)
    r["accepted"] = r["accepted"] and not r["errors"]
    return r


def inflate(member):
    """Content of one gzip member, or None where a receiver's 32768-byte
    buffer would not take it (corrupt, empty or longer)."""
    try:
        d = zlib.decompressobj(16 + zlib.MAX_WBITS)
        out = d.decompress(member, INFLATE_LIMIT + 1)
        if not out or len(out) > INFLATE_LIMIT or not d.eof:
            return None
        return out
    except zlib.error:
        return None


def verify_data_message(payload, protocol=None, expect_destination=None, now=None):
    """Reading of a whole Data-message payload: 4-byte length, gzip member
    with ports and protocol in its header, then the datagram."""
    buf = bytes(payload)
    if len(buf) < 4 or rd(buf, 0, 4) > len(buf) - 4:
        r = _new_reading(b"", protocol)
        r["errors"].append("Destination: Data message length %d exceeds buffer length %d"
                           % (rd(buf, 0, 4), len(buf)) if len(buf) >= 4 else
                           "[shorter than the length field]")
        return r
    member = buf[4:4 + rd(buf, 0, 4)]
    if len(member) < 10:
        r = _new_reading(b"", protocol)
        r["errors"].append("[gzip member shorter than its header]")
        return r
    header_protocol = member[9]
    content = inflate(member)
    if content is None:
        r = _new_reading(b"", header_protocol)
        r["errors"].append("Datagram: decompression failed")
    else:
        r = verify(content, header_protocol, expect_destination, now)
    r["from_port"], r["to_port"] = rd(member, 4, 2), rd(member, 6, 2)
    if protocol is not None and protocol != header_protocol:
        r["errors"].append("[protocol %d in the header, %d expected]" % (header_protocol, protocol))
        r["accepted"] = False
    return r


# --------------------------------------------------------------------- CLI

def _build_command(arg):
    try:
        return build(ls._load_spec(arg))
    except Exception as e:  # one JSON line per command, whatever the request holds
        return {"error": "%s: %s" % (type(e).__name__, e)}


class _Arguments(argparse.ArgumentParser):
    """Reports a bad command line as an error instead of printing usage."""

    def error(self, message):
        raise ValueError(message)


def _verify_command(argv):
    ap = _Arguments(prog="datagram_codec.py verify", add_help=False)
    ap.add_argument("hex")
    ap.add_argument("--protocol", type=int)
    ap.add_argument("--data-message", action="store_true")
    ap.add_argument("--expect-destination")
    ap.add_argument("--now", type=int)
    args = ap.parse_args(argv)
    try:
        buf = bytes.fromhex(args.hex.strip())
    except ValueError:
        r = _new_reading(b"", args.protocol)
        r["errors"].append("[not hex]")
        return r
    if args.data_message:
        return verify_data_message(buf, args.protocol, args.expect_destination, args.now)
    if args.protocol is None:
        r = _new_reading(buf, None)
        r["errors"].append("[--protocol is needed without --data-message]")
        return r
    return verify(buf, args.protocol, args.expect_destination, args.now)


def run(argv):
    """The JSON object of one command line (argv without the program)."""
    if argv and argv[0] == "build" and len(argv) == 2:
        return _build_command(argv[1])
    if argv and argv[0] == "verify":
        try:
            return _verify_command(argv[1:])
        except ValueError as e:
            return {"error": "%s; usage: verify HEX [--protocol N] [--data-message] "
                             "[--expect-destination B64] [--now SECONDS]" % e}
    return {"error": "usage: build SPEC | verify HEX [options]"}


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv:
        print(json.dumps(run(argv)))
        return 0
    for line in sys.stdin:
        words = line.split(None, 1)
        if not words:
            continue
        request = [words[0], words[1].strip()] if words[0] == "build" and len(words) > 1 \
            else line.split()
        print(json.dumps(run(request)))
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
