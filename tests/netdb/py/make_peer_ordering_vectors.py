#!/usr/bin/env python3
"""Peer-ordering groups computed with libsodium's SipHash-2-4 (128-bit output,
crypto_shorthash_siphashx24), an implementation independent of OpenSSL's.

Prints the C++ table used by test_IdentMetrics.cpp. Before that it checks
libsodium against the reference 128-bit vectors of SipHash-2-4 (key 00..0f,
message 00 01 .. len-1) so that the table rests on the published values.
"""
import ctypes
import ctypes.util
import hashlib
import sys

REFERENCE_128 = {
    0: "a3817f04ba25a8e66df67214c7550293",
    1: "da87c1d86b99af44347659119b22fc45",
    15: "5493e99933b0a8117e08ec0f97cfc3d9",
    32: "7c3956ca5eeafc3e363e9d556546eb68",
    63: "5150d1772f50834a503e069a973fbd7c",
}


def load_sodium():
    name = ctypes.util.find_library("sodium") or "libsodium.so.23"
    try:
        lib = ctypes.CDLL(name)
    except OSError:
        print("SKIP libsodium not found", file=sys.stderr)
        sys.exit(2)
    if lib.sodium_init() < 0:
        sys.exit("sodium_init failed")
    return lib


def siphash(lib, key, msg, wide=True):
    out = ctypes.create_string_buffer(16 if wide else 8)
    fn = lib.crypto_shorthash_siphashx24 if wide else lib.crypto_shorthash_siphash24
    fn(out, msg, ctypes.c_ulonglong(len(msg)), key)
    return out.raw


def main():
    lib = load_sodium()
    ref_key = bytes(range(16))
    for n, want in REFERENCE_128.items():
        got = siphash(lib, ref_key, bytes(range(n))).hex()
        if got != want:
            sys.exit("libsodium disagrees with reference vector %d: %s" % (n, got))

    key = hashlib.sha256(b"peer ordering test key").digest()[:16]
    rows = [(ref_key, bytes(range(32)))]
    rows += [(key, hashlib.sha256(b"router %d" % i).digest()) for i in range(24)]
    same_as_64 = 0
    print("// key, identity hash, first byte of the 128-bit SipHash-2-4 output")
    for k, ident in rows:
        wide = siphash(lib, k, ident)
        narrow = siphash(lib, k, ident, wide=False)
        same_as_64 += (wide[0] & 3) == (narrow[0] & 3)
        print('    {"%s", "%s", 0x%02x},' % (k.hex(), ident.hex(), wide[0]))
    print("// rows whose group the 64-bit output would also give: %d of %d" %
          (same_as_64, len(rows)))


if __name__ == "__main__":
    main()
