#!/usr/bin/env python3
"""Independent reader of I2P router records (RouterInfo) and identities.

Written from the protocol description alone, as a cross-check for the C++
reader.  parse(bytes) never raises: a record it cannot read comes back as
{"valid": false, "error": "..."} plus whatever was read before the failure.

CLI: routerinfo.py [--netid N] [--now SECONDS] [--no-verify]
                   [--no-reserved-check] FILE...
prints one JSON object per file.
"""
import argparse
import base64
import hashlib
import ipaddress
import json
import sys
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import dsa, ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

MAX_RECORD_LEN = 3072
STANDARD_IDENTITY_LEN = 387

# transport bits; bit 1 << k is served by address slot k
NTCP2_V4, NTCP2_V6, SSU2_V4, SSU2_V6, NTCP2_MESH = 0x01, 0x02, 0x04, 0x08, 0x10
# router caps bits
CAPS_FLOODFILL, CAPS_HIGH_BW, CAPS_EXTRA_BW = 0x01, 0x02, 0x04
CAPS_REACHABLE, CAPS_HIDDEN, CAPS_UNREACHABLE = 0x08, 0x10, 0x20
# address caps bits
ADDR_V4, ADDR_V6, ADDR_PEER_TEST, ADDR_INTRODUCER = 0x01, 0x02, 0x04, 0x08

# signing type -> (public key length, signature length); types missing here
# have no verifier and fall back to the DSA sizes (128, 40)
SIGNING_LENGTHS = {0: (128, 40), 1: (64, 64), 2: (96, 96), 3: (132, 132),
                   7: (32, 64), 9: (64, 64), 10: (128, 128), 11: (32, 64)}
RSA_TYPES = (4, 5, 6)
CRYPTO_KEY_LENGTHS = {0: 256, 1: 64, 4: 32, 5: 32, 6: 32, 7: 32}

# I2P DSA-SHA1 group
DSA_P = int(
    "9C05B2AA960D9B97B8931963C9CC9E8C3026E9B8ED92FAD0A69CC886D5BF8015"
    "FCADAE31A0AD18FAB3F01B00A358DE237655C4964AFAA2B337E96AD316B9FB1C"
    "C564B5AEC5B69A9FF6C3E4548707FEF8503D91DD8602E867E6D35D2235C1869C"
    "E2479C3B9D5401DE04E0727FB33D6511285D4CF29538D9E3B6051F5B22CC1C93", 16)
DSA_Q = int("A5DFC28FEF4CA1E286744CD8EED9D29D684046B7", 16)
DSA_G = int(
    "0C1F4D27D40093B429E962D7223824E0BBC47E7C832A39236FC683AF84889581"
    "075FF9082ED32353D4374D7301CDA1D23C431F4698599DDA02451824FF369752"
    "593647CC3DDC197DE985E43D136CDCFC6BD5409CD2F450821142A5E6F8EB1C3A"
    "B5D0484B8129FCF17BCE4F7F33321C3CB3DBB14A905E7B2B3E93BE4708CBCC82", 16)

B64_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~"
B64_REVERSE = [255] * 256
for _i, _c in enumerate(B64_ALPHABET):
    B64_REVERSE[_c] = _i
B64_REVERSE[ord("=")] = 0

RESERVED_V4 = [("0.0.0.0", "0.255.255.255"), ("10.0.0.0", "10.255.255.255"),
               ("100.64.0.0", "100.127.255.255"), ("127.0.0.0", "127.255.255.255"),
               ("169.254.0.0", "169.254.255.255"), ("172.16.0.0", "172.31.255.255"),
               ("192.0.0.0", "192.0.0.255"), ("192.0.2.0", "192.0.2.255"),
               ("192.88.99.0", "192.88.99.255"), ("192.168.0.0", "192.168.255.255"),
               ("198.18.0.0", "198.19.255.255"), ("198.51.100.0", "198.51.100.255"),
               ("203.0.113.0", "203.0.113.255"), ("224.0.0.0", "255.255.255.255")]
