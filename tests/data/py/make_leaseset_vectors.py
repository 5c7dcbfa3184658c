#!/usr/bin/env python3
"""Writes the lease-set vectors: one hex record per case under
tests/fixtures/leasesets/ and, in tests/fixtures/leasesets.json, what the
independent reader concludes from each record under one or more readings
(network time, leases stored or not, preferred and supported crypto types).

Every record is deterministic (its seed is its name), so re-running writes
the same bytes.  "stable_ms" of a reading ({"before", "after"}, each 0, 1000,
2000 or 5000) says how far the clock may stray from now_ms without changing
any expected field: a test that sets the clock to the second needs an
"after" of 1000; 0 marks a reading that needs the exact millisecond.

--check compares with the committed files instead of writing them.
"""
import json
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import leaseset as ls  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
OUT_DIR = os.path.join(ROOT, "tests", "fixtures", "leasesets")
OUT_JSON = os.path.join(ROOT, "tests", "fixtures", "leasesets.json")

NOW_MS = 1767225600000  # 2026-01-01 00:00:00 UTC
NOW = NOW_MS // 1000
MIN = 60

LS1_FIELDS = ("valid", "error", "log", "ident_hash", "encryption_type", "incompatible_crypto",
              "lease_count", "leases", "expiration_time", "is_expired", "has_expired_leases",
              "non_expired_leases", "non_expired_leases_strict", "earliest_lease_end",
              "latest_lease_end", "extract_expiration", "buffer_validate")
LS2_FIELDS = ("valid", "error", "log", "ident_hash", "published", "expires", "flags", "public",
              "published_encrypted", "offline", "properties", "keys", "encryption_type",
              "incompatible_crypto", "lease_count", "leases", "expiration_time", "is_expired",
              "has_expired_leases", "non_expired_leases", "non_expired_leases_strict",
              "earliest_lease_end", "latest_lease_end", "record_length", "extract_published",
              "extract_expiration")
META_FIELDS = LS2_FIELDS + ("entries", "revocations")
# what an invalid record still answers: its log and the clock-free extractors
INVALID_FIELDS = ("valid", "error", "log", "extract_expiration", "extract_published",
                  "buffer_validate")

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
    return cond


# ------------------------------------------------------------------ cases

def l1(tid, dt_s, **kw):
    """Type-1 lease ending dt_s seconds from now."""
    return dict(tunnel_id=tid, end=NOW_MS + dt_s * 1000, **kw)


def l2(tid, dt_s, **kw):
    """LeaseSet2 lease ending dt_s seconds from now."""
    return dict(tunnel_id=tid, end=NOW + dt_s, **kw)


def ls2(**kw):
    spec = dict(kind="ls2", published=NOW - 10, expires=600, keys=[{"type": 4}],
                leases=[l2(1, 10 * MIN), l2(2, 5 * MIN)])
    spec.update(kw)
    return spec


def meta(**kw):
    spec = dict(kind="meta", published=NOW - 10, expires=600, properties={"x": "y"},
                entries=[{"cost": 5, "end": NOW + 600}, {"cost": 9, "flags": 1, "end": NOW + 300}],
                revocations=1)
    spec.update(kw)
    return spec


def keys(*types):
    return [{"type": t} for t in types]


def R(**kw):
    """One reading; the defaults are a destination that stores leases."""
    return kw


LS1_BASE = [l1(1, 10 * MIN), l1(2, 5 * MIN)]

