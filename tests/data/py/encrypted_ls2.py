#!/usr/bin/env python3
"""Independent writer and reader of encrypted I2P lease sets (store type 5).

Written from the protocol description, as a cross-check for the C++ code.
The blinding comes from blinding.py, the inner records are read and written
by leaseset.py; X25519, ChaCha20 and HKDF are those of `cryptography`.

Reads one request per line from standard input, each a word and a JSON
object, and answers each with one line of JSON:

  open {"record": HEX, "sig_type": T, "pub": HEX | "b33": TEXT,
        "secret": HEX (client X25519 private key or pre-shared key),
        "now_ms": MS, "preferred": 4, "supported": [T, ...]}
      -> {"outer_valid", "blinded_type", "blinded_key", "published", "expires",
          "flags", "outer_length", "record_length", "auth" ("none", "dh",
          "psk"), "clients", "cookie_found", "inner_store_type", "inner" (the
          leaseset.py reading of the inner record), "valid", "error", "log",
          "store_hash" (for the published day)}
      Without a key ("pub"/"b33" absent) only the outer layer is checked.

  write {"inner": leaseset.py spec (kind "ls2" or "meta"; its seed and
         signing_type name the destination), "published": S, "expires": S,
         "auth": {"type": "dh", "clients": [HEX X25519 public keys]} |
                 {"type": "psk", "keys": [HEX]},
         "seed": TEXT for salts, cookie and ephemeral key}
      -> {"record": HEX, "store_hash": HEX, "sig_type": T, "pub": HEX,
          "inner": HEX, "b33": the destination's address text}

  x25519 {"private": HEX} -> {"public": HEX}
"""
import hashlib
import json
import os
import sys

try:
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
except ImportError as e:
    print("SKIP: python3 cryptography is missing (%s)" % e)
    sys.exit(0)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blinding  # noqa: E402
import leaseset  # noqa: E402
import routerinfo as ri  # noqa: E402

STORE_ENCRYPTED = 5
AUTH_NONE, AUTH_DH, AUTH_PSK = 0x00, 0x01, 0x03
CLIENT_ENTRY_LEN = 40


def be(v, n):
    return int(v).to_bytes(n, "big")


def rd(buf, p, n):
    return int.from_bytes(buf[p:p + n], "big")


def hkdf(salt, ikm, info):
    return HKDF(hashes.SHA256(), 64, salt, info).derive(ikm)


def chacha20(key_nonce, data):
    """ChaCha20 with the key and nonce of an HKDF output; block counter 1."""
    c = Cipher(algorithms.ChaCha20(key_nonce[:32], be(1, 4)[::-1] + key_nonce[32:44]), mode=None)
    return c.encryptor().update(data)


def utc_date(seconds):
    import datetime
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y%m%d")


def x25519_public(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        Encoding.Raw, PublicFormat.Raw)


def x25519(priv, pub):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pub))


# ------------------------------------------------------------------ signing

def reddsa_sign(scalar, data, nonce_seed):
    """RedDSA: a signature by the scalar itself that verifies as Ed25519."""
    a = int.from_bytes(scalar, "little")
    pub = blinding.ed_encode(blinding.ed_mul(a, blinding.ED_B))
    r = int.from_bytes(hashlib.sha512(nonce_seed + pub + data).digest(), "little") % blinding.ED_L
    big_r = blinding.ed_encode(blinding.ed_mul(r, blinding.ED_B))
    k = int.from_bytes(hashlib.sha512(big_r + pub + data).digest(), "little") % blinding.ED_L
    return big_r + ((r + k * a) % blinding.ED_L).to_bytes(32, "little")


def ecdsa_sign(sig_type, scalar, data):
    curve, digest, n = leaseset.EC_CURVES[sig_type]
    key = ec.derive_private_key(int.from_bytes(scalar, "big"), curve)
    r, s = decode_dss_signature(key.sign(data, ec.ECDSA(digest, deterministic_signing=True)))
    return be(r, n) + be(s, n)


