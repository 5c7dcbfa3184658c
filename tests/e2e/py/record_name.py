#!/usr/bin/env python3
"""For each router record file named on standard input, the place it takes
in another router's netDb folder, read with the independent record reader of
tests/data/py:

  r<first character of the hash>/routerInfo-<hash>.dat
"""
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
    with open(line, "rb") as f:
        ident = routerinfo.parse_identity(f.read())
    h = ident["hash"]
    print("r%s/routerInfo-%s.dat" % (h[0], h))
