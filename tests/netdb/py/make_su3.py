#!/usr/bin/env python3
"""Makes reseed bundles for tests: a ZIP of router records written by
Python's zipfile, wrapped in an SU3 header and signed through the openssl
command line (RSA PKCS#1 v1.5 with SHA-512 over header and content).

  make_su3.py --out FILE [--form F] [--zip-only] [--key KEY] [options] ENTRY...

ENTRY is a file path, stored under its base name; --entry NAME PATH stores
a file under any name.
--form: stored | deflate | descriptor (deflate, sizes in a data descriptor)
        | stored-descriptor.
Header fields can be set to wrong values on purpose: --signer, --version,
--sig-type, --sig-length (the header field only), --file-type,
--content-type, --magic-byte6. --flip N flips byte N of the finished file
(negative: from the end); --cut N drops the last N bytes. Without --key the
signature is 512 zero bytes.

SU3 header (big-endian): magic "I2Psu3" and a zero byte, an unread byte,
signature type (2), signature length (2), an unread byte, version length
(1), an unread byte, signer length (1), content length (8), an unread byte,
file type (1), an unread byte, content type (1), 12 unread bytes; then the
version, the signer, the content and the signature.
"""
import argparse
import io
import os
import struct
import subprocess
import sys
import tempfile
import zipfile


class Unseekable(io.RawIOBase):
    """A sink zipfile cannot seek in, so it writes data descriptors."""

    def __init__(self):
        self.buf = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.buf += b
        return len(b)


def make_zip(entries, form):
    method = zipfile.ZIP_STORED if form.startswith("stored") else zipfile.ZIP_DEFLATED
    if form.endswith("descriptor"):
        sink = Unseekable()
        with zipfile.ZipFile(sink, "w", method) as z:
            for name, data in entries:
                z.writestr(zipfile.ZipInfo(name, (2025, 11, 14, 0, 0, 0)), data, method)
        return bytes(sink.buf)
    sink = io.BytesIO()
    with zipfile.ZipFile(sink, "w", method) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, (2025, 11, 14, 0, 0, 0)), data, method)
    return sink.getvalue()


def sign(key, data):
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        return subprocess.run(["openssl", "dgst", "-sha512", "-sign", key, f.name],
                              check=True, stdout=subprocess.PIPE).stdout


def sign_digest_tail(key, data, length):
    """A raw RSA signature of a block that only ends in the SHA-512 digest, with
    no PKCS#1 padding or DigestInfo in front: what a weak check would take."""
    import hashlib
    from cryptography.hazmat.primitives import serialization
    with open(key, "rb") as f:
        numbers = serialization.load_pem_private_key(f.read(), None).private_numbers()
    block = b"\x00" + b"\x5a" * (length - 1 - 64) + hashlib.sha512(data).digest()
    s = pow(int.from_bytes(block, "big"), numbers.d, numbers.public_numbers.n)
    return s.to_bytes(length, "big")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--form", default="deflate",
                    choices=["stored", "deflate", "descriptor", "stored-descriptor"])
    ap.add_argument("--zip-only", action="store_true")
    ap.add_argument("--key")
    ap.add_argument("--digest-tail-only", action="store_true")
    ap.add_argument("--signer", default="test-signer@vantro.test")
    ap.add_argument("--version", default="1765843200")
    ap.add_argument("--sig-type", type=int, default=6)
    ap.add_argument("--sig-length", type=int)
    ap.add_argument("--file-type", type=int, default=0)
    ap.add_argument("--content-type", type=int, default=3)
    ap.add_argument("--magic-byte6", type=int, default=0)
    ap.add_argument("--flip", type=int)
    ap.add_argument("--cut", type=int, default=0)
    ap.add_argument("--entry", nargs=2, action="append", default=[], metavar=("NAME", "PATH"))
    ap.add_argument("entries", nargs="*")
    a = ap.parse_args()

    entries = []
    for name, path in [(os.path.basename(e), e) for e in a.entries] + a.entry:
        with open(path, "rb") as f:
            entries.append((name, f.read()))
    content = make_zip(entries, a.form)
    if a.zip_only:
        out = bytearray(content)
    else:
        version = a.version.encode()
        signer = a.signer.encode()
        sig_len = 512
        if a.key:
            probe = subprocess.run(["openssl", "pkey", "-in", a.key, "-noout", "-text"],
                                   check=True, stdout=subprocess.PIPE, text=True).stdout
            bits = int(probe.split("(")[1].split(" bit")[0])
            sig_len = bits // 8
        header = bytearray(40)
        header[0:6] = b"I2Psu3"
        header[6] = a.magic_byte6
        struct.pack_into(">HH", header, 8, a.sig_type,
                         a.sig_length if a.sig_length is not None else sig_len)
        header[13] = len(version)
        header[15] = len(signer)
        struct.pack_into(">Q", header, 16, len(content))
        header[25] = a.file_type
        header[27] = a.content_type
        signed = bytes(header) + version + signer + content
        if a.key and a.digest_tail_only:
            signature = sign_digest_tail(a.key, signed, sig_len)
        else:
            signature = sign(a.key, signed) if a.key else bytes(sig_len)
        out = bytearray(signed + signature)
    if a.flip is not None:
        out[a.flip] ^= 0x01
    if a.cut:
        del out[-a.cut:]
    with open(a.out, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
