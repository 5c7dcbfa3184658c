#!/usr/bin/env python3
"""Independent writer and reader of I2P lease sets (store types 1, 3 and 7).

Written from the protocol description alone, as a cross-check for the C++
code.  The writers build signed records from a JSON-like spec and are fully
deterministic: every key, filler byte and gateway hash comes from the spec's
seed.  The readers never raise; they return a dict whose fields FIELDS
below explains.

Writer spec (JSON object; every key optional unless marked):
  kind            "ls1" (store type 1, default), "ls2" (3) or "meta" (7)
  seed            text all keys and filler derive from (default "vantro")
  signing_type    0 DSA, 1..3 ECDSA, 7 Ed25519 (default), 11 RedDSA
  crypto_type     the identity's crypto type (ls1 default 0, others 4)
  leases          [{tunnel_id*, end*, gateway (hex)}]: end in ms for ls1,
                  in seconds otherwise; gateways default to seeded hashes
  lease_count     count byte written instead of len(leases)
  ls1:  encryption_key (hex, 256 bytes), signing_key_field (hex, default zeros)
  ls2/meta:
    store_type    default 3 / 7; signed_store_type: the byte signed in front
                  of the record (default store_type, null: none)
    published*    seconds; expires (offset, default 600); flags (default 0)
    offline       {expires*, type (default 7), seed, block_signer_seed
                  (a foreign key signs the block), record_signer
                  ("transient" default, or "identity")}; sets flag 0x1
    properties    {key: value} in the given order, or properties_raw (hex
                  items); properties_length overrides the size field
    keys          ls2: [{type*, key (hex), length}], default [{type: 4}]
    entries       meta: [{end*, gateway, flags, cost}]; entry_count;
                  revocations (a count of seeded 32-byte hashes)
  flip            byte offsets (negative from the end) to damage after signing
  truncate        bytes to cut from the end; append: hex bytes to add

CLI:
  leaseset.py write SPEC            SPEC is JSON text, a file name or "-"
  leaseset.py read ls1|ls2 HEX [--store-type N] [--now MS] [--no-store-leases]
                   [--preferred T] [--supports T,T,...] [--no-verify]
"""
import argparse
import hashlib
import json
import os
import sys
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import routerinfo as ri  # noqa: E402  identity parsing and signature checks

STORE_LS1, STORE_LS2, STORE_META = 1, 3, 7
MAX_LS1_LEASES = 16
LEASE_GRACE_MS = 51000      # a lease is kept until this long after its end
CLOCK_WINDOW_MS = 720000    # how far published/expiry/lease ends may stray from now
LS1_LEASE_LEN, LS2_LEASE_LEN, META_ENTRY_LEN = 44, 40, 40
ENCRYPTOR_TYPES = (0, 1, 4, 5, 6, 7)             # crypto types an encryptor exists for
LS2_KEY_LENGTHS = {0: 256, 1: 64, 4: 32, 5: 32, 6: 32, 7: 32}
OFFLINE, UNPUBLISHED, PUBLISHED_ENCRYPTED = 0x0001, 0x0002, 0x0004

