#!/usr/bin/env python3
"""ML-KEM through Python's `cryptography`, as the reference figures that
bench_mlkem prints its own beside. One line per figure:

  <set> <operation> <operations per second>

for ML-KEM-768 and ML-KEM-1024 and the operations keygen, encaps (to a key
loaded once), decaps and setkey+encaps (loading the key each time). Each
figure is the best of several rounds of processor time on one core. A first
line starting with SKIP says why there are no figures.
"""
import sys
import time

ROUNDS = 5
ROUND_SECONDS = 0.1


def best_rate(op):
    # calibrate the round length, then keep the fastest round
    n = 1
    while True:
        start = time.process_time()
        for _ in range(n):
            op()
        spent = time.process_time() - start
        if spent >= ROUND_SECONDS / 4:
            break
        n *= 2
    n = max(1, int(n * ROUND_SECONDS / max(spent, 1e-9)))
    best = None
    for _ in range(ROUNDS):
        start = time.process_time()
        for _ in range(n):
            op()
        spent = time.process_time() - start
        best = spent if best is None else min(best, spent)
    return n / max(best, 1e-9)


def main():
    try:
        import cryptography
        from cryptography.hazmat.primitives.asymmetric import mlkem
    except ImportError as e:
        print("SKIP Python cryptography with ML-KEM not available: %s" % (e,))
        return 0
    sets = (("ML-KEM-768", mlkem.MLKEM768PrivateKey, mlkem.MLKEM768PublicKey),
            ("ML-KEM-1024", mlkem.MLKEM1024PrivateKey, mlkem.MLKEM1024PublicKey))
    try:
        sets[0][1].generate()
    except Exception as e:  # the module is there, its backend lacks ML-KEM
        print("SKIP Python cryptography %s cannot run ML-KEM: %s" % (cryptography.__version__, e))
        return 0
    print("VERSION cryptography %s" % cryptography.__version__)
    for name, private, public in sets:
        key = private.generate()
        pub = key.public_key()
        raw = pub.public_bytes_raw()
        _, ct = pub.encapsulate()
        figures = (
            ("keygen", private.generate),
            ("encaps", pub.encapsulate),
            ("decaps", lambda: key.decapsulate(ct)),
            ("setkey+encaps", lambda: public.from_public_bytes(raw).encapsulate()),
        )
        for op, fn in figures:
            print("%s %s %.1f" % (name, op, best_rate(fn)))
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