CASES = [
    # -------- type 1
    ("ls1_ed25519_elgamal", "Ed25519 destination, ElGamal key, two leases; expiration is the "
     "latest end + 51 s; read with and without stored leases",
     dict(kind="ls1", leases=LS1_BASE), [R(), R(store_leases=False)]),
    ("ls1_ed25519_x25519", "identity of crypto type 4: encryption type follows the identity",
     dict(kind="ls1", crypto_type=4, leases=[l1(7, 8 * MIN)]), [R()]),
    ("ls1_dsa", "DSA-SHA1 identity (null certificate, 40-byte signature)",
     dict(kind="ls1", signing_type=0, leases=LS1_BASE), [R()]),
    ("ls1_ecdsa_p256", "ECDSA P-256 identity", dict(kind="ls1", signing_type=1, leases=LS1_BASE), [R()]),
    ("ls1_ecdsa_p521", "ECDSA P-521 identity: 395-byte identity, 132-byte signature",
     dict(kind="ls1", signing_type=3, leases=LS1_BASE), [R()]),
    ("ls1_lease_50s_ago", "only lease ended 50 s ago: kept, record expires 1 s from now",
     dict(kind="ls1", leases=[l1(3, -50)]), [R()]),
    ("ls1_lease_52s_ago", "only lease ended 52 s ago: dropped, record invalid; the clock-free "
     "store check still passes", dict(kind="ls1", leases=[l1(3, -52)]), [R(), R(store_leases=False)]),
    ("ls1_lease_ages", "leases ending -52 s (dropped), -50 s, now, +50 s, +53 s and +10 min: "
     "thresholds of the kept and non-expired views",
     dict(kind="ls1", leases=[l1(1, -52), l1(2, -50), l1(3, 0), l1(4, 50), l1(5, 53), l1(6, 10 * MIN)]),
     [R()]),
    ("ls1_lease_grace_boundary", "a lease that ended exactly 51 s ago is dropped (boundary)",
     dict(kind="ls1", leases=[l1(1, -51), l1(2, 5 * MIN)]), [R()]),
    ("ls1_16_leases", "16 leases are accepted",
     dict(kind="ls1", leases=[l1(100 + i, 5 * MIN + i) for i in range(16)]), [R()]),
    ("ls1_17_leases", "17 leases are refused",
     dict(kind="ls1", leases=[l1(100 + i, 5 * MIN + i) for i in range(17)]), [R()]),
    ("ls1_0_leases", "a record without leases is refused", dict(kind="ls1", leases=[]), [R()]),
    ("ls1_duplicate_lease", "the same tunnel ID and gateway twice: one lease with the end read "
     "last; the expiration still follows the later end",
     dict(kind="ls1", leases=[l1(9, 10 * MIN, gateway="ab" * 32), l1(9, 5 * MIN, gateway="ab" * 32),
                              l1(4, 3 * MIN)]), [R()]),
    ("ls1_bad_signature", "last signature byte flipped",
     dict(kind="ls1", leases=LS1_BASE, flip=[-1]), [R(), R(verify=False)]),
    ("ls1_signature_truncated", "signature one byte short",
     dict(kind="ls1", leases=LS1_BASE, truncate=1), [R()]),
    ("ls1_leases_truncated", "three leases stated, one present",
     dict(kind="ls1", leases=[l1(1, 5 * MIN)], lease_count=3), [R()]),
    ("ls1_identity_only", "buffer ends inside the encryption key",
     dict(kind="ls1", leases=LS1_BASE, truncate=341), [R()]),
    ("ls1_newer_a", "older of a pair: leases end at +10 and +30 min",
     dict(kind="ls1", seed="pair1", leases=[l1(1, 10 * MIN), l1(2, 30 * MIN)]), [R()]),
    ("ls1_newer_b", "newer of the pair: leases end at +15 and +20 min (earliest ends compare)",
     dict(kind="ls1", seed="pair1", leases=[l1(1, 15 * MIN), l1(2, 20 * MIN)]), [R()]),

    # -------- LeaseSet2, store type 3
    ("ls2_basic", "Ed25519 destination, one X25519 key, two leases; also read by the network "
     "database, with the wrong store types and without signature check",
     ls2(), [R(), R(store_leases=False), R(store_type=7), R(store_type=9), R(verify=False)]),
    ("ls2_ecdsa_p256", "ECDSA P-256 identity", ls2(signing_type=1), [R()]),
    ("ls2_dsa", "DSA-SHA1 identity", ls2(signing_type=0, crypto_type=0), [R()]),
    ("ls2_flags_unpublished", "flags 0x0002: not public", ls2(flags=0x0002), [R()]),
    ("ls2_flags_published_encrypted", "flags 0x0006: public and published encrypted",
     ls2(flags=0x0006), [R()]),
    ("ls2_flags_encrypted_only", "flags 0x0004: public and published encrypted",
     ls2(flags=0x0004), [R()]),
    ("ls2_flags_unknown_bits", "flags 0xfff8: unknown bits are ignored", ls2(flags=0xFFF8), [R()]),
    ("ls2_published_11min_ago", "published 11 min ago: accepted",
     ls2(published=NOW - 11 * MIN), [R()]),
    ("ls2_published_13min_ago", "published 13 min ago: refused",
     ls2(published=NOW - 13 * MIN), [R(), R(store_leases=False)]),
    ("ls2_published_12min_ago", "published exactly 12 min ago: accepted (boundary)",
     ls2(published=NOW - 12 * MIN), [R()]),
    ("ls2_expires_13min_ahead", "published + expires 13 min ahead: refused",
     ls2(expires=13 * MIN + 10), [R(), R(store_leases=False)]),
    ("ls2_expires_12min_ahead", "published + expires exactly 12 min ahead: accepted (boundary)",
     ls2(expires=12 * MIN + 10), [R()]),
    ("ls2_lease_from_future", "a lease ending 13 min ahead: refused when leases are stored, "
     "not looked at otherwise", ls2(leases=[l2(1, 5 * MIN), l2(2, 13 * MIN)]),
     [R(), R(store_leases=False)]),
    ("ls2_lease_12min_ahead", "a lease ending exactly 12 min ahead: accepted (boundary) and "
     "raises the expiration", ls2(leases=[l2(1, 12 * MIN)]), [R()]),
    ("ls2_lease_ages", "leases ending -52 s (dropped), -50 s, +50 s and +11 min; no 51 s margin "
     "on the expiration", ls2(leases=[l2(1, -52), l2(2, -50), l2(3, 50), l2(4, 11 * MIN)]), [R()]),
    ("ls2_all_leases_expired", "every lease long gone: still valid, expired when leases are stored",
     ls2(leases=[l2(1, -60), l2(2, -120)]), [R(), R(store_leases=False)]),
    ("ls2_zero_leases", "no lease: valid, expired when leases are stored",
     ls2(leases=[]), [R(), R(store_leases=False)]),
    ("ls2_17_leases", "17 leases: the reader sets no upper limit",
     ls2(leases=[l2(100 + i, 5 * MIN + i) for i in range(17)]), [R()]),
    ("ls2_keys_0_4", "keys of types 0 and 4: the key-choice table",
     ls2(keys=keys(0, 4)),
     [R(), R(preferred=0), R(supported=[0]), R(supported=[4]), R(supported=[1]),
      R(store_leases=False)]),
    ("ls2_keys_0_1", "keys of types 0 and 1: the greater usable type wins over an earlier one",
     ls2(keys=keys(0, 1)), [R(supported=[0, 1]), R(), R(supported=[0]), R(preferred=0)]),
    ("ls2_keys_0_only", "only an ElGamal key: incompatible for a destination of type 4 only",
     ls2(keys=keys(0)), [R(supported=[4]), R()]),
    ("ls2_keys_6_4", "keys 6 then 4: the preferred type wins whatever came first",
     ls2(keys=keys(6, 4)), [R(), R(preferred=6), R(preferred=5), R(supported=[4])]),
    ("ls2_keys_4_7_5", "keys 4, 7, 5: without the preferred type the greatest usable type wins",
     ls2(keys=keys(4, 7, 5)),
     [R(), R(preferred=6), R(preferred=5), R(preferred=6, supported=[4, 5])]),
    ("ls2_keys_unknown_then_4", "an unknown type 3 before type 4: skipped with an error",
     ls2(keys=keys(3, 4)), [R(), R(preferred=3)]),
    ("ls2_keys_unknown_only", "only unknown types 3 and 9: valid but incompatible",
     ls2(keys=keys(3, 9)), [R()]),
    ("ls2_no_keys", "no key at all: valid but incompatible", ls2(keys=[]), [R()]),
    ("ls2_key_past_end", "a key whose stated length runs past the record",
     ls2(keys=[{"type": 4, "length": 2000}]), [R()]),
    ("ls2_offline", "offline keys: Ed25519 transient key signs the record",
     ls2(offline={"type": 7, "expires": NOW + 86400}), [R(), R(verify=False)]),
    ("ls2_offline_p256_transient", "offline keys with an ECDSA P-256 transient key",
     ls2(offline={"type": 1, "expires": NOW + 86400}), [R()]),
    ("ls2_offline_expired", "offline signature expired one second ago",
     ls2(offline={"type": 7, "expires": NOW - 1}), [R()]),
    ("ls2_offline_expires_now", "offline signature expiring this second: accepted (boundary)",
     ls2(offline={"type": 7, "expires": NOW}), [R()]),
    ("ls2_offline_forged_block", "offline block signed by another key",
     ls2(offline={"type": 7, "expires": NOW + 86400, "block_signer_seed": "intruder"}), [R()]),
    ("ls2_offline_signed_by_identity", "offline keys but the record signed by the identity: "
     "refused even when signatures are not checked",
     ls2(offline={"type": 7, "expires": NOW + 86400, "record_signer": "identity"}),
     [R(), R(verify=False)]),
    ("ls2_bad_signature", "last signature byte flipped", ls2(flip=[-1]), [R(), R(verify=False)]),
    ("ls2_signed_without_store_type", "signature over the record alone, without the store "
     "type byte in front", ls2(signed_store_type=None), [R()]),
    ("ls2_signature_truncated", "signature one byte short", ls2(truncate=1), [R()]),
    ("ls2_trailing_bytes", "seven bytes after the signature: valid, not part of the record",
     ls2(append="00" * 7), [R()]),
    ("ls2_header_short", "buffer ends inside the header", ls2(truncate=185), [R()]),
    ("ls2_leases_truncated", "two leases stated, one present, no signature",
     ls2(leases=[l2(1, 5 * MIN)], lease_count=2, truncate=64), [R(), R(store_leases=False)]),
    ("ls2_properties", "options written b then a: both read",
     ls2(properties={"b": "2", "a": "1"}), [R()]),
    ("ls2_properties_duplicate", "the same option twice: the first value wins",
     ls2(properties_raw=("01613d01313b" "01613d01323b")), [R()]),
    ("ls2_properties_malformed", "a colon where '=' belongs: the options stop there, the "
     "record stays valid", ls2(properties_raw=("01623d01323b" "01613a01313b")), [R()]),
    ("ls2_properties_past_end", "options length runs past the record",
     ls2(properties={"a": "1"}, properties_length=5000), [R()]),
    ("ls2_newer_a", "older of a pair: published 100 s ago, lease ends in 10 min",
     ls2(seed="pair2", published=NOW - 100, leases=[l2(1, 10 * MIN)]), [R()]),
    ("ls2_newer_b", "newer of the pair: published 50 s ago, lease ends in 2 min",
     ls2(seed="pair2", published=NOW - 50, leases=[l2(1, 2 * MIN)]), [R()]),

    # -------- meta LeaseSet2, store type 7
    ("meta_basic", "meta record with two entries and one revocation: no lease, no key",
     meta(), [R(store_type=7), R(store_type=7, store_leases=False), R(store_type=3)]),
    ("meta_published_long_ago", "meta record published a day ago: no clock check for meta",
     meta(published=NOW - 86400), [R(store_type=7)]),
    ("meta_offline", "meta record with offline keys",
     meta(offline={"type": 7, "expires": NOW + 86400}), [R(store_type=7)]),
    ("meta_entries_truncated", "five entries stated, two present",
     meta(entry_count=5, revocations=0), [R(store_type=7)]),
    ("meta_bad_signature", "last signature byte flipped", meta(flip=[-1]), [R(store_type=7)]),
]