FIELDS = {
    "valid": "the record passed every check (form, clock windows, lease count, signature)",
    "error": "why it did not: the logged message that ended the read, or a bracketed note "
             "where the reader stops without logging; null when valid",
    "log": "warn/error lines the reader logs, in order, as 'level: message'",
    "ident_hash": "I2P base64 of SHA-256 of the destination's identity",
    "encryption_type": "crypto type used to encrypt to the record: the identity's for type 1, "
                       "the chosen key's for LeaseSet2, 0 when none was chosen",
    "incompatible_crypto": "LeaseSet2 offered no key the reader could use (always true when "
                           "leases are not stored); false for type 1 and meta records",
    "lease_count": "the number of leases the record states",
    "leases": "leases kept, ordered by tunnel ID then gateway bytes; end_date in ms; empty "
              "when leases are not stored",
    "expiration_time": "ms; type 1: latest kept lease end + 51000; LeaseSet2: the later of "
                       "(published + expires) * 1000 and the latest kept lease end",
    "is_expired": "(leases stored and none kept) or expiration_time < now",
    "has_expired_leases": "some kept lease ends at or before now",
    "non_expired_leases": "tunnel IDs of kept leases with end + 51000 > now (with threshold)",
    "non_expired_leases_strict": "tunnel IDs of kept leases with end - 51000 > now (without)",
    "earliest_lease_end": "ms, earliest end among kept leases, 0 when none",
    "latest_lease_end": "ms, latest end among kept leases, 0 when none",
    "extract_expiration": "type 1: the earliest end of all leases in the buffer, expired "
                          "ones included (decides which of two records is newer), 0 when "
                          "the lengths do not add up; LeaseSet2: (published + expires) * 1000",
    "extract_published": "LeaseSet2: published seconds read from the buffer (decides newer)",
    "buffer_validate": "type 1, the store-time check without clock: ok = well formed with "
                       "1..16 leases and a good signature; expires = latest lease end in ms",
    "published": "LeaseSet2: published, seconds since the epoch",
    "expires": "LeaseSet2: the expires field, seconds after published",
    "flags": "LeaseSet2: the flags field",
    "public": "LeaseSet2: flag 0x2 clear, or flag 0x4 set",
    "published_encrypted": "LeaseSet2: flag 0x4",
    "offline": "LeaseSet2 with offline keys: {expires (s), transient_type}; null otherwise",
    "properties": "LeaseSet2: the options mapping as read (first occurrence of a key wins)",
    "keys": "LeaseSet2: the offered encryption keys in record order, {type, length}",
    "record_length": "LeaseSet2: length of the record through its signature (trailing bytes "
                     "are not part of it)",
    "entries": "meta record: number of entries",
    "revocations": "meta record: number of revocations",
}


def be(value, n):
    return int(value).to_bytes(n, "big")


def rd(buf, pos, n):
    return int.from_bytes(buf[pos:pos + n], "big")


# ------------------------------------------------------- deterministic keys

def rand(seed, label, n):
    """n bytes that depend only on (seed, label)."""
    out, counter = b"", 0
    while len(out) < n:
        out += hashlib.sha256(("%s|%s|%d" % (seed, label, counter)).encode()).digest()
        counter += 1
    return out[:n]


