#!/usr/bin/env python3
"""One line per router record file named on standard input, read with the
independent record reader of tests/data/py:

  valid=1 netid=77 addresses=NTCP2/127.0.0.2/14002,SSU2/127.0.0.2/14002 error=

valid is 1 only for a record whose signature verifies and that the reader
accepts for network id 77; hosts in reserved ranges (loopback) are allowed.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "py"))
try:
    import routerinfo
except ImportError as e:  # the reader needs the cryptography module
    print("SKIP python3 cannot load the record reader: %s" % e)
    sys.exit(0)

NETID = 77


def summary(path):
    try:
        with open(path, "rb") as f:
            data = f.read(routerinfo.MAX_RECORD_LEN + 1)
    except OSError as e:
        return "valid=0 netid= addresses= error=cannot-open:%s" % e.strerror.replace(" ", "-")
    rec = routerinfo.parse(data, verify_signature=True, netid=NETID, check_reserved=False)
    valid = rec.get("valid") and not rec.get("unreachable")
    addresses = ",".join("%s/%s/%d" % (a["style"], a["host"], a["port"])
                         for a in rec.get("addresses", []))
    error = (rec.get("error") or "").replace(" ", "-")
    netid = rec.get("netid")
    return "valid=%d netid=%s addresses=%s error=%s" % (
        1 if valid else 0, "" if netid is None else netid, addresses, error)


for line in sys.stdin:
    line = line.strip()
    if line:
        print(summary(line))
