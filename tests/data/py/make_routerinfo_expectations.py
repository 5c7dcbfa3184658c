#!/usr/bin/env python3
"""Unpacks the sample reseed bundle into tests/fixtures/routerinfos/ and
writes the independent reader's view of every record to
tests/fixtures/routerinfos.json (one object per record, keyed by file name).

Checks on the way: the ZIP walk agrees with Python's own zipfile, every
record parses with a valid signature, is reachable on network 2 and hashes
to the name of its file; a flipped byte in the signed area fails the
signature; damaged and truncated records never make the reader raise.

--check compares with the committed files instead of writing them.
"""
import io
import json
import os
import random
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import routerinfo  # noqa: E402
import su3  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
BUNDLE = os.path.join(ROOT, "tests", "fixtures", "i2pseeds-sample.su3")
OUT_DIR = os.path.join(ROOT, "tests", "fixtures", "routerinfos")
OUT_JSON = os.path.join(ROOT, "tests", "fixtures", "routerinfos.json")
NETID = 2

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
    return cond


def unpack():
    with open(BUNDLE, "rb") as f:
        data = f.read()
    h = su3.read_header(data)
    check(h["valid"], "bundle header: %s" % h["error"])
    check((h["signature_type"], h["signature_length"]) == (6, 512), "bundle signature type")
    check(h["signer"] == "admin@stormycloud.org", "bundle signer")
    check(h["version"] == "1763092801", "bundle version")
    check(h["signed_length"] + h["signature_length"] == len(data), "bundle length")
    content = data[h["content_offset"]:h["signed_length"]]
    entries, log = su3.zip_entries(content)
    check(not log, "ZIP walk log: %s" % log)
    files = {e["name"]: e["data"] for e in entries}
    with zipfile.ZipFile(io.BytesIO(content)) as z:
        theirs = {i.filename: z.read(i) for i in z.infolist()}
    check(files == theirs, "ZIP walk differs from zipfile")
    return int(h["version"]), files


def self_check(name, data, now):
    """A damaged copy of one good record must fail, never raise."""
    ident_len = routerinfo.parse_identity(data)["length"]
    signed_len = len(data) - 64
    for pos in (10, ident_len, ident_len + 8, signed_len - 1, signed_len):
        bad = bytearray(data)
        bad[pos] ^= 0x01
        r = routerinfo.parse(bytes(bad), netid=NETID, now=now)
        check(r["signature_valid"] is False and not r["valid"]
              and r["error"] == "RouterInfo: Signature verification failed",
              "%s: byte %d flipped still verifies: %s" % (name, pos, r["error"]))
        r = routerinfo.parse(bytes(bad), verify_signature=False, netid=NETID, now=now)
        check(r["signature_valid"] is False, "%s: unverified flip %d" % (name, pos))
    for n in range(len(data)):
        r = routerinfo.parse(data[:n], netid=NETID, now=now)
        check(not r["valid"] and not r["error"].startswith("reader fault"),
              "%s: prefix of %d bytes: %s" % (name, n, r["error"]))
    rnd = random.Random(name)
    for _ in range(300):
        bad = bytearray(data)
        for _ in range(rnd.randint(1, 4)):
            bad[rnd.randrange(ident_len, len(bad))] = rnd.randrange(256)
        r = routerinfo.parse(bytes(bad[:rnd.randint(ident_len, len(bad))]), verify_signature=False,
                             netid=NETID, now=now)
        check(not (r["error"] or "").startswith("reader fault"), "%s: mutation: %s" % (name, r["error"]))


def main():
    only_check = "--check" in sys.argv[1:]
    now, files = unpack()
    check(len(files) == 100, "bundle holds %d records" % len(files))
    expectations = {}
    for name in sorted(files):
        data = files[name]
        r = routerinfo.parse(data, netid=NETID, now=now)
        expectations[name] = r
        ok = check(r["valid"], "%s: %s" % (name, r["error"]))
        check(r.get("signature_valid") is True, "%s: signature" % name)
        check(not r.get("unreachable"), "%s: unreachable" % name)
        check(name == "routerInfo-%s.dat" % r.get("identity", {}).get("hash"), "%s: hash" % name)
        # every introducer of the sample has expired by the bundle's time, so
        # the reachable bits above hold at any later clock as well
        for a in r.get("addresses", []) if ok else []:
            check(not a["introducers"], "%s: live introducer at %d" % (name, now))
    self_check(sorted(files)[0], files[sorted(files)[0]], now)

    text = json.dumps(expectations, indent=1, sort_keys=True) + "\n"
    if only_check:
        with open(OUT_JSON) as f:
            check(f.read() == text, "routerinfos.json is out of date")
        for name, data in files.items():
            with open(os.path.join(OUT_DIR, name), "rb") as f:
                check(f.read() == data, "%s differs" % name)
        check(sorted(os.listdir(OUT_DIR)) == sorted(files), "stray files in routerinfos/")
    elif not failures:
        os.makedirs(OUT_DIR, exist_ok=True)
        for old in os.listdir(OUT_DIR):
            if old.startswith("routerInfo-") and old not in files:
                os.remove(os.path.join(OUT_DIR, old))
        for name, data in files.items():
            with open(os.path.join(OUT_DIR, name), "wb") as f:
                f.write(data)
        with open(OUT_JSON, "w") as f:
            f.write(text)

    for f in failures:
        print("FAIL", f)
    print("%d records, %d failures" % (len(files), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