NEWER = [("ls1_newer_a", "ls1_newer_b"), ("ls2_newer_a", "ls2_newer_b")]


# ---------------------------------------------------------------- readings

def params(kind, reading):
    p = {"store_type": ls.STORE_LS1 if kind == "ls1" else ls.STORE_META if kind == "meta" else ls.STORE_LS2,
         "now_ms": NOW_MS, "store_leases": True, "verify": True}
    if kind != "ls1":
        p.update(preferred=4, supported=None)
    p.update(reading)
    return p


def read(data, p, now_ms=None):
    now_ms = p["now_ms"] if now_ms is None else now_ms
    if p["store_type"] == ls.STORE_LS1:
        return ls.parse_ls1(data, now_ms, p["store_leases"], p["verify"])
    return ls.parse_ls2(data, p["store_type"], now_ms, p["store_leases"], p["preferred"],
                        p["supported"], p["verify"])


def expected(r):
    if not r["valid"]:
        names = INVALID_FIELDS
    else:
        names = {1: LS1_FIELDS, 3: LS2_FIELDS, 7: META_FIELDS}[r["store_type"]]
    out = {k: r[k] for k in names if k in r}
    if "keys" in out:
        out["keys"] = [{"type": k["type"], "length": k["length"]} for k in out["keys"]]
    return out


