#!/usr/bin/env python3
"""Independent reader of I2P private-key files (the layout that router.keys,
destination key files, SAM and I2CP share), and a signing helper for
identity tests. Written from the protocol description; the identity reader
and signature checks come from routerinfo.py next to this file.

Reads one request per line from standard input and answers each with one line:
  sign SCHEME MSG   -> "PUB SIG" hex; SCHEME is ed25519, p256, p384 or p521,
                       PUB in the router's encoding (x || y for ECDSA), SIG
                       r || s for ECDSA
  verify TYPE PUB MSG SIG -> 1 or 0; "na" for GOST
  keyfile HEX       -> space-separated key=value facts about the key file:
                       len, identity_len, hash, signing_type, crypto_type,
                       offline (0/1), expires, transient_type, block_ok,
                       signing_key_ok, encryption_key_ok; a check that this
                       reader cannot make (GOST, RedDSA) reads "na"
"""
import os
import sys

try:
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, ed25519, x25519
    from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
except ImportError as e:
    print("SKIP: python3 cryptography is missing (%s)" % e)
    sys.exit(0)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import routerinfo  # noqa: E402

# RFC 3526, 2048-bit MODP group, generator 2: the ElGamal group
ELGAMAL_P = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF", 16)

# crypto type -> private key length in the file
CRYPTO_PRIVATE_LENGTHS = {0: 256, 1: 256, 4: 32, 5: 32, 6: 32, 7: 32}

EC_CURVES = {1: (ec.SECP256R1(), hashes.SHA256(), 32),
             2: (ec.SECP384R1(), hashes.SHA384(), 48),
             3: (ec.SECP521R1(), hashes.SHA512(), 66)}
SCHEMES = {"p256": 1, "p384": 2, "p521": 3}


def signing_private_length(signing_type):
    # the private key is half the signature; types without a verifier fall
    # back to the DSA sizes
    return routerinfo.SIGNING_LENGTHS.get(signing_type, (128, 40))[1] // 2


def public_from_signing_private(signing_type, priv):
    """The public key in the router's encoding, or None when unknown here."""
    if signing_type == 0:
        y = pow(routerinfo.DSA_G, int.from_bytes(priv, "big"), routerinfo.DSA_P)
        return y.to_bytes(128, "big")
    if signing_type == 7:
        key = ed25519.Ed25519PrivateKey.from_private_bytes(priv)
        return key.public_key().public_bytes(serialization.Encoding.Raw,
                                             serialization.PublicFormat.Raw)
    if signing_type in EC_CURVES:
        curve, _, half = EC_CURVES[signing_type]
        numbers = ec.derive_private_key(int.from_bytes(priv, "big"), curve).public_key().public_numbers()
        return numbers.x.to_bytes(half, "big") + numbers.y.to_bytes(half, "big")
    return None


def encryption_key_ok(crypto_type, priv, area):
    if crypto_type == 0:
        return pow(2, int.from_bytes(priv, "big"), ELGAMAL_P).to_bytes(256, "big") == area
    if crypto_type in (4, 5, 6, 7):
        pub = x25519.X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return pub == area[:32]
    if crypto_type == 1:
        numbers = ec.derive_private_key(int.from_bytes(priv[:32], "big"),
                                        ec.SECP256R1()).public_key().public_numbers()
        return numbers.x.to_bytes(32, "big") + numbers.y.to_bytes(32, "big") == area[:64]
    return None


def flag(value):
    return "na" if value is None else ("1" if value else "0")


def read_keyfile(buf):
    ident = routerinfo.parse_identity(buf)
    p = ident["length"]
    stype, ctype = ident["signing_type"], ident["crypto_type"]
    enc_len = CRYPTO_PRIVATE_LENGTHS.get(ctype, 0)
    enc_priv = buf[p:p + enc_len]
    p += enc_len
    slen = signing_private_length(stype)
    signing_priv = buf[p:p + slen]
    p += slen
    facts = {"identity_len": ident["length"], "hash": ident["hash"],
             "signing_type": stype, "crypto_type": ctype,
             "encryption_key_ok": flag(encryption_key_ok(ctype, enc_priv, buf[0:256]))}
    if any(signing_priv):
        facts.update(offline=0, expires=0, transient_type=-1, block_ok="na")
        expected = bytes.fromhex(ident["signing_key"])
        derived = public_from_signing_private(stype, signing_priv)
        facts["signing_key_ok"] = flag(None if derived is None else derived == expected)
    else:
        start = p
        expires = int.from_bytes(buf[p:p + 4], "big")
        ttype = int.from_bytes(buf[p + 4:p + 6], "big")
        p += 6
        tkey_len, tsig_len = routerinfo.SIGNING_LENGTHS[ttype]
        tkey = buf[p:p + tkey_len]
        p += tkey_len
        sig = buf[p:p + ident["signature_length"]]
        p += ident["signature_length"]
        block_ok = routerinfo.verify(stype, bytes.fromhex(ident["signing_key"]),
                                     buf[start:start + 6 + tkey_len], sig)
        tpriv = buf[p:p + tsig_len // 2]
        p += tsig_len // 2
        derived = public_from_signing_private(ttype, tpriv)
        facts.update(offline=1, expires=expires, transient_type=ttype, block_ok=flag(block_ok),
                     signing_key_ok=flag(None if derived is None else derived == tkey))
    facts["len"] = p
    return " ".join("%s=%s" % kv for kv in sorted(facts.items()))


def sign(scheme, msg):
    if scheme == "ed25519":
        key = ed25519.Ed25519PrivateKey.generate()
        pub = key.public_key().public_bytes(serialization.Encoding.Raw,
                                            serialization.PublicFormat.Raw)
        return pub.hex() + " " + key.sign(msg).hex()
    curve, digest, half = EC_CURVES[SCHEMES[scheme]]
    key = ec.generate_private_key(curve)
    numbers = key.public_key().public_numbers()
    pub = numbers.x.to_bytes(half, "big") + numbers.y.to_bytes(half, "big")
    r, s = decode_dss_signature(key.sign(msg, ec.ECDSA(digest)))
    return pub.hex() + " " + (r.to_bytes(half, "big") + s.to_bytes(half, "big")).hex()


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "sign":
                print(sign(words[1], bytes.fromhex(words[2])))
            elif words[0] == "verify":
                print(flag(routerinfo.verify(int(words[1]), bytes.fromhex(words[2]),
                                             bytes.fromhex(words[3]), bytes.fromhex(words[4]))))
            elif words[0] == "keyfile":
                print(read_keyfile(bytes.fromhex(words[1])))
            else:
                print("ERROR unknown request " + words[0])
        except Exception as e:  # one line per request, whatever happens
            print("ERROR %s" % e)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