RESERVED_V6 = [("64:ff9b::", "64:ff9b:ffff:ffff:ffff:ffff:ffff:ffff"),
               ("2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"),
               ("fc00::", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
               ("fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
               ("ff00::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
               ("::", "::"), ("::1", "::1")]
RESERVED_V4 = [(int(ipaddress.IPv4Address(a)), int(ipaddress.IPv4Address(b)))
               for a, b in RESERVED_V4]
RESERVED_V6 = [(int(ipaddress.IPv6Address(a)), int(ipaddress.IPv6Address(b)))
               for a, b in RESERVED_V6]


# ---------------------------------------------------------------- encodings

def b64encode(data):
    """I2P base64 ("-" and "~" for "+" and "/"), padded with "="."""
    return base64.b64encode(data).decode().replace("+", "-").replace("/", "~")


def b64decode(text, capacity):
    """The router's lenient decoder: bytes, or None where it yields 0 bytes.

    Only whole groups of four count, the output length is 3 per group less
    the characters after the last non-"=" one, and characters outside the
    alphabet are not rejected (they decode as 255, truncated to 8 bits)."""
    if not text or text[0:1] == b"=":
        return None
    groups = len(text) // 4
    last = len(text.rstrip(b"="))
    if last == 0:
        return None
    out_len = 3 * groups - (len(text) - last)
    if out_len <= 0 or out_len > capacity:
        return None
    out = bytearray()
    for g in range(groups):
        d = [B64_REVERSE[c] for c in text[4 * g:4 * g + 4]]
        for byte in ((d[0] << 2 | d[1] >> 4), (d[1] << 4 | d[2] >> 2), (d[2] << 6 | d[3])):
            if len(out) == out_len:
                return bytes(out)
            out.append(byte & 0xFF)
    return bytes(out)


def from_chars(text, signed=True, bits=32):
    """Leading decimal digits as a number (a "-" only when signed, trailing
    characters ignored): (value, None) or (None, error text)."""
    i = 1 if signed and text[:1] == b"-" else 0
    j = i
    while j < len(text) and 0x30 <= text[j] <= 0x39:
        j += 1
    if j == i:
        return None, "Invalid argument"
    value = int(text[i:j]) * (-1 if i else 1)
    lo, hi = ((-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1))
    if not lo <= value <= hi:
        return None, "Numerical result out of range"
    return value, None


def text(b):
    return b.decode("utf-8", "backslashreplace")


def is_yggdrasil(ip):
    return ip.version == 6 and ip.packed[0] in (0x02, 0x03)


def is_reserved(ip):
    if ip.is_unspecified:
        return False
    ranges = RESERVED_V4 if ip.version == 4 else RESERVED_V6
    if any(lo <= int(ip) <= hi for lo, hi in ranges):
        return True
    return is_yggdrasil(ip)


# --------------------------------------------------------------- identities

def parse_identity(buf):
    """Serialized identity at the start of buf -> dict, or raises ValueError."""
    if len(buf) < STANDARD_IDENTITY_LEN:
        raise ValueError("Identity: Buffer length %d is too small" % len(buf))
    cert_type = buf[384]
    cert_len = int.from_bytes(buf[385:387], "big")
    if len(buf) < STANDARD_IDENTITY_LEN + cert_len:
        raise ValueError("Identity: Certificate length %d exceeds buffer length %d"
                         % (cert_len, len(buf) - STANDARD_IDENTITY_LEN))
    full_len = STANDARD_IDENTITY_LEN + cert_len
    payload = buf[STANDARD_IDENTITY_LEN:full_len]
    key_cert = cert_type == 5
    signing_type = int.from_bytes(payload[0:2], "big") if key_cert and cert_len >= 2 else 0
    crypto_type = int.from_bytes(payload[2:4], "big") if key_cert and cert_len >= 4 else 0
    has_verifier = signing_type in SIGNING_LENGTHS
    key_len, sig_len = SIGNING_LENGTHS.get(signing_type, (128, 40))
    area = buf[256:384]
    # a key longer than the 128-byte area continues after the two type fields
    signing_key = area[128 - key_len:] if key_len <= 128 else area + payload[4:4 + key_len - 128]
    crypto_len = CRYPTO_KEY_LENGTHS.get(crypto_type, 0)
    digest = hashlib.sha256(buf[:full_len]).digest()
    return {
        "length": full_len,
        "cert_type": cert_type,
        "cert_length": cert_len,
        "signing_type": signing_type,
        "crypto_type": crypto_type,
        "has_verifier": has_verifier,
        "signing_key_length": key_len,
        "signature_length": sig_len,
        "crypto_key_length": crypto_len,
        "signing_key": signing_key.hex(),
        "crypto_key": buf[:crypto_len].hex(),
        "hash": b64encode(digest),
        "hash_hex": digest.hex(),
    }


def verify(signing_type, key, data, sig):
    """True/False, or None for a scheme this reader cannot check (GOST)."""
    try:
        if signing_type in (7, 11):  # RedDSA signatures verify as Ed25519
            Ed25519PublicKey.from_public_bytes(key).verify(sig, data)
            return True
        if signing_type in (1, 2, 3):
            curve, digest = {1: (ec.SECP256R1(), hashes.SHA256()),
                             2: (ec.SECP384R1(), hashes.SHA384()),
                             3: (ec.SECP521R1(), hashes.SHA512())}[signing_type]
            half = len(key) // 2
            pub = ec.EllipticCurvePublicNumbers(int.from_bytes(key[:half], "big"),
                                                int.from_bytes(key[half:], "big"),
                                                curve).public_key()
            half = len(sig) // 2
            der = encode_dss_signature(int.from_bytes(sig[:half], "big"),
                                       int.from_bytes(sig[half:], "big"))
            pub.verify(der, data, ec.ECDSA(digest))
            return True
        if signing_type == 0:
            params = dsa.DSAParameterNumbers(DSA_P, DSA_Q, DSA_G)
            pub = dsa.DSAPublicNumbers(int.from_bytes(key, "big"), params).public_key()
            der = encode_dss_signature(int.from_bytes(sig[:20], "big"),
                                       int.from_bytes(sig[20:], "big"))
            pub.verify(der, data, hashes.SHA1())
            return True
        if signing_type in (9, 10):
            return None
        return False  # no verifier: RSA, Ed25519ph and unknown types
    except (InvalidSignature, ValueError):
        return False


# ------------------------------------------------------------ record bodies

def extract_string(buf, pos, end, log):
    """(string, bytes consumed) of the length-prefixed string at pos."""
    length = buf[pos]
    if length > end - pos - 1:
        log.append("warn: RouterInfo: String length %d exceeds buffer size %d" % (length, end - pos))
        length = end - pos - 1
    return buf[pos + 1:pos + 1 + length], length + 1


def extract_param(buf, pos, end, log):
    """(key, value, consumed) of one "key=value;" item; an empty key means skip."""
    n = end - pos
    key, p = extract_string(buf, pos, end, log)
    if p >= n:
        return b"", b"", n
    if buf[pos + p] != 0x3D:
        log.append("warn: RouterInfo: Unexpected character %s instead '=' after %s"
                   % (chr(buf[pos + p]), text(key)))
        key = b""
    p += 1
    if p >= n:
        return key, b"", n
    value, used = extract_string(buf, pos + p, end, log)
    p += used
    if p >= n:
        return key, b"", n
    if buf[pos + p] != 0x3B:
        log.append("warn: RouterInfo: Unexpected character %s instead ';' after %s"
                   % (chr(buf[pos + p]), text(value)))
        value = b""
    return key, value, p + 1


def address_caps(value):
    bits = 0
    for c in value:
        bits |= {0x34: ADDR_V4, 0x36: ADDR_V6, 0x42: ADDR_PEER_TEST, 0x43: ADDR_INTRODUCER}.get(c, 0)
    return bits


def apply_caps(rec, value):
    for c in value.decode("latin-1"):
        if c == "f":
            rec["caps"] |= CAPS_FLOODFILL
        elif c == "H":
            rec["caps"] |= CAPS_HIDDEN
        elif c in "KLMN":
            rec["bandwidth"] = c
        elif c == "O":
            rec["caps"] |= CAPS_HIGH_BW
            rec["bandwidth"] = c
        elif c in "PX":
            rec["caps"] |= CAPS_HIGH_BW | CAPS_EXTRA_BW
            rec["bandwidth"] = c
        elif c == "R":
            rec["caps"] |= CAPS_REACHABLE
        elif c == "U":
            rec["caps"] |= CAPS_UNREACHABLE
        elif c in "DEG":
            rec["congestion"] = "-DEG".index(c)


def check_introducers(introducers, now):
    """Voids introducers that are expired or incomplete; True if one is left."""
    for intro in introducers:
        if intro["tag"] == 0 or now >= intro["expiry"] or intro["hash"] == bytes(32):
            intro["tag"] = 0
    if not any(i["tag"] for i in introducers):
        introducers.clear()
    return bool(introducers)


def read_address_option(addr, key, value, ctx, log):
    if key == b"host":
        try:
            ip = ipaddress.ip_address(value.decode("ascii"))
        except ValueError:
            return
        if ip.is_unspecified:
            return
        if ctx["check_reserved"] and is_reserved(ip) and not is_yggdrasil(ip):
            addr["style"] = "unknown"
        addr["host"] = ip
    elif key == b"port":
        port, err = from_chars(value)
        if err:
            log.append("warn: RouterInfo: 'port' conversion error: " + err)
        else:
            addr["port"] = port
    elif key == b"mtu":
        if addr["mtu"] is None:
            log.append("warn: RouterInfo: Unexpected field 'mtu' for NTCP2")
        else:
            mtu, err = from_chars(value)
            if err:
                log.append("warn: RouterInfo: 'mtu' conversion error: " + err)
            else:
                addr["mtu"] = mtu
    elif key == b"caps":
        addr["caps"] = address_caps(value)
    elif key == b"s":
        key_bytes = b64decode(value, 32)
        if key_bytes is not None and len(key_bytes) == 32 and not key_bytes[31] & 0x80:
            addr["s"] = key_bytes
        else:
            addr["style"] = "unknown"
    elif key == b"i":
        want = {"NTCP2": 16, "SSU2": 32}.get(addr["style"])
        if want is None:
            return
        iv = b64decode(value, want)
        if iv is not None and len(iv) == want:
            addr["i"] = iv
            if want == 16:
                addr["published"] = True
        else:
            addr["style"] = "unknown"
    elif key == b"v":
        if value == b"2":
            addr["v2"] = True
        else:
            log.append("warn: RouterInfo: Unexpected value %s for v" % text(value))
            addr["style"] = "unknown"
    elif key == b"pq":
        if addr["style"] == "NTCP2" and len(value) == 1 and value in b"345":
            addr["protocol_version"] = value[0] - 0x30
        elif addr["style"] == "SSU2" and value[:1] in (b"3", b"4"):
            addr["protocol_version"] = value[0] - 0x30
    elif key[:1] == b"i":
        if addr["mtu"] is None:  # only SSU2 addresses carry introducers
            log.append("error: RouterInfo: Introducer is presented for non-SSU address. Skipped")
            return
        index = key[-1] - 0x30
        if not 0 <= index <= 9:
            log.append("error: RouterInfo: Unexpected introducer's index %d skipped" % index)
            return
        intros = addr["introducers"]
        while len(intros) <= index:
            intros.append({"hash": bytes(32), "tag": 0, "expiry": 0})
        field = key[:-1]
        if field == b"itag":
            tag, err = from_chars(value, signed=False)
            if err:
                log.append("warn: RouterInfo: 'itag' conversion error: " + err)
            else:
                intros[index]["tag"] = tag
        elif field == b"ih":
            h = b64decode(value, 32) or b""
            intros[index]["hash"] = h + intros[index]["hash"][len(h):]
        elif field == b"iexp":
            exp, err = from_chars(value, signed=False)
            if err:
                log.append("warn: RouterInfo: 'iexp' conversion error: " + err)
            else:
                intros[index]["expiry"] = exp


def accept_address(rec, addr, now):
    """The address's transport bits; updates the record's published and
    reachable bits as a side effect."""
    host, bits = addr["host"], 0
    if addr["style"] == "NTCP2" and addr["s"] is not None:
        if host is not None and addr["port"] != 0:
            if host.version == 6:
                bits = NTCP2_MESH if is_yggdrasil(host) else NTCP2_V6
            else:
                bits = NTCP2_V4
            rec["published_transports"] |= bits
        else:
            addr["published"] = False
            if addr["caps"] & ADDR_V4:
                bits |= NTCP2_V4
            if addr["caps"] & ADDR_V6:
                bits |= NTCP2_V6
            if addr["caps"] == 0:
                bits = NTCP2_V4
    elif addr["style"] == "SSU2" and addr["v2"] and addr["s"] is not None and addr["i"] is not None:
        if addr["caps"] & ADDR_V4 or (host is not None and host.version == 4):
            bits |= SSU2_V4
        if addr["caps"] & ADDR_V6 or (host is not None and host.version == 6):
            bits |= SSU2_V6
        if host is not None and addr["port"] != 0:
            rec["published_transports"] |= SSU2_V4 if host.version == 4 else SSU2_V6
            addr["published"] = True
        elif addr["introducers"]:
            if check_introducers(addr["introducers"], now):
                rec["reachable_transports"] |= bits
    return bits


def parse_body(rec, buf, pos, end, ctx, log):
    """Everything after the identity (signature bytes included in end).
    Returns False for a malformed body, keeping what was read before."""
    if end - pos < 9:
        return False
    rec["published"] = int.from_bytes(buf[pos:pos + 8], "big")
    count = buf[pos + 8]
    pos += 9
    addresses, slots = [], [None] * 5
    for _ in range(count):
        if end - pos < 10:
            return False
        addr = {"style": "unknown", "style_text": "", "cost": buf[pos],
                "date": int.from_bytes(buf[pos + 1:pos + 9], "big"),
                "host": None, "port": 0, "caps": 0, "published": False, "s": None, "i": None,
                "v2": False, "protocol_version": 2, "mtu": None, "introducers": [],
                "options": {}}
        pos += 9
        style, used = extract_string(buf, pos, end, log)
        pos += used
        addr["style_text"] = text(style)
        if style.startswith(b"NTCP"):
            addr["style"] = "NTCP2"
        elif style.startswith(b"SSU"):
            addr["style"] = "SSU2"
            addr["mtu"] = 0
        if end - pos < 2:
            return False
        size = int.from_bytes(buf[pos:pos + 2], "big")
        pos += 2
        if pos + size >= end:
            return False
        addresses.append(addr)
        if addr["style"] == "unknown":
            pos += size
            addr["bits"] = 0
            continue
        consumed = 0
        while consumed < size:
            key, value, used = extract_param(buf, pos, end, log)
            pos += used
            consumed += used
            if key:
                addr["options"][text(key)] = text(value)
                read_address_option(addr, key, value, ctx, log)
        # the bundle as read, before the time check may void introducers
        addr["introducers_read"] = [dict(i) for i in addr["introducers"]]
        bits = accept_address(rec, addr, ctx["now"])
        addr["bits"] = bits
        if bits:
            if not bits & rec["supported_transports"]:
                for k in range(5):
                    if bits & (1 << k):
                        slots[k] = len(addresses) - 1
            rec["supported_transports"] |= bits
    rec["reachable_transports"] |= rec["published_transports"]
    rec["addresses"], rec["slots"] = addresses, slots

    if end - pos < 1:
        return False
    rec["peers"] = buf[pos]
    pos += 1 + 32 * buf[pos]
    if end - pos < 2:
        return False
    rec["version"] = 0
    size = int.from_bytes(buf[pos:pos + 2], "big")
    pos += 2
    if pos + size > end:
        return False
    consumed, netid_seen = 0, False
    while consumed < size:
        key, value, used = extract_param(buf, pos, end, log)
        pos += used
        consumed += used
        if not key:
            continue
        rec["properties"][text(key)] = text(value)
        if key == b"caps":
            apply_caps(rec, value)
            rec["floodfill"] = bool(rec["caps"] & CAPS_FLOODFILL)
        elif key == b"router.version":
            version = 0
            for c in value:
                if 0x30 <= c <= 0x39 and version * 10 + c - 0x30 < 1 << 31:
                    version = version * 10 + c - 0x30
            rec["version"] = version
            if version < 962 and rec["supported_transports"] & (SSU2_V4 | SSU2_V6):
                for k in (2, 3):
                    if slots[k] is not None:
                        addresses[slots[k]]["caps"] &= ~ADDR_PEER_TEST
        elif key == b"netId":
            netid_seen = True
            netid, err = from_chars(value)
            rec["netid"] = netid
            if err or netid != ctx["netid"]:
                log.append("error: RouterInfo: Unexpected netId=" + text(value))
                rec["unreachable"] = True
        elif key == b"family":
            rec["family"] = text(value.lower())
        elif key == b"family.sig":
            # no family certificates are known here: a claim passes unless its
            # name is too long to be signed
            name = (rec["family"] or "").encode()
            if len(name) + 32 > 100:
                log.append("warn: RouterInfo: Family %s signature verification failed" % text(name))
                rec["unreachable"] = True
    if not rec["supported_transports"] or not netid_seen or rec["version"] == 0:
        rec["unreachable"] = True
    return True


def address_json(addr):
    out = dict(addr)
    out["host"] = str(addr["host"]) if addr["host"] is not None else None
    out["s"] = b64encode(addr["s"]) if addr["s"] is not None else None
    out["i"] = b64encode(addr["i"]) if addr["i"] is not None else None
    for k in ("introducers", "introducers_read"):
        out[k] = [{"ih": b64encode(i["hash"]), "itag": i["tag"], "iexp": i["expiry"]}
                  for i in addr.get(k, [])]
    return out


def parse(data, verify_signature=True, netid=2, now=None, check_reserved=True):
    """Reads one router record.  Never raises."""
    rec = {"valid": False, "error": None, "length": len(data), "log": []}
    try:
        _parse(rec, bytes(data), verify_signature, netid,
               int(time.time()) if now is None else now, check_reserved)
    except Exception as e:  # noqa: BLE001 - a reader fault must not escape either
        rec["valid"], rec["error"] = False, "reader fault: %s: %s" % (type(e).__name__, e)
    if "addresses" in rec:
        rec["addresses"] = [address_json(a) for a in rec["addresses"]]
    return rec


def _parse(rec, buf, verify_signature, netid, now, check_reserved):
    log = rec["log"]

    def fail(msg):
        log.append("error: " + msg)
        rec["error"] = msg
        rec["unreachable"] = True

    if len(buf) > MAX_RECORD_LEN:
        return fail("RouterInfo: Buffer is too long %d. Ignored" % len(buf))
    try:
        ident = parse_identity(buf)
    except ValueError as e:
        return fail(str(e))
    rec["identity"] = ident
    if ident["length"] >= len(buf):
        return fail("RouterInfo: Identity length %d exceeds buffer size %d" % (ident["length"], len(buf)))
    signed_len = len(buf) - ident["signature_length"]
    rec["signature"] = buf[max(signed_len, 0):].hex()
    rec["signature_valid"] = (False if signed_len < 0 or not ident["has_verifier"] else
                              verify(ident["signing_type"], bytes.fromhex(ident["signing_key"]),
                                     buf[:signed_len], buf[signed_len:]))
    if verify_signature:
        if ident["signing_type"] in RSA_TYPES:
            return fail("RouterInfo: RSA signature type is not allowed")
        if rec["signature_valid"] is False:
            return fail("RouterInfo: Signature verification failed")
    rec.update({"published": 0, "addresses": [], "slots": [None] * 5, "peers": 0,
                "properties": {}, "supported_transports": 0, "reachable_transports": 0,
                "published_transports": 0, "caps": 0, "bandwidth": "", "congestion": 0,
                "floodfill": False, "version": 0, "netid": None, "family": None,
                "unreachable": False, "checked_at": now})
    ctx = {"now": now, "netid": netid, "check_reserved": check_reserved}
    if not parse_body(rec, buf, ident["length"], len(buf), ctx, log):
        return fail("RouterInfo: Malformed message")
    rec["valid"] = True


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("files", nargs="+")
    ap.add_argument("--netid", type=int, default=2, help="network id the records must carry")
    ap.add_argument("--now", type=int, help="seconds since the epoch for introducer expiry")
    ap.add_argument("--no-verify", action="store_true", help="do not fail on a bad signature")
    ap.add_argument("--no-reserved-check", action="store_true",
                    help="accept hosts in reserved address ranges")
    args = ap.parse_args()
    for name in args.files:
        try:
            with open(name, "rb") as f:
                data = f.read(MAX_RECORD_LEN + 1)
            rec = parse(data, not args.no_verify, args.netid, args.now, not args.no_reserved_check)
        except OSError as e:
            rec = {"valid": False, "error": "RouterInfo: Can't open file %s: %s" % (name, e.strerror)}
        rec["file"] = name
        print(json.dumps(rec, sort_keys=True))


if __name__ == "__main__":
    main()