def stable_ms(data, p, want):
    """How far the clock may stray without changing want: the expected
    fields hold for every now in [now_ms - before, now_ms + after).  Every
    time in the records is a whole second, so a 250 ms grid (and the last
    millisecond of a span) finds every step of the result."""
    def same(ds):
        return all(expected(read(data, p, p["now_ms"] + d)) == want for d in ds)
    after = before = 0
    for span in (1000, 2000, 5000):
        if not same(list(range(0, span, 250)) + [span - 1]):
            break
        after = span
    for span in (1000, 2000, 5000):
        if not same(range(-span, 0, 250)):
            break
        before = span
    return {"before": before, "after": after}


def robustness(name, data, p):
    """Damaged copies must be read without a reader fault."""
    for n in range(0, len(data), 7):
        r = read(data[:n], p)
        check(not r["valid"] and not (r["error"] or "").startswith("reader fault"),
              "%s: prefix of %d bytes: %s" % (name, n, r["error"]))
    rnd = random.Random(name)
    for _ in range(100):
        bad = bytearray(data)
        for _ in range(rnd.randint(1, 4)):
            bad[rnd.randrange(len(bad))] = rnd.randrange(256)
        r = read(bytes(bad), dict(p, verify=False))
        check(not (r["error"] or "").startswith("reader fault"), "%s: mutation: %s" % (name, r["error"]))


