#!/usr/bin/env python3
"""For each router record file named on standard input, the place it takes
in another router's netDb folder, read with the independent record reader of
tests/data/py:

  r<first character of the hash>/routerInfo-<hash>.dat

A line "destination FILE" names a private keys file instead; its answer is
the two names of the destination that an address book and a hosts list use:

  <base32 address without ".b32.i2p"> <base64 of the destination>
"""
import base64
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "py"))
try:
    import routerinfo
except ImportError as e:  # the reader needs the cryptography module
    print("SKIP python3 cannot load the record reader: %s" % e)
    sys.exit(0)

for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    keys = line.startswith("destination ")
    with open(line[len("destination "):] if keys else line, "rb") as f:
        buf = f.read()
    ident = routerinfo.parse_identity(buf)
    if keys:
        b32 = base64.b32encode(bytes.fromhex(ident["hash_hex"])).decode().lower().rstrip("=")
        print("%s %s" % (b32, routerinfo.b64encode(buf[:ident["length"]])))
        continue
    h = ident["hash"]
    print("r%s/routerInfo-%s.dat" % (h[0], h))
