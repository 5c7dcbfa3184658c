#!/usr/bin/env python3
"""Self-test of name_log.py: canonical texts written out by hand from the
rules, the byte-wise treatment of invalid UTF-8, the node identifier's known
answer, and every fixture classified by the rules' own checker. Plain
python3, no pytest."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import name_log  # noqa: E402

MODEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "name_log.py")


def entry(domain, **kw):
    e = {"destination": "D", "domain": domain, "owner_ident": "o", "prev_hash": "p", "timestamp": "t"}
    e.update(kw)
    return e


def test_canonical_by_hand():
    got = name_log.canonical(entry("a<b>&c\u2028\u2029\"\\\b\f\n\r\t\x01\x1f\x7f/\u00e9"))
    want = (b'{"destination": "D", "domain": "a\\u003cb\\u003e\\u0026c\\u2028\\u2029\\"\\\\\\b\\f\\n\\r\\t'
            b'\\u0001\\u001f\x7f/\xc3\xa9", "owner_ident": "o", "prev_hash": "p", "timestamp": "t"}')
    assert got == want, got


def test_members_in_order_and_null_as_empty():
    got = name_log.canonical({"timestamp": "T", "domain": "x.i2p", "owner_ident": None, "prev_hash": "0",
                              "destination": "AA~-", "unknown": "dropped"})
    assert got == b'{"destination": "AA~-", "domain": "x.i2p", "owner_ident": "", "prev_hash": "0", "timestamp": "T"}'


def test_invalid_utf8_byte_by_byte():
    # a lone byte, a cut sequence (two bytes), an overlong pair, an encoded
    # surrogate: every byte of them is one \ufffd; a four-byte character stays
    value = name_log.text(b"x\xff\xe2\x82y\xc0\xaf\xed\xa0\x80z\xf0\x9f\x98\x80")
    got = name_log.canonical(entry(value))
    assert b'"domain": "x\\ufffd\\ufffd\\ufffdy\\ufffd\\ufffd\\ufffd\\ufffd\\ufffdz\xf0\x9f\x98\x80"' in got, got


def test_hash_is_lower_hex_of_canonical():
    e = entry("h.i2p")
    assert name_log.entry_hash(e) == hashlib.sha256(name_log.canonical(e)).hexdigest()


def request(line):
    p = subprocess.run([sys.executable, MODEL], input=line + "\n", capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    return p.stdout.strip()


def test_ident_known_answer():
    d = tempfile.mkdtemp()
    try:
        path = os.path.join(d, "router.keys")
        with open(path, "wb") as f:
            f.write(b"abc")
        assert request("ident " + path) == "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0"
    finally:
        shutil.rmtree(d)


def test_fixtures_classified_by_the_rules():
    d = tempfile.mkdtemp()
    try:
        assert request("fixtures " + d) == "OK"
        cases = [l.split() for l in open(os.path.join(d, "cases.txt")) if l.strip()]
        assert len(cases) > 10
        cert = os.path.join(d, "cert.pem")
        for name, verdict in cases:
            got = name_log.verify(os.path.join(d, name + ".jsonl"), cert)
            assert got == verdict, (name, got, verdict)
        assert name_log.verify(os.path.join(d, "three_rows.jsonl"), os.path.join(d, "ec_cert.pem")) == "reject"
        hosts = open(os.path.join(d, "two_rows_one_name.hosts"), "rb").read().splitlines()
        assert len(hosts) == 2 and hosts[1].startswith(b"same.i2p=") and hosts[1].endswith(name_log.dest(3).encode())
        assert open(os.path.join(d, "unsafe_names.hosts"), "rb").read() == b"fine.i2p=padded==\n"
        assert open(os.path.join(d, "empty.hosts"), "rb").read() == b""
    finally:
        shutil.rmtree(d)


def main():
    tests = [v for k, v in sorted(globals().items()) if k.startswith("test_")]
    for t in tests:
        t()
        print("ok", t.__name__)
    print("%d tests passed" % len(tests))


if __name__ == "__main__":
    main()
