#!/usr/bin/env python3
"""Makes a router family the way a family operator would: a P-256 key, a
self-signed certificate whose issuer common name is "<family>.family", and the
membership signature of one router.

CLI: family_claim.py FAMILY OUT_DIR IDENT_HASH_HEX...
writes OUT_DIR/<family>.crt and prints one signature text per hash: I2P
base64 of r and s (32 bytes each, big-endian) over the family name followed
by the 32-byte ident hash, ECDSA with SHA-256.
"""
import base64
import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.x509.oid import NameOID


def main():
    family, out_dir, idents = sys.argv[1], sys.argv[2], sys.argv[3:]
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, family + ".family")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(1)
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .sign(key, hashes.SHA256()))
    with open(os.path.join(out_dir, family + ".crt"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    for ident_hex in idents:
        der = key.sign(family.encode() + bytes.fromhex(ident_hex), ec.ECDSA(hashes.SHA256()))
        r, s = decode_dss_signature(der)
        sig = r.to_bytes(32, "big") + s.to_bytes(32, "big")
        print(base64.b64encode(sig).decode().replace("+", "-").replace("/", "~"))


if __name__ == "__main__":
    main()
