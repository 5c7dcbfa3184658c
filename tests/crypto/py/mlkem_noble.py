#!/usr/bin/env python3
"""ML-KEM through @noble/post-quantum, a second independent side of the
interoperability tests and the only one with ML-KEM-512. Speaks the
requests of mlkem_interop.py, for SIZE 512, 768 or 1024, by passing them to
the node helper tests/transport/node/mlkem.mjs (installed there by
scripts/install-deps.sh). A first line starting with SKIP says why node or
the package is missing.
"""
import json
import os
import shutil
import subprocess
import sys

from mlkem_interop import serve

NODE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "transport", "node")
HELPER_TIMEOUT = 30


class NobleKem:
    """All requests of one run through one node process."""

    def __init__(self):
        self.proc = subprocess.Popen(["node", os.path.join(NODE_DIR, "mlkem.mjs")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=HELPER_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def ask(self, **req):
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the node helper ended")
        out = json.loads(line)
        if "error" in out:
            raise RuntimeError("node helper: " + out["error"])
        return out

    def keygen(self, size, seed):
        return bytes.fromhex(self.ask(cmd="keygen", size=int(size), seed=seed.hex())["ek"])

    def encaps(self, size, ek):
        out = self.ask(cmd="encaps", size=int(size), ek=ek.hex())
        return bytes.fromhex(out["ct"]), bytes.fromhex(out["ss"])

    def decaps(self, size, seed, ct):
        dk = self.ask(cmd="keygen", size=int(size), seed=seed.hex())["dk"]
        return bytes.fromhex(self.ask(cmd="decaps", size=int(size), dk=dk, ct=ct.hex())["ss"])


def main():
    if not shutil.which("node"):
        print("SKIP: node is not installed")
        return 0
    if not os.path.isdir(os.path.join(NODE_DIR, "node_modules", "@noble", "post-quantum")):
        print("SKIP: @noble/post-quantum is not installed (npm ci in tests/transport/node)")
        return 0
    kem = NobleKem()
    try:
        serve(kem, sys.stdin)
    finally:
        kem.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
