#!/usr/bin/env python3
"""Hosts lists and address-book indexes, written and read independently of the
router, from the I2P formats alone. Identities come out of router records with
the reader in tests/data/py/routerinfo.py.

Reads one request per line from standard input and answers each with one line:
  write RECORDS_DIR HOSTS_PATH
      writes a hosts list (comments, an empty line, "#" tails on some lines)
      naming the identity of every router record in RECORDS_DIR, and
      HOSTS_PATH + ".expected" with the index the router must keep for it:
      "name,<base32 of the SHA-256 of the identity>" lines in byte order of
      the names; answers "OK <count>"
  read HOSTS_PATH
      reads a hosts list ("name=<I2P base64 identity>" lines) and answers
      "OK " + the same index lines joined by ";", or "ERROR ..." for a line
      that is no identity
"""
import base64
import hashlib
import os
import sys

try:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "..", "..", "data", "py"))
    import routerinfo  # noqa: E402
except ImportError as e:
    print("SKIP: python3 cryptography is missing (%s)" % e)
    sys.exit(0)


def b32(digest):
    return base64.b32encode(digest).decode().lower().rstrip("=")


def i2p_b64decode(text):
    return base64.b64decode(text.replace("-", "+").replace("~", "/"), validate=True)


def index_line(name, identity):
    return "%s,%s" % (name, b32(hashlib.sha256(identity).digest()))


def sorted_by_bytes(lines):
    return sorted(lines, key=lambda s: s.split(",", 1)[0].encode())


def write(records_dir, hosts_path):
    entries = []
    for fname in sorted(os.listdir(records_dir)):
        with open(os.path.join(records_dir, fname), "rb") as f:
            data = f.read()
        ident = routerinfo.parse_identity(data)
        entries.append(data[:ident["length"]])
    lines = ["# written by hosts.py", ""]
    expected = []
    for i, identity in enumerate(entries):
        # names out of byte order, so that the index must sort them
        name = "host%03d.i2p" % ((i * 37) % len(entries))
        tail = "#!date=1700000000#sig=abc" if i % 3 == 0 else ""
        lines.append("%s=%s%s" % (name, routerinfo.b64encode(identity), tail))
        expected.append(index_line(name, identity))
    with open(hosts_path, "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(hosts_path + ".expected", "w") as f:
        f.write("".join(line + "\n" for line in sorted_by_bytes(expected)))
    return "OK %d" % len(entries)


def read(hosts_path):
    out = []
    with open(hosts_path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            name, _, text = line.partition("=")
            identity = i2p_b64decode(text.partition("#")[0])
            length = routerinfo.parse_identity(identity)["length"]
            if length != len(identity):
                return "ERROR %s: %d bytes after an identity of %d" % (name, len(identity), length)
            out.append(index_line(name, identity))
    return "OK " + ";".join(sorted_by_bytes(out))


def main():
    for req in sys.stdin:
        parts = req.split()
        try:
            if parts[0] == "write":
                print(write(parts[1], parts[2]))
            elif parts[0] == "read":
                print(read(parts[1]))
            else:
                print("ERROR unknown request %s" % parts[0])
        except (OSError, ValueError) as e:
            print("ERROR %s" % e)


if __name__ == "__main__":
    main()
