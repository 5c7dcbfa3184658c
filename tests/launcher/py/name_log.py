#!/usr/bin/env python3
"""An independent writer (and checker) of the operator's signed name log:
one JSON row per line, each carrying a registration ("entry"), the SHA-256
of the entry's canonical text ("entry_hash"), the previous row's hash
("prev_hash", 64 zeros for the first) and an RSA PKCS#1 v1.5 / SHA-256
signature of the canonical text in padded standard base64 ("signature").

The canonical text is json.dumps(sort_keys=True, ensure_ascii=False) of the
five entry members, with <, >, & and U+2028/U+2029 escaped as \\u003c,
\\u003e, \\u0026, \\u2028, \\u2029, and every byte that is not part of valid
UTF-8 written as \\ufffd. Values are text; a byte that is not UTF-8 is
carried in a str by surrogateescape.

Requests, one per line on standard input (one answer line each):

  fixtures DIR          the table of logs the launcher's tests use (cases.txt
                        names them: "<case> accept" or "<case> reject"), with
                        <case>.jsonl, <case>.hosts (the hosts.txt lines an
                        accepted log gives, sorted), the signer's cert.pem and
                        an EC certificate ec_cert.pem; answers "OK"
  log DIR NAME=DEST...  a log of these names (log.jsonl) signed by the key of
                        DIR/key.pem, made first when missing (with cert.pem);
                        answers "OK"
  ident FILE            the node identifier of a key file (the rest of the
                        line, spaces and all): URL-safe base64 of its SHA-256,
                        without "="
  verify LOG CERT       "accept" or "reject", by the rules alone
"""
import base64
import datetime
import hashlib
import json
import os
import sys

try:
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
    from cryptography.x509.oid import NameOID
except ImportError as e:
    print("SKIP python3 has no cryptography module: %s" % e)
    sys.exit(0)

ZERO_HASH = "0" * 64
MEMBERS = ("destination", "domain", "owner_ident", "prev_hash", "timestamp")


def text(b):
    """Bytes as the str that carries them (invalid UTF-8 by surrogateescape)."""
    return b.decode("utf-8", "surrogateescape")


def raw(s):
    return s.encode("utf-8", "surrogateescape")


def canonical(entry):
    """The canonical bytes of an entry (a dict of str; None counts as "")."""
    values = {k: (entry.get(k) or "") for k in MEMBERS}
    out = json.dumps(values, sort_keys=True, ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        out = out.replace(ch, esc)
    # surrogateescape stands each undecodable byte for one lone surrogate
    out = "".join("\\ufffd" if 0xDC80 <= ord(c) <= 0xDCFF else c for c in out)
    return out.encode("utf-8")


def entry_hash(entry):
    return hashlib.sha256(canonical(entry)).hexdigest()


class Signer:
    def __init__(self, key=None):
        self.key = key or rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.cert = self_signed(self.key, "name log signer")

    def sign(self, data):
        return self.key.sign(data, padding.PKCS1v15(), hashes.SHA256())

    def signature(self, entry):
        return base64.b64encode(self.sign(canonical(entry))).decode()


def self_signed(key, cn):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=365)).sign(key, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.PEM)


def ec_cert():
    key = ec.generate_private_key(ec.SECP256R1())
    return self_signed(key, "not an rsa signer")


class Chain:
    """Rows as the operator writes them: each entry signed, chained to the last."""

    def __init__(self, signer):
        self.signer = signer
        self.last = ZERO_HASH
        self.rows = []  # dicts: entry, entry_hash, prev_hash, signature

    def add(self, domain, destination, owner="owner-1", timestamp="2025-01-01T00:00:00Z", entry_prev=None):
        entry = {"destination": destination, "domain": domain, "owner_ident": owner,
                 "prev_hash": self.last if entry_prev is None else entry_prev, "timestamp": timestamp}
        h = entry_hash(entry)
        row = {"entry": entry, "entry_hash": h, "prev_hash": self.last, "signature": self.signer.signature(entry)}
        self.rows.append(row)
        self.last = h
        return row


def line(row):
    return raw(json.dumps(row, ensure_ascii=False))


def body(rows, sep=b"\n", tail=b"\n"):
    return sep.join(line(r) for r in rows) + tail


def dest(n):
    """A destination-like base64 text, different per n."""
    return base64.b64encode(hashlib.sha256(b"destination %d" % n).digest() * 12).decode().replace("+", "-").replace("/", "~")


def hosts_of(rows):
    """hosts.txt lines of accepted rows: the later row of a name wins; names
    holding CR, LF, "=" or "#" are left out, and destinations holding CR, LF
    or "#" ("=" pads base64)."""
    names = {}
    for r in rows:
        e = r["entry"]
        names[raw(e.get("domain") or "")] = raw(e.get("destination") or "")
    return sorted(n + b"=" + d + b"\n" for n, d in names.items()
                  if not any(c in n for c in (b"\r", b"\n", b"=", b"#"))
                  and not any(c in d for c in (b"\r", b"\n", b"#")))