def destination_private(sig_type, seed):
    """The signing private key that leaseset.SigningKey(sig_type, seed) holds,
    as a key file would: the Ed25519 seed, or the ECDSA scalar."""
    material = leaseset.rand(seed, "signing-%d" % sig_type, 64)
    if sig_type == 7:
        return material[:32]
    if sig_type in leaseset.EC_CURVES:
        half = leaseset.EC_CURVES[sig_type][2]
        return be(int.from_bytes(material, "big") % (1 << 255) + 1, half)
    raise ValueError("the writer blinds signing types 1 to 3 and 7")


# ------------------------------------------------------------------ writer

def client_entries_dh(clients, cookie, sc_pub, seed):
    eph = leaseset.rand(seed, "ephemeral", 32)
    eph_pub = x25519_public(eph)
    out = eph_pub + be(len(clients), 2)
    for c in clients:
        material = hkdf(eph_pub, x25519(eph, c) + c + sc_pub, b"ELS2_XCA")
        out += material[44:52] + chacha20(material, cookie)
    return out


def client_entries_psk(keys, cookie, sc_pub, seed):
    salt = leaseset.rand(seed, "auth-salt", 32)
    out = salt + be(len(keys), 2)
    for k in keys:
        material = hkdf(salt, k + sc_pub, b"ELS2PSKA")
        out += material[44:52] + chacha20(material, cookie)
    return out


def write(spec):
    inner_spec = spec["inner"]
    dest_seed = inner_spec.get("seed", "vantro")
    sig_type = inner_spec.get("signing_type", 7)
    inner = leaseset.write_ls2(inner_spec)
    inner_type = inner_spec.get("store_type", leaseset.STORE_META
                                if inner_spec.get("kind") == "meta" else leaseset.STORE_LS2)
    pub = leaseset.SigningKey(sig_type, dest_seed).public
    seed = spec.get("seed", "els2")
    published = spec["published"]
    date = utc_date(published)
    _, bpriv, bpub = blinding.blind_private(sig_type, destination_private(sig_type, dest_seed), date)
    btype = blinding.blinded_type(sig_type)
    sc_pub = blinding.subcredential(sig_type, pub, bpub) + be(published, 4)

    auth = spec.get("auth")
    cookie = leaseset.rand(seed, "cookie", 32)
    if auth and auth["type"] == "dh":
        flags, data = AUTH_DH, client_entries_dh([bytes.fromhex(c) for c in auth["clients"]],
                                                 cookie, sc_pub, seed)
    elif auth and auth["type"] == "psk":
        flags, data = AUTH_PSK, client_entries_psk([bytes.fromhex(k) for k in auth["keys"]],
                                                   cookie, sc_pub, seed)
    else:
        flags, data = AUTH_NONE, b""
    inner_salt = leaseset.rand(seed, "inner-salt", 32)
    inner_ikm = (cookie + sc_pub) if data else sc_pub
    inner_ct = chacha20(hkdf(inner_salt, inner_ikm, b"ELS2_L2K"), be(inner_type, 1) + inner)
    outer_plain = be(flags, 1) + data + inner_salt + inner_ct
    outer_salt = leaseset.rand(seed, "outer-salt", 32)
    outer_ct = outer_salt + chacha20(hkdf(outer_salt, sc_pub, b"ELS2_L1K"), outer_plain)

    body = be(btype, 2) + bpub + be(published, 4) + be(spec.get("expires", 600), 2) + be(0, 2) \
        + be(len(outer_ct), 2) + outer_ct
    signed = be(STORE_ENCRYPTED, 1) + body
    if btype == 11:
        sig = reddsa_sign(bpriv, signed, leaseset.rand(seed, "nonce", 64))
    else:
        sig = ecdsa_sign(btype, bpriv, signed)
    return {"record": (body + sig).hex(), "store_hash": blinding.store_hash(sig_type, bpub).hex(),
            "sig_type": sig_type, "pub": pub.hex(), "inner": inner.hex(),
            "b33": blinding.to_b33(sig_type, pub, bool(auth))}


