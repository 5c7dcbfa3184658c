#!/usr/bin/env python3
"""Independent model of I2P key blinding and b33 addresses.

Written from the protocol description with plain Python integers: Ed25519
point arithmetic as RFC 8032 gives it, the NIST curves in affine form, and
HKDF-SHA-256 (RFC 5869) on hmac. Nothing here comes from the C++ code.

Reads one request per line from standard input and answers each with one line
of space-separated key=value facts (hex for bytes):
  blind TYPE PUB DATE        credential, subcredential, blinded_type, blinded,
                             store_hash for the public key of signing TYPE
  blindpriv TYPE PRIV DATE   pub (the key's public key), blinded_priv,
                             blinded_pub, store_hash; PRIV is the signing
                             private key as the key file holds it (the seed
                             for type 7, the scalar for 11 and ECDSA)
  b33 TYPE PUB AUTH          text (empty for keys longer than 32 bytes)
  readb33 TEXT               sig_type, blinded_type, auth, pub; or error=...
  b33pack HEX                text: any plain b33 data (flags, types, key),
                             masked with its CRC and encoded
Dates are eight digits YYYYMMDD.
"""
import base64
import hashlib
import hmac
import sys
import zlib

# ---------------------------------------------------------------- Ed25519

ED_P = 2 ** 255 - 19
ED_L = 2 ** 252 + 27742317777372353535851937790883648493
ED_D = (-121665 * pow(121666, -1, ED_P)) % ED_P
ED_SQRT_M1 = pow(2, (ED_P - 1) // 4, ED_P)


def _ed_recover_x(y, sign):
    x2 = (y * y - 1) * pow(ED_D * y * y + 1, -1, ED_P) % ED_P
    if x2 == 0:
        if sign:
            raise ValueError("no point")
        return 0
    x = pow(x2, (ED_P + 3) // 8, ED_P)
    if (x * x - x2) % ED_P != 0:
        x = x * ED_SQRT_M1 % ED_P
    if (x * x - x2) % ED_P != 0:
        raise ValueError("no point")
    if (x & 1) != sign:
        x = ED_P - x
    return x


ED_BY = 4 * pow(5, -1, ED_P) % ED_P
ED_B = (_ed_recover_x(ED_BY, 0), ED_BY, 1, _ed_recover_x(ED_BY, 0) * ED_BY % ED_P)


def ed_add(p, q):
    """RFC 8032 5.1.4, extended coordinates."""
    a = (p[1] - p[0]) * (q[1] - q[0]) % ED_P
    b = (p[1] + p[0]) * (q[1] + q[0]) % ED_P
    c = 2 * p[3] * q[3] * ED_D % ED_P
    d = 2 * p[2] * q[2] % ED_P
    e, f, g, h = b - a, d - c, d + c, b + a
    return (e * f % ED_P, g * h % ED_P, f * g % ED_P, e * h % ED_P)


def ed_mul(s, p):
    q = (0, 1, 1, 0)
    while s > 0:
        if s & 1:
            q = ed_add(q, p)
        p = ed_add(p, p)
        s >>= 1
    return q


def ed_encode(p):
    zi = pow(p[2], -1, ED_P)
    x, y = p[0] * zi % ED_P, p[1] * zi % ED_P
    return int.to_bytes(y | ((x & 1) << 255), 32, "little")


def ed_decode(s):
    if len(s) != 32:
        raise ValueError("Ed25519 point is 32 bytes")
    y = int.from_bytes(s, "little")
    sign = y >> 255
    y &= (1 << 255) - 1
    if y >= ED_P:
        raise ValueError("y out of range")
    x = _ed_recover_x(y, sign)
    return (x, y, 1, x * y % ED_P)


def ed_expand_scalar(seed):
    """The clamped secret scalar of an RFC 8032 private key."""
    h = bytearray(hashlib.sha512(seed).digest()[:32])
    h[0] &= 248
    h[31] &= 63
    h[31] |= 64
    return int.from_bytes(h, "little")


# ---------------------------------------------------------------- NIST curves (FIPS 186-4 D.1.2)

NIST = {
    1: dict(p=2 ** 256 - 2 ** 224 + 2 ** 192 + 2 ** 96 - 1,
            a=-3,
            n=0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551,
            gx=0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296,
            gy=0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5,
            half=32),
    2: dict(p=2 ** 384 - 2 ** 128 - 2 ** 96 + 2 ** 32 - 1,
            a=-3,
            n=int("ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf"
                  "581a0db248b0a77aecec196accc52973", 16),
            gx=int("aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a38"
                   "5502f25dbf55296c3a545e3872760ab7", 16),
            gy=int("3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c0"
                   "0a60b1ce1d7e819d7a431d7c90ea0e5f", 16),
            half=48),
    3: dict(p=2 ** 521 - 1,
            a=-3,
            n=int("01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
                  "fa51868783bf2f966b7fcc0148f709a5d03bb5c9b8899c47aebb6fb71e91386409", 16),
            gx=int("00c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3d"
                   "baa14b5e77efe75928fe1dc127a2ffa8de3348b3c1856a429bf97e7e31c2e5bd66", 16),
            gy=int("011839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e66"
                   "2c97ee72995ef42640c550b9013fad0761353c7086a272c24088be94769fd16650", 16),
            half=66),
}


def ec_add(c, p, q):
    """Affine addition; None is the point at infinity."""
    if p is None:
        return q
    if q is None:
        return p
    m = c["p"]
    if p[0] == q[0]:
        if (p[1] + q[1]) % m == 0:
            return None
        lam = (3 * p[0] * p[0] + c["a"]) * pow(2 * p[1], -1, m) % m
    else:
        lam = (q[1] - p[1]) * pow(q[0] - p[0], -1, m) % m
    x = (lam * lam - p[0] - q[0]) % m
    return (x, (lam * (p[0] - x) - p[1]) % m)


def ec_mul(c, s, p):
    q = None
    while s > 0:
        if s & 1:
            q = ec_add(c, q, p)
        p = ec_add(c, p, p)
        s >>= 1
    return q


def _curve_b(c):
    # b from the generator: y^2 = x^3 + a x + b
    return (c["gy"] ** 2 - c["gx"] ** 3 - c["a"] * c["gx"]) % c["p"]


def ec_decode(c, key):
    h = c["half"]
    if len(key) != 2 * h:
        raise ValueError("ECDSA key is %d bytes" % (2 * h))
    x, y = int.from_bytes(key[:h], "big"), int.from_bytes(key[h:], "big")
    if (y * y - (x * x * x + c["a"] * x + _curve_b(c))) % c["p"] != 0:
        raise ValueError("point is not on the curve")
    return (x, y)


def ec_encode(c, p):
    h = c["half"]
    return p[0].to_bytes(h, "big") + p[1].to_bytes(h, "big")


# ---------------------------------------------------------------- blinding

PUBLIC_LENGTHS = {1: 64, 2: 96, 3: 132, 7: 32, 11: 32}


def blinded_type(sig_type):
    return 11 if sig_type == 7 else sig_type


def hkdf(salt, ikm, info, n):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, t, i = b"", b"", 1
    while len(out) < n:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:n]


def phash(s, *items):
    return hashlib.sha256(s.encode() + b"".join(items)).digest()


def key_data(sig_type, pub):
    return pub + sig_type.to_bytes(2, "big") + blinded_type(sig_type).to_bytes(2, "big")


def credential(sig_type, pub):
    return phash("credential", key_data(sig_type, pub))


def subcredential(sig_type, pub, blinded):
    return phash("subcredential", credential(sig_type, pub), blinded)


def alpha_seed(sig_type, pub, date):
    salt = phash("I2PGenerateAlpha", key_data(sig_type, pub))
    return hkdf(salt, date.encode(), b"i2pblinding1", 64)


def blind_public(sig_type, pub, date):
    seed = alpha_seed(sig_type, pub, date)
    if sig_type in (7, 11):
        alpha = int.from_bytes(seed, "little") % ED_L
        return ed_encode(ed_add(ed_decode(pub), ed_mul(alpha, ED_B)))
    if sig_type in NIST:
        c = NIST[sig_type]
        alpha = int.from_bytes(seed, "big") % c["n"]
        return ec_encode(c, ec_add(c, ec_decode(c, pub), ec_mul(c, alpha, (c["gx"], c["gy"]))))
    raise ValueError("signing type %d cannot be blinded" % sig_type)


def public_from_private(sig_type, priv):
    """(public key, secret scalar) of a signing private key."""
    if sig_type == 7:
        a = ed_expand_scalar(priv)
        return ed_encode(ed_mul(a, ED_B)), a
    if sig_type == 11:
        a = int.from_bytes(priv, "little")
        return ed_encode(ed_mul(a, ED_B)), a
    c = NIST[sig_type]
    a = int.from_bytes(priv[:c["half"]], "big")
    return ec_encode(c, ec_mul(c, a, (c["gx"], c["gy"]))), a


def blind_private(sig_type, priv, date):
    """(public key, blinded private key, its public key)."""
    pub, a = public_from_private(sig_type, priv)
    seed = alpha_seed(sig_type, pub, date)
    if sig_type in (7, 11):
        b = (a + int.from_bytes(seed, "little")) % ED_L
        return pub, b.to_bytes(32, "little"), ed_encode(ed_mul(b, ED_B))
    c = NIST[sig_type]
    b = (a + int.from_bytes(seed, "big")) % c["n"]
    return pub, b.to_bytes(c["half"], "big"), ec_encode(c, ec_mul(c, b, (c["gx"], c["gy"])))


def store_hash(sig_type, blinded):
    return hashlib.sha256(blinded_type(sig_type).to_bytes(2, "big") + blinded).digest()


# ---------------------------------------------------------------- b33

def _crc_mask(data):
    crc = zlib.crc32(bytes(data[3:]))
    data[0] ^= crc & 0xff
    data[1] ^= (crc >> 8) & 0xff
    data[2] ^= (crc >> 16) & 0xff


def b32encode(data):
    return base64.b32encode(data).decode().rstrip("=").lower()


def b32decode(text):
    t = text.upper()
    return base64.b32decode(t + "=" * (-len(t) % 8))


def to_b33(sig_type, pub, auth):
    if len(pub) > 32:
        return ""
    data = bytearray([0x04 if auth else 0, sig_type, blinded_type(sig_type)]) + pub
    _crc_mask(data)
    return b32encode(bytes(data))


def read_b33(text):
    """(sig_type, blinded_type, auth, pub); raises ValueError with the reason."""
    data = bytearray(b32decode(text))
    # a decoder fills at most 40 bytes; the rest of a longer text is dropped
    data = data[:40]
    if len(data) < 32:
        raise ValueError("malformed")
    _crc_mask(data)
    flags = data[0]
    if flags & 0x01:
        st, bt, off = int.from_bytes(data[1:3], "big"), int.from_bytes(data[3:5], "big"), 5
    else:
        st, bt, off = data[1], data[2], 3
    if st not in PUBLIC_LENGTHS and st not in (0, 9, 10):
        raise ValueError("unknown_type")
    k = {0: 128, 9: 64, 10: 128}.get(st) or PUBLIC_LENGTHS[st]
    if len(data) - off < k:
        raise ValueError("too_short")
    return st, bt, bool(flags & 0x04), bytes(data[off:off + k])


# ---------------------------------------------------------------- requests

def facts(**kv):
    return " ".join("%s=%s" % (k, v.hex() if isinstance(v, (bytes, bytearray)) else v)
                    for k, v in kv.items())


def handle(words):
    op = words[0]
    if op == "blind":
        st, pub, date = int(words[1]), bytes.fromhex(words[2]), words[3]
        bl = blind_public(st, pub, date)
        return facts(credential=credential(st, pub), subcredential=subcredential(st, pub, bl),
                     blinded_type=blinded_type(st), blinded=bl, store_hash=store_hash(st, bl))
    if op == "blindpriv":
        st, priv, date = int(words[1]), bytes.fromhex(words[2]), words[3]
        pub, bpriv, bpub = blind_private(st, priv, date)
        return facts(pub=pub, blinded_priv=bpriv, blinded_pub=bpub,
                     store_hash=store_hash(st, bpub))
    if op == "b33":
        st, pub, auth = int(words[1]), bytes.fromhex(words[2]), words[3] == "1"
        return "text=" + to_b33(st, pub, auth)
    if op == "b33pack":
        data = bytearray(bytes.fromhex(words[1]))
        _crc_mask(data)
        return "text=" + b32encode(bytes(data))
    if op == "readb33":
        try:
            st, bt, auth, pub = read_b33(words[1])
        except ValueError as e:
            return "error=" + str(e)
        return facts(sig_type=st, blinded_type=bt, auth=int(auth), pub=pub)
    return "ERROR unknown request " + op


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            print(handle(words))
        except Exception as e:  # one line per request, whatever happens
            print("ERROR %s" % e)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