def rename_keys(row, outer, inner):
    r = {outer.get(k, k): v for k, v in row.items() if k != "entry"}
    r[outer.get("entry", "entry")] = {inner.get(k, k): v for k, v in row["entry"].items()}
    return r


def fixtures(out):
    os.makedirs(out, exist_ok=True)
    signer = Signer()
    with open(os.path.join(out, "cert.pem"), "wb") as f:
        f.write(signer.cert)
    with open(os.path.join(out, "ec_cert.pem"), "wb") as f:
        f.write(ec_cert())
    cases = []

    def write(name, verdict, data, rows=None):
        with open(os.path.join(out, name + ".jsonl"), "wb") as f:
            f.write(data)
        if verdict == "accept":
            with open(os.path.join(out, name + ".hosts"), "wb") as f:
                f.write(b"".join(hosts_of(rows or [])))
        cases.append("%s %s" % (name, verdict))

    def chain(*names):
        c = Chain(signer)
        for i, n in enumerate(names):
            c.add(n, dest(i + 1))
        return c

    # the log stored before each case, to be kept by every rejected one
    old = chain("old.i2p", "older.i2p")
    write("old", "accept", body(old.rows), old.rows)

    good = chain("alpha.i2p", "beta.i2p", "gamma.i2p")
    write("three_rows", "accept", body(good.rows), good.rows)

    cased = [rename_keys(good.rows[0], {"entry": "Entry", "entry_hash": "ENTRY_HASH"},
                         {"domain": "Domain", "destination": "DESTINATION"}),
             rename_keys(good.rows[1], {"prev_hash": "Prev_Hash", "signature": "SIGNATURE"},
                         {"owner_ident": "Owner_Ident", "prev_hash": "PREV_HASH"}),
             rename_keys(good.rows[2], {"entry": "eNTRY"}, {"timestamp": "TimeStamp"})]
    write("letter_case", "accept", body(cased), good.rows)

    c = Chain(signer)
    c.add("nulls.i2p", dest(1), owner=None)
    c.add("notime.i2p", dest(2), timestamp=None)
    c.rows[0]["entry"]["owner_ident"] = None
    c.rows[1]["entry"]["timestamp"] = None
    write("null_member", "accept", body(c.rows), c.rows)

    data = b"\r\n  \n" + b"\r\n\r\n".join(line(r) for r in good.rows) + b"\r\n \t\r\n\n"
    write("crlf_blank", "accept", data, good.rows)

    write("empty", "accept", b"", [])
    write("white_space_only", "accept", b" \r\n\t\n", [])

    odd = chain("a<b.i2p", "a&b.i2p", text("line\u2028sep.i2p".encode()), "ctl\x01.i2p",
                text(b"bad\xffbyte.i2p"), text(b"cut\xe2\x82.i2p"), "gt>.i2p")
    write("special_domain", "accept", body(odd.rows), odd.rows)

    twice = Chain(signer)
    twice.add("same.i2p", dest(1))
    twice.add("other.i2p", dest(2))
    twice.add("same.i2p", dest(3))
    write("two_rows_one_name", "accept", body(twice.rows), twice.rows)

    unsafe = Chain(signer)
    for n, d in (("eq=name.i2p", "A"), ("hash#name.i2p", "B"), ("cr\rname.i2p", "C"), ("lf\nname.i2p", "D"),
                 ("fine.i2p", "padded=="), ("dhash.i2p", "E#F"), ("dcr.i2p", "E\rF"), ("dlf.i2p", "E\nF")):
        unsafe.add(n, d)
    write("unsafe_names", "accept", body(unsafe.rows), unsafe.rows)

    extra = chain("extra.i2p")
    extra.rows[0]["comment"] = {"nested": [1, 2.5e3, True, None, "x"]}
    extra.rows[0]["entry"]["note"] = "ignored"
    write("unknown_keys", "accept", body(extra.rows), extra.rows)

    # rejected whole
    c = Chain(signer)
    c.last = "1" * 64
    c.add("first.i2p", dest(1), entry_prev=ZERO_HASH)
    c.add("second.i2p", dest(2))
    write("first_prev_not_zero", "reject", body(c.rows))

    c = chain("one.i2p", "two.i2p", "three.i2p")
    c.rows[1]["signature"] = base64.b64encode(signer.sign(b"something else")).decode()
    write("bad_signature_row2", "reject", body(c.rows))

    c = chain("upper.i2p")
    c.rows[0]["entry_hash"] = c.rows[0]["entry_hash"].upper()
    write("upper_entry_hash", "reject", body(c.rows))

    c = chain("one.i2p", "two.i2p", "three.i2p")
    c.rows[2]["prev_hash"] = c.rows[0]["entry_hash"]
    write("broken_outer_chain", "reject", body(c.rows))

    # row two dropped, the unsigned outer link mended: the signed one still
    # names the dropped row
    c = chain("one.i2p", "two.i2p", "three.i2p")
    rows = [c.rows[0], dict(c.rows[2], prev_hash=c.rows[0]["entry_hash"])]
    write("broken_entry_chain", "reject", body(rows))

    c = chain("time.i2p")
    c.rows[0]["entry"]["timestamp"] = 1700000000
    write("number_timestamp", "reject", body(c.rows))

    c = chain("one.i2p", "two.i2p")
    data = line(c.rows[0]) + b"\n" + line(c.rows[1]) + b" x\n"
    write("trailing_garbage", "reject", data)

    c = chain("pad.i2p")
    assert c.rows[0]["signature"].endswith("=")
    c.rows[0]["signature"] = c.rows[0]["signature"].rstrip("=")
    write("unpadded_signature", "reject", body(c.rows))

    with open(os.path.join(out, "cases.txt"), "w") as f:
        f.write("\n".join(cases) + "\n")
    return "OK"