# ------------------------------------------------------------------ reader

class Stop(Exception):
    pass


def open_record(req):
    buf = bytes.fromhex(req["record"])
    now_ms = req["now_ms"]
    r = {"outer_valid": False, "valid": False, "error": None, "log": [], "auth": None,
         "clients": None, "cookie_found": False, "inner_store_type": None, "inner": None,
         "inner_record": None,
         "record_length": None, "store_hash": None}

    def stop(msg, level=None):
        if level:
            r["log"].append("%s: %s" % (level, msg))
        if r["error"] is None:
            r["error"] = msg if level else "(%s)" % msg
        raise Stop()

    key = None
    if "b33" in req:
        st, _, _, b33_pub = blinding.read_b33(req["b33"])
        key = (st, b33_pub)
    elif "pub" in req:
        key = (req["sig_type"], bytes.fromhex(req["pub"]))

    try:
        if len(buf) < 2:
            stop("too short")
        btype = rd(buf, 0, 2)
        if btype not in ri.SIGNING_LENGTHS:
            stop("no verifier for blinded type %d" % btype)
        k, sig_len = ri.SIGNING_LENGTHS[btype]
        if not 2 + k < len(buf):
            stop("too short for the blinded key")
        bkey = buf[2:2 + k]
        r["blinded_type"], r["blinded_key"] = btype, bkey.hex()
        p = 2 + k
        if not p + 8 < len(buf):
            stop("too short for the header")
        published_bytes = buf[p:p + 4]
        r["published"], r["expires"], r["flags"] = rd(buf, p, 4), rd(buf, p + 4, 2), rd(buf, p + 6, 2)
        p += 8
        signer = (btype, bkey)
        if r["flags"] & 0x0001:
            # offline block signed by the blinded key
            q = p
            if not q + 6 < len(buf):
                stop("LeaseSet2: Offline signature failed", "error")
            t_type = rd(buf, q + 4, 2)
            if t_type not in ri.SIGNING_LENGTHS or rd(buf, q, 4) < now_ms // 1000:
                stop("LeaseSet2: Offline signature failed", "error")
            tk, ts = ri.SIGNING_LENGTHS[t_type]
            q += 6 + tk
            if not q + sig_len < len(buf) or \
                    ri.verify(btype, bkey, buf[p:q], buf[q:q + sig_len]) is not True:
                stop("LeaseSet2: Offline signature failed", "error")
            signer = (t_type, buf[p + 6:p + 6 + tk])
            p = q + sig_len
            sig_len = ts
        if len(buf) - p < 2:
            stop("no ciphertext length")
        outer_len = rd(buf, p, 2)
        r["outer_length"] = outer_len
        p += 2
        ct_start = p
        p += outer_len
        ok = len(buf) >= p + sig_len and ri.verify(signer[0], signer[1], be(STORE_ENCRYPTED, 1) + buf[:p],
                                                  buf[p:p + sig_len]) is True
        r["outer_valid"] = r["valid"] = ok
        if not ok:
            stop("outer signature")
        r["record_length"] = p + sig_len
        if key is None or outer_len < 32:
            stop("outer layer only")
        r["valid"] = False
        sig_type, pub = key
        if btype != blinding.blinded_type(sig_type):
            stop("LeaseSet2: Unexpected blinded key type %d instead %d"
                 % (btype, blinding.blinded_type(sig_type)), "error")
        date = utc_date(r["published"])
        if blinding.blind_public(sig_type, pub, date) != bkey:
            stop("LeaseSet2: Blinded public key doesn't match", "error")
        r["store_hash"] = blinding.store_hash(sig_type, bkey).hex()
        sc_pub = blinding.subcredential(sig_type, pub, bkey) + published_bytes
        ct = buf[ct_start:ct_start + outer_len]
        plain = chacha20(hkdf(ct[:32], sc_pub, b"ELS2_L1K"), ct[32:])

        secret = bytes.fromhex(req["secret"]) if req.get("secret") else None
        flags = plain[0]
        a, cookie = 0, None
        if flags & 0x01:
            if flags & 0x0e == 0:
                r["auth"] = "dh"
                eph, n = plain[1:33], rd(plain, 33, 2)
                r["clients"] = n
                if 35 + 40 * n > len(plain):
                    stop("LeaseSet2: Too many clients %d in DH auth data" % n, "error")
                a = 34 + 40 * n
                if secret:
                    material = hkdf(eph, x25519(secret, eph) + x25519_public(secret) + sc_pub,
                                    b"ELS2_XCA")
                    cookie = find_cookie(plain[35:35 + 40 * n], material)
                    if cookie is None:
                        r["log"].append("error: LeaseSet2: Client cookie DH not found")
                else:
                    r["log"].append("error: LeaseSet2: Can't calculate authCookie: csk_i is not provided")
            elif flags & 0x02:
                r["auth"] = "psk"
                salt, n = plain[1:33], rd(plain, 33, 2)
                r["clients"] = n
                if 35 + 40 * n > len(plain):
                    stop("LeaseSet2: Too many clients %d in PSK auth data" % n, "error")
                a = 34 + 40 * n
                if secret:
                    material = hkdf(salt, secret + sc_pub, b"ELS2PSKA")
                    cookie = find_cookie(plain[35:35 + 40 * n], material)
                    if cookie is None:
                        r["log"].append("error: LeaseSet2: Client cookie PSK not found")
                else:
                    r["log"].append("error: LeaseSet2: Can't calculate authCookie: psk_i is not provided")
            else:
                r["log"].append("error: LeaseSet2: Unknown client auth type %d" % flags)
        else:
            r["auth"] = "none"
        r["cookie_found"] = cookie is not None
        if 1 + a + 32 >= len(plain):
            stop("no inner ciphertext")
        inner_salt = plain[1 + a:33 + a]
        ikm = ((cookie or bytes(32)) + sc_pub) if a else sc_pub
        inner = chacha20(hkdf(inner_salt, ikm, b"ELS2_L2K"), plain[33 + a:])
        if inner[0] not in (3, 7):
            stop("LeaseSet2: Unexpected LeaseSet type %d inside encrypted LeaseSet" % inner[0], "error")
        r["inner_store_type"] = inner[0]
        r["inner_record"] = inner[1:].hex()
        reading = leaseset.parse_ls2(inner[1:], inner[0], now_ms, True, req.get("preferred", 4),
                                     req.get("supported"))
        r["inner"] = reading
        r["valid"] = reading["valid"]
        if not reading["valid"]:
            stop("inner record: %s" % reading["error"])
    except Stop:
        pass
    except Exception as e:  # noqa: BLE001 - a reader fault must not escape
        r["valid"], r["error"] = False, "reader fault: %s: %s" % (type(e).__name__, e)
    return r


def find_cookie(entries, material):
    for i in range(0, len(entries), CLIENT_ENTRY_LEN):
        if entries[i:i + 8] == material[44:52]:
            return chacha20(material, entries[i + 8:i + 40])
    return None


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            op, _, arg = line.partition(" ")
            req = json.loads(arg) if arg else {}
            if op == "open":
                out = open_record(req)
            elif op == "write":
                out = write(req)
            elif op == "x25519":
                out = {"public": x25519_public(bytes.fromhex(req["private"])).hex()}
            else:
                print("ERROR unknown request " + op)
                continue
            print(json.dumps(out, sort_keys=True))
        except Exception as e:  # one line per request, whatever happens
            print("ERROR %s: %s" % (type(e).__name__, e))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