def _pi_fixed(bits):
    """floor(pi * 2**bits) by Machin's formula, for the ElGamal group's prime."""
    guard = 64
    one = 1 << (bits + guard)

    def arctan_inv(x):
        total = term = one // x
        n, sign = 1, -1
        while term:
            term //= x * x
            n += 2
            total += sign * (term // n)
            sign = -sign
        return total
    return (16 * arctan_inv(5) - 4 * arctan_inv(239)) >> guard


# 2048-bit MODP group (RFC 3526, group 14), generator 2
ELGAMAL_P = (1 << 2048) - (1 << 1984) - 1 + (1 << 64) * (_pi_fixed(1918) + 124476)
assert ELGAMAL_P.to_bytes(256, "big").hex().startswith("ffffffffffffffffc90fdaa22168c234")
assert ELGAMAL_P.to_bytes(256, "big").hex().endswith("8aacaa68ffffffffffffffff")

EC_CURVES = {1: (ec.SECP256R1(), hashes.SHA256(), 32), 2: (ec.SECP384R1(), hashes.SHA384(), 48),
             3: (ec.SECP521R1(), hashes.SHA512(), 66)}


class SigningKey:
    """A deterministic signing key of one I2P signing type."""

    def __init__(self, sig_type, seed):
        self.type, self.seed = sig_type, seed
        material = rand(seed, "signing-%d" % sig_type, 64)
        if sig_type in (7, 11):
            self._ed = Ed25519PrivateKey.from_private_bytes(material[:32])
            self.public = self._ed.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        elif sig_type in EC_CURVES:
            curve, _, n = EC_CURVES[sig_type]
            self._ec = ec.derive_private_key(int.from_bytes(material, "big") % (1 << 255) + 1, curve)
            nums = self._ec.public_key().public_numbers()
            self.public = be(nums.x, n) + be(nums.y, n)
        elif sig_type == 0:
            self._x = int.from_bytes(material, "big") % (ri.DSA_Q - 1) + 1
            self.public = be(pow(ri.DSA_G, self._x, ri.DSA_P), 128)
        else:
            raise ValueError("no signer for signing type %d" % sig_type)
        self.signature_length = ri.SIGNING_LENGTHS[sig_type][1]

    def sign(self, data):
        if self.type in (7, 11):
            return self._ed.sign(data)  # RedDSA verifies as Ed25519
        if self.type in EC_CURVES:
            _, digest, n = EC_CURVES[self.type]
            r, s = decode_dss_signature(self._ec.sign(data, ec.ECDSA(digest, deterministic_signing=True)))
            return be(r, n) + be(s, n)
        # DSA-SHA1 with a nonce derived from key and message, so output is reproducible
        q = ri.DSA_Q
        h = int.from_bytes(hashlib.sha1(data).digest(), "big")
        k = int.from_bytes(hashlib.sha256(be(self._x, 20) + data).digest(), "big") % (q - 1) + 1
        r = pow(ri.DSA_G, k, ri.DSA_P) % q
        s = pow(k, -1, q) * (h + self._x * r) % q
        return be(r, 20) + be(s, 20)


def crypto_public(crypto_type, seed):
    """Public encryption key of a type, as a lease set carries it."""
    material = rand(seed, "crypto-%d" % crypto_type, 32)
    if crypto_type == 0:
        x = int.from_bytes(rand(seed, "elgamal", 28), "big")
        return be(pow(2, x, ELGAMAL_P), 256)
    if crypto_type == 1:
        nums = ec.derive_private_key(int.from_bytes(material, "big") % (1 << 255) + 1,
                                     ec.SECP256R1()).public_key().public_numbers()
        return be(nums.x, 32) + be(nums.y, 32)
    if crypto_type in (4, 5, 6, 7):
        return X25519PrivateKey.from_private_bytes(material).public_key().public_bytes(
            Encoding.Raw, PublicFormat.Raw)
    return rand(seed, "crypto-%d" % crypto_type, 32)  # unknown type: opaque bytes


def build_identity(key, crypto_type, seed):
    """A destination's serialized identity: its encryption area is filler (a
    destination's identity key is never used), the signing key is placed as
    its type requires."""
    filler = rand(seed, "filler", 32)
    enc_area = filler * 8
    if key.type == 0:
        return enc_area + key.public + b"\x00\x00\x00"
    excess = b""
    if key.type in (7, 11):
        sig_area = filler * 3 + key.public
    elif len(key.public) <= 128:
        sig_area = rand(seed, "sig-filler", 128 - len(key.public)) + key.public
    else:
        sig_area, excess = key.public[:128], key.public[128:]
    payload = be(key.type, 2) + be(crypto_type, 2) + excess
    return enc_area + sig_area + b"\x05" + be(len(payload), 2) + payload


# ------------------------------------------------------------------ writers

def _gateway(seed, lease, i):
    return bytes.fromhex(lease["gateway"]) if "gateway" in lease else rand(seed, "gateway-%d" % i, 32)


def _tamper(record, spec):
    """Damage applied after signing: flip one byte, cut the end, add bytes."""
    out = bytearray(record)
    for pos in spec.get("flip", []):
        out[pos] ^= 0x01
    if spec.get("truncate"):
        del out[-spec["truncate"]:]
    return bytes(out) + bytes.fromhex(spec.get("append", ""))


def write_ls1(spec):
    seed = spec.get("seed", "vantro")
    key = SigningKey(spec.get("signing_type", 7), seed)
    out = build_identity(key, spec.get("crypto_type", 0), seed)
    out += bytes.fromhex(spec["encryption_key"]) if "encryption_key" in spec else crypto_public(0, seed)
    out += bytes.fromhex(spec.get("signing_key_field", "")) or bytes(ri.SIGNING_LENGTHS[key.type][0])
    leases = spec.get("leases", [])
    out += be(spec.get("lease_count", len(leases)), 1)
    for i, lease in enumerate(leases):
        out += _gateway(seed, lease, i) + be(lease["tunnel_id"], 4) + be(lease["end"], 8)
    return _tamper(out + key.sign(out), spec)


def _offline_block(identity_key, offline, seed):
    transient = SigningKey(offline.get("type", 7), offline.get("seed", seed + "/transient"))
    body = be(offline["expires"], 4) + be(transient.type, 2) + transient.public
    signer = SigningKey(identity_key.type, offline["block_signer_seed"]) \
        if "block_signer_seed" in offline else identity_key
    return body + signer.sign(body), transient


def _mapping(spec):
    if "properties_raw" in spec:
        items = bytes.fromhex(spec["properties_raw"])
    else:  # in the spec's order, so unsorted input can be written on purpose
        items = b""
        for k, v in spec.get("properties", {}).items():
            items += be(len(k), 1) + k.encode() + b"=" + be(len(v), 1) + v.encode() + b";"
    return be(spec.get("properties_length", len(items)), 2) + items


def write_ls2(spec):
    """Standard (store type 3) or meta (store type 7) LeaseSet2."""
    seed = spec.get("seed", "vantro")
    kind = spec.get("kind", "ls2")
    store_type = spec.get("store_type", STORE_META if kind == "meta" else STORE_LS2)
    key = SigningKey(spec.get("signing_type", 7), seed)
    offline = spec.get("offline")
    flags = spec.get("flags", 0) | (OFFLINE if offline else 0)
    out = build_identity(key, spec.get("crypto_type", 4), seed)
    out += be(spec["published"], 4) + be(spec.get("expires", 600), 2) + be(flags, 2)
    record_signer = key
    if offline:
        block, transient = _offline_block(key, offline, seed)
        out += block
        if offline.get("record_signer", "transient") == "transient":
            record_signer = transient
    out += _mapping(spec)
    if kind == "meta":
        entries = spec.get("entries", [])
        out += be(spec.get("entry_count", len(entries)), 1)
        for i, e in enumerate(entries):
            out += _gateway(seed, e, i) + be(e.get("flags", 0), 3) + be(e.get("cost", 0), 1) \
                + be(e["end"], 4)
        revocations = spec.get("revocations", 0)
        out += be(revocations, 1) + b"".join(rand(seed, "revoked-%d" % i, 32) for i in range(revocations))
    else:
        keys = spec.get("keys", [{"type": 4}])
        out += be(len(keys), 1)
        for k in keys:
            material = bytes.fromhex(k["key"]) if "key" in k else crypto_public(k["type"], seed)
            out += be(k["type"], 2) + be(k.get("length", len(material)), 2) + material
        leases = spec.get("leases", [])
        out += be(spec.get("lease_count", len(leases)), 1)
        for i, lease in enumerate(leases):
            out += _gateway(seed, lease, i) + be(lease["tunnel_id"], 4) + be(lease["end"], 4)
    signed_type = spec.get("signed_store_type", store_type)  # null: sign without the prefix
    prefix = b"" if signed_type is None else be(signed_type, 1)
    return _tamper(out + record_signer.sign(prefix + out), spec)


def write(spec):
    return write_ls1(spec) if spec.get("kind", "ls1") == "ls1" else write_ls2(spec)


# ------------------------------------------------------------------ readers

class _Stop(Exception):
    """Ends a read; the reading keeps what it found so far."""


def _log(r, level, msg):
    r["log"].append("%s: %s" % (level, msg))


def _stop(r, msg, level=None):
    """Stops the read.  msg goes to the log when the record's reader logs it
    (level given); otherwise it is only our own note in "error"."""
    if level:
        _log(r, level, msg)
    if r["error"] is None:
        r["error"] = msg if level else "(%s)" % msg
    raise _Stop()


def _new_reading(buf, store_type, now_ms, store_leases):
    return {"valid": False, "error": None, "log": [], "store_type": store_type, "length": len(buf),
            "now_ms": now_ms, "store_leases": store_leases, "ident_hash": None,
            "encryption_type": 0, "incompatible_crypto": False, "expiration_time": 0, "_leases": {}}


def _read_identity(r, buf):
    try:
        ident = ri.parse_identity(buf)
    except ValueError as e:
        _stop(r, str(e), "error")
    r["ident_hash"] = ident["hash"]
    r["_ident"] = ident
    return ident


def _update_lease(r, gateway, tunnel_id, end_ms, now_ms):
    """Keeps a lease that ended less than the grace period ago; the record's
    expiration rises to the latest kept end.  A lease already held (same
    tunnel ID and gateway) takes the later-read end date."""
    if now_ms >= end_ms + LEASE_GRACE_MS:
        _log(r, "warn", "LeaseSet: Lease is expired already")
        return
    r["expiration_time"] = max(r["expiration_time"], end_ms)
    if r["store_leases"]:
        r["_leases"][(tunnel_id, gateway)] = end_ms


def _finish(r, now_ms):
    """Derived views of the kept leases, as the lease-set accessors give them."""
    held = sorted(r.pop("_leases").items())  # tunnel ID, then gateway bytes
    r.pop("_ident", None)
    r["leases"] = [{"gateway": ri.b64encode(gw), "tunnel_id": tid, "end_date": end}
                   for (tid, gw), end in held]
    ends = [end for _, end in held]
    r["earliest_lease_end"] = min(ends, default=0)
    r["latest_lease_end"] = max(ends, default=0)
    r["is_expired"] = (r["store_leases"] and not held) or r["expiration_time"] < now_ms
    r["has_expired_leases"] = any(end <= now_ms for end in ends)
    r["non_expired_leases"] = [tid for (tid, _), end in held if end + LEASE_GRACE_MS > now_ms]
    r["non_expired_leases_strict"] = [tid for (tid, _), end in held if end - LEASE_GRACE_MS > now_ms]
    return r


def _guarded(r, now_ms, body):
    try:
        body()
    except _Stop:
        pass
    except Exception as e:  # noqa: BLE001 - a reader fault must not escape either
        r["valid"], r["error"] = False, "reader fault: %s: %s" % (type(e).__name__, e)
    return _finish(r, now_ms)


def _ls1_layout(buf):
    """(identity, offset of the lease count) of a type-1 buffer, or None."""
    try:
        ident = ri.parse_identity(buf)
    except ValueError:
        return None
    return ident, ident["length"] + 256 + ident["signing_key_length"]


def ls1_extract_expiration(buf):
    """The earliest end date of all leases in the buffer (what decides which
    of two type-1 records is newer); 0 when the lengths do not add up."""
    layout = _ls1_layout(buf)
    if layout is None or len(buf) < layout[1] + 1:
        return 0
    p = layout[1]
    n = buf[p]
    if len(buf) < p + 1 + LS1_LEASE_LEN * n:
        return 0
    return min((rd(buf, p + 1 + LS1_LEASE_LEN * i + 36, 8) for i in range(n)), default=0)


def ls1_buffer_validate(buf):
    """The network database's pre-store check: form and signature only, no
    clock.  expires is the latest lease end without the grace period."""
    layout = _ls1_layout(buf)
    result = {"ok": False, "expires": 0}
    if layout is None or len(buf) < layout[1] + 1:
        return result
    ident, p = layout
    n = buf[p]
    end = p + 1 + LS1_LEASE_LEN * n
    if n == 0 or n > MAX_LS1_LEASES or end + ident["signature_length"] > len(buf):
        return result
    result["expires"] = max(rd(buf, p + 1 + LS1_LEASE_LEN * i + 36, 8) for i in range(n))
    result["ok"] = ri.verify(ident["signing_type"], bytes.fromhex(ident["signing_key"]), buf[:end],
                             buf[end:end + ident["signature_length"]]) is True
    return result


def parse_ls1(buf, now_ms, store_leases=True, verify_signature=True):
    """Reads a type-1 lease set as a destination (store_leases) or the
    network database (not) would, at network time now_ms."""
    buf = bytes(buf)
    r = _new_reading(buf, STORE_LS1, now_ms, store_leases)

    def body():
        ident = _read_identity(r, buf)
        p, n_buf = ident["length"], len(buf)
        r["encryption_type"] = ident["crypto_type"]
        if n_buf < p + 256:
            _stop(r, "LeaseSet: Identity length %d exceeds buffer size %d" % (p, n_buf), "error")
        if store_leases:
            r["encryption_key"] = buf[p:p + 256].hex()
        p += 256 + ident["signing_key_length"]
        if n_buf < p + 1:
            _stop(r, "LeaseSet: %d exceeds buffer size %d" % (p, n_buf), "error")
        n = buf[p]
        p += 1
        r["lease_count"] = n
        if n == 0 or n > MAX_LS1_LEASES:
            _stop(r, "LeaseSet: Incorrect number of leases%d" % n, "error")
        if n_buf < p + LS1_LEASE_LEN * n:
            _stop(r, "LeaseSet: %d exceeds buffer size %d" % (p, n_buf), "error")
        for _ in range(n):
            _update_lease(r, buf[p:p + 32], rd(buf, p + 32, 4), rd(buf, p + 36, 8), now_ms)
            p += LS1_LEASE_LEN
        if r["expiration_time"] == 0:
            _stop(r, "LeaseSet: All leases are expired. Dropped", "warn")
        r["expiration_time"] += LEASE_GRACE_MS
        if verify_signature:
            sig_len = ident["signature_length"]
            if n_buf < p + sig_len:
                _stop(r, "LeaseSet: Signature exceeds buffer size %d" % n_buf, "error")
            if ri.verify(ident["signing_type"], bytes.fromhex(ident["signing_key"]), buf[:p],
                         buf[p:p + sig_len]) is not True:
                _stop(r, "LeaseSet: Verification failed", "warn")
        r["valid"] = True

    _guarded(r, now_ms, body)
    r["extract_expiration"] = ls1_extract_expiration(buf)
    r["buffer_validate"] = ls1_buffer_validate(buf)
    return r


def read_mapping(data, size, log):
    """Items of a Mapping whose size field was already read; a malformed
    item ends the reading and keeps what came before it."""
    props = {}
    if size == 0 or size > len(data):
        return props

    def string(pos):
        count = min(data[pos], size - pos - 1)
        return data[pos + 1:pos + 1 + count], pos + 1 + count

    pos = 0
    while pos < size:
        key, pos = string(pos)
        if pos >= size:
            log("Mapping: Param length %d is too long" % len(key))
            break
        if data[pos] != 0x3D:
            log("Mapping: Unexpected character %s instead '=' after %s" % (chr(data[pos]), ri.text(key)))
            break
        value, pos = string(pos + 1)
        if pos >= size:
            log("Mapping: Value length %d is too long" % len(value))
            break
        if data[pos] != 0x3B:
            log("Mapping: Unexpected character %s instead ';' after %s" % (chr(data[pos]), ri.text(value)))
            break
        pos += 1
        props.setdefault(ri.text(key), ri.text(value))
    return props


def _offline_signature(r, ident, buf, p, now_ms):
    """(transient verifier as (type, key), offset past the block), or None.
    Every comparison is strict: the record's own signature must follow."""
    n_buf = len(buf)
    if not p + 6 < n_buf:
        return None
    expires, t_type = rd(buf, p, 4), rd(buf, p + 4, 2)
    if expires < now_ms // 1000 or t_type not in ri.SIGNING_LENGTHS:
        return None
    k = ri.SIGNING_LENGTHS[t_type][0]
    q = p + 6
    if not q + k < n_buf:
        return None
    t_key = buf[q:q + k]
    q += k
    sig_len = ident["signature_length"]
    if not q + sig_len < n_buf:
        return None
    if ri.verify(ident["signing_type"], bytes.fromhex(ident["signing_key"]), buf[p:q],
                 buf[q:q + sig_len]) is not True:
        return None
    r["offline"] = {"expires": expires, "transient_type": t_type}
    return (t_type, t_key), q + sig_len


def _standard_part(r, buf, p, now_ms, preferred, supported):
    """Length of the properties, keys and leases at p; 0 when malformed."""
    n_buf, start = len(buf), p
    if n_buf - p < 2:
        return 0
    size = rd(buf, p, 2)
    if size:
        r["properties"] = read_mapping(buf[p + 2:], size, lambda m: _log(r, "warn", m))
    p += 2 + size
    if p >= n_buf:
        return 0
    n_keys = buf[p]
    p += 1
    chosen, settled = None, False
    for _ in range(n_keys):
        if n_buf - p < 4:
            return 0
        k_type, k_len = rd(buf, p, 2), rd(buf, p + 2, 2)
        if p + 4 + k_len > n_buf:
            return 0
        r["keys"].append({"type": k_type, "length": k_len, "key": buf[p + 4:p + 4 + k_len].hex()})
        p += 4 + k_len
        if not r["store_leases"] or settled:
            continue
        if chosen is not None and k_type != preferred and k_type <= chosen:
            continue
        if supported is not None and k_type not in supported:
            continue
        if k_type not in ENCRYPTOR_TYPES:
            _log(r, "error", "Identity: Unknown crypto key type %d" % k_type)
            continue
        chosen = k_type
        settled = k_type == preferred
    r["encryption_type"] = chosen or 0
    r["incompatible_crypto"] = chosen is None
    if p >= n_buf:
        return 0
    n_leases = buf[p]
    p += 1
    r["lease_count"] = n_leases
    if r["expiration_time"] > now_ms + CLOCK_WINDOW_MS:
        _stop(r, "LeaseSet2: Expiration time is from future %d" % (r["expiration_time"] // 1000), "warn")
    if r["published"] * 1000 + CLOCK_WINDOW_MS < now_ms:
        _stop(r, "LeaseSet2: Published time is too old %d" % r["published"], "warn")
    if not r["store_leases"]:
        p += LS2_LEASE_LEN * n_leases
        return p - start if p <= n_buf else 0
    for _ in range(n_leases):
        if n_buf - p < LS2_LEASE_LEN:
            return 0
        end_ms = rd(buf, p + 36, 4) * 1000
        if end_ms > now_ms + CLOCK_WINDOW_MS:
            _stop(r, "LeaseSet2: Lease end date is from future %d" % end_ms, "warn")
        _update_lease(r, buf[p:p + 32], rd(buf, p + 32, 4), end_ms, now_ms)
        p += LS2_LEASE_LEN
    return p - start


def _meta_part(r, buf, p):
    """Length of a meta record's properties, entries and revocations; only
    the lengths are tested."""
    n_buf, start = len(buf), p
    if n_buf - p < 2:
        return 0
    p += 2 + rd(buf, p, 2)
    if p >= n_buf:
        return 0
    r["entries"] = buf[p]
    p += 1 + META_ENTRY_LEN * buf[p]
    if p >= n_buf:
        return 0
    r["revocations"] = buf[p]
    p += 1 + 32 * buf[p]
    return p - start if p <= n_buf else 0


def parse_ls2(buf, store_type, now_ms, store_leases=True, preferred=4, supported=None,
              verify_signature=True):
    """Reads a standard (3) or meta (7) LeaseSet2 at network time now_ms.
    supported: the crypto types the local destination accepts, None when
    the record is read without a destination."""
    buf = bytes(buf)
    r = _new_reading(buf, store_type, now_ms, store_leases)
    r.update({"published": None, "expires": None, "flags": None, "public": True,
              "published_encrypted": False, "offline": None, "properties": {}, "keys": [],
              "record_length": None, "extract_published": 0, "extract_expiration": 0})

    def body():
        ident = _read_identity(r, buf)
        p, n_buf = ident["length"], len(buf)
        if n_buf < p + 8:
            _stop(r, "record shorter than its header")
        r["published"], r["expires"] = rd(buf, p, 4), rd(buf, p + 4, 2)
        r["expiration_time"] = (r["published"] + r["expires"]) * 1000
        r["flags"] = flags = rd(buf, p + 6, 2)
        p += 8
        signer = (ident["signing_type"], bytes.fromhex(ident["signing_key"]))
        sig_len = ident["signature_length"]
        transient = None
        if flags & OFFLINE:
            found = _offline_signature(r, ident, buf, p, now_ms)
            if found is None:
                _stop(r, "LeaseSet2: Offline signature failed", "error")
            transient, p = found
            signer, sig_len = transient, ri.SIGNING_LENGTHS[transient[0]][1]
        if flags & UNPUBLISHED:
            r["public"] = False
        if flags & PUBLISHED_ENCRYPTED:
            r["published_encrypted"] = r["public"] = True
        if p > n_buf:
            _stop(r, "offline block past the end")
        if store_type == STORE_LS2:
            part = _standard_part(r, buf, p, now_ms, preferred, supported)
        elif store_type == STORE_META:
            part = _meta_part(r, buf, p)
        else:
            _stop(r, "LeaseSet2: Unexpected store type %d" % store_type, "warn")
        if part == 0:
            _stop(r, "malformed type-specific part")
        p += part
        if verify_signature or transient:
            # a signature that runs past the end fails here without a word;
            # the length test below logs it
            ok = n_buf >= p + sig_len and ri.verify(signer[0], signer[1], be(store_type, 1) + buf[:p],
                                                    buf[p:p + sig_len]) is True
            if not ok and n_buf >= p + sig_len:
                _log(r, "warn", "LeaseSet2: Verification failed")
                r["error"] = "LeaseSet2: Verification failed"
            r["valid"] = ok
        else:
            r["valid"] = True
        p += sig_len
        if n_buf < p:
            # the valid flag was already set above and stays as it is
            _stop(r, "LeaseSet2: short buffer: wanted %dbytes, have %d" % (p, n_buf), "warn")
        r["record_length"] = p

    _guarded(r, now_ms, body)
    try:
        p = ri.parse_identity(buf)["length"]
        if p + 6 < len(buf):
            r["extract_published"] = rd(buf, p, 4)
            r["extract_expiration"] = (rd(buf, p, 4) + rd(buf, p + 4, 2)) * 1000
    except ValueError:
        pass
    return r


# ----------------------------------------------------------------------- CLI

def _load_spec(arg):
    if arg.lstrip().startswith("{"):
        return json.loads(arg)
    with (sys.stdin if arg == "-" else open(arg)) as f:
        return json.load(f)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    w = sub.add_parser("write", help="print the hex of the record a JSON spec describes")
    w.add_argument("spec")
    r = sub.add_parser("read", help="print the reader's JSON for a hex record")
    r.add_argument("kind", choices=("ls1", "ls2"))
    r.add_argument("hex")
    r.add_argument("--store-type", type=int, default=STORE_LS2)
    r.add_argument("--now", type=int, help="network time in ms (default: the local clock)")
    r.add_argument("--no-store-leases", action="store_true", help="read as the network database does")
    r.add_argument("--preferred", type=int, default=4)
    r.add_argument("--supports", help="comma-separated crypto types of the reading destination")
    r.add_argument("--no-verify", action="store_true")
    args = ap.parse_args(argv)
    if args.cmd == "write":
        print(write(_load_spec(args.spec)).hex())
        return 0
    buf = bytes.fromhex(args.hex.strip())
    now = args.now if args.now is not None else int(time.time() * 1000)
    if args.kind == "ls1":
        out = parse_ls1(buf, now, not args.no_store_leases, not args.no_verify)
    else:
        supported = None if args.supports is None else \
            [int(t) for t in args.supports.split(",") if t.strip()]
        out = parse_ls2(buf, args.store_type, now, not args.no_store_leases, args.preferred,
                        supported, not args.no_verify)
    print(json.dumps(out, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