def make_log(out, pairs):
    os.makedirs(out, exist_ok=True)
    key_path = os.path.join(out, "key.pem")
    if os.path.exists(key_path):
        with open(key_path, "rb") as f:
            signer = Signer(serialization.load_pem_private_key(f.read(), None))
    else:
        signer = Signer()
        with open(key_path, "wb") as f:
            f.write(signer.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                             serialization.NoEncryption()))
        with open(os.path.join(out, "cert.pem"), "wb") as f:
            f.write(signer.cert)
    c = Chain(signer)
    for p in pairs:
        name, _, destination = p.partition("=")
        c.add(name, destination)
    with open(os.path.join(out, "log.jsonl"), "wb") as f:
        f.write(body(c.rows))
    return "OK"


def ident(path):
    with open(path, "rb") as f:
        return base64.urlsafe_b64encode(hashlib.sha256(f.read()).digest()).decode().rstrip("=")


# ---- the checker: the reading and verification rules, for the self-test

def read_row(piece):
    """The row as a dict of its known members, or None when unreadable."""
    try:
        obj = json.loads(piece.decode("utf-8", "surrogateescape"))
    except ValueError:
        return None
    if not isinstance(obj, dict):
        return None

    def pick(d, key):
        if key in d:
            return d[key]
        for k, v in d.items():
            if k.lower() == key:
                return v
        return None

    entry = pick(obj, "entry")
    if entry is not None and not isinstance(entry, dict):
        return None
    row = {"entry": {}}
    for k in MEMBERS:
        v = pick(entry or {}, k)
        if v is not None and not isinstance(v, str):
            return None
        row["entry"][k] = v or ""
    for k in ("entry_hash", "prev_hash", "signature"):
        v = pick(obj, k)
        if v is not None and not isinstance(v, str):
            return None
        row[k] = v or ""
    return row


def verify(log, cert_path):
    with open(cert_path, "rb") as f:
        key = x509.load_pem_x509_certificate(f.read()).public_key()
    if not isinstance(key, rsa.RSAPublicKey):
        return "reject"
    with open(log, "rb") as f:
        data = f.read()
    expected = ZERO_HASH
    for piece in data.strip().split(b"\n"):
        if not piece.strip():
            continue
        row = read_row(piece)
        if row is None:
            return "reject"
        text_ = canonical(row["entry"])
        h = hashlib.sha256(text_).hexdigest()
        if h != row["entry_hash"] or row["prev_hash"] != expected or row["entry"]["prev_hash"] != expected:
            return "reject"
        try:
            sig = base64.b64decode(row["signature"], validate=True)
            key.verify(sig, text_, padding.PKCS1v15(), hashes.SHA256())
        except Exception:
            return "reject"
        expected = h
    return "accept"


def main():
    for request in sys.stdin:
        parts = request.split()
        if not parts:
            continue
        try:
            if parts[0] == "fixtures":
                print(fixtures(parts[1]))
            elif parts[0] == "log":
                print(make_log(parts[1], parts[2:]))
            elif parts[0] == "ident":
                print(ident(request.rstrip("\n")[len("ident "):]))
            elif parts[0] == "verify":
                print(verify(parts[1], parts[2]))
            else:
                print("ERROR unknown request " + parts[0])
        except Exception as e:  # one answer line per request, whatever happens
            print("ERROR %s: %s" % (type(e).__name__, e))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
