#!/usr/bin/env python3
"""Independent gzip reference for the C++ tests.

Reads lines "COMMAND HEX" on standard input ("-" stands for no bytes) and
writes one result line per input line:
  decompress   gzip.decompress of the bytes, as hex, or "ERR <reason>"
  compressN    gzip.compress at level N (0 to 9) with mtime 0, as hex
  named        the same at level 9 with a file name in the header
"""
import gzip
import io
import sys


def run(cmd, data):
    if cmd == "decompress":
        try:
            return gzip.decompress(data).hex()
        except Exception as e:  # noqa: BLE001 - report any rejection
            return "ERR " + type(e).__name__ + ": " + str(e).replace("\n", " ")
    if cmd.startswith("compress"):
        return gzip.compress(data, compresslevel=int(cmd[8:]), mtime=0).hex()
    if cmd == "named":
        buf = io.BytesIO()
        with gzip.GzipFile(filename="hosts.txt", mode="wb", fileobj=buf, mtime=0) as f:
            f.write(data)
        return buf.getvalue().hex()
    sys.exit("unknown command " + cmd)


def main():
    for line in sys.stdin.read().split("\n"):
        if not line:
            continue
        cmd, text = line.split(" ")
        data = b"" if text == "-" else bytes.fromhex(text)
        print(run(cmd, data) or "-")


if __name__ == "__main__":
    main()