def main():
    only_check = "--check" in sys.argv[1:]
    records, vectors = {}, {}
    for name, what, spec, readings in CASES:
        spec = dict(spec, seed=spec.get("seed", name))
        data = ls.write(spec)
        check(ls.write(spec) == data, "%s: writer is not deterministic" % name)
        records[name] = data
        out = []
        for reading in readings:
            p = params(spec["kind"], reading)
            want = expected(read(data, p))
            check(not (want["error"] or "").startswith("reader fault"), "%s: %s" % (name, want["error"]))
            out.append({"params": p, "stable_ms": stable_ms(data, p, want), "expect": want})
        vectors[name] = {"file": "leasesets/%s.hex" % name, "kind": spec["kind"], "what": what,
                         "length": len(data), "readings": out}
    robustness("ls1_ed25519_elgamal", records["ls1_ed25519_elgamal"], params("ls1", {}))
    robustness("ls2_offline", records["ls2_offline"], params("ls2", {}))
    robustness("meta_basic", records["meta_basic"], params("meta", {}))

    pairs = []
    for older, newer in NEWER:
        a, b = (vectors[n]["readings"][0]["expect"] for n in (older, newer))
        key = "extract_published" if "extract_published" in a else "extract_expiration"
        check(b[key] > a[key] and a["ident_hash"] == b["ident_hash"], "%s/%s: not newer" % (older, newer))
        pairs.append({"older": older, "newer": newer, "compared": key})

    doc = {"now_ms": NOW_MS, "fields": ls.FIELDS,
           "params": {"store_type": "the store type the record arrived with (1, 3 or 7)",
                      "now_ms": "network time of the reading, ms",
                      "store_leases": "true: read as a destination that keeps leases and keys; "
                                      "false: as the network database, which only tests them",
                      "verify": "check the signature (offline keys are always checked)",
                      "preferred": "LeaseSet2: the reader's preferred crypto type",
                      "supported": "LeaseSet2: crypto types the reading destination supports; "
                                   "null: read without a destination"},
           "newer": pairs, "vectors": vectors}
    text = json.dumps(doc, indent=1, sort_keys=True) + "\n"
    files = {name + ".hex": data.hex() + "\n" for name, data in records.items()}
    if only_check:
        with open(OUT_JSON) as f:
            check(f.read() == text, "leasesets.json is out of date")
        for name, body in files.items():
            with open(os.path.join(OUT_DIR, name)) as f:
                check(f.read() == body, "%s differs" % name)
        check(sorted(os.listdir(OUT_DIR)) == sorted(files), "stray files in leasesets/")
    elif not failures:
        os.makedirs(OUT_DIR, exist_ok=True)
        for old in os.listdir(OUT_DIR):
            if old.endswith(".hex") and old not in files:
                os.remove(os.path.join(OUT_DIR, old))
        for name, body in files.items():
            with open(os.path.join(OUT_DIR, name), "w") as f:
                f.write(body)
        with open(OUT_JSON, "w") as f:
            f.write(text)
    for f in failures:
        print("FAIL", f)
    print("%d records, %d readings, %d failures"
          % (len(records), sum(len(v["readings"]) for v in vectors.values()), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
