#!/usr/bin/env python3
"""Independent writer of the payload of an I2NP Data message as streams and
datagrams send it: a 4-byte big-endian length, then one gzip member (made by
Python's gzip) whose modification time carries the source and destination
ports (big-endian, in that order, in the four bytes of the field) and whose
operating-system byte carries the protocol.

One request per line on standard input, one line of hex out:
  payload FROMPORT TOPORT PROTOCOL HEXDATA [LEVEL]
"""
import gzip
import struct
import sys


def payload(from_port, to_port, protocol, data, level):
    # The field is little-endian in gzip; the ports are read big-endian from
    # its bytes, so the value is assembled from the bytes they must occupy.
    mtime = struct.unpack("<I", struct.pack(">HH", from_port, to_port))[0]
    member = bytearray(gzip.compress(data, compresslevel=level, mtime=mtime))
    member[9] = protocol
    return struct.pack(">I", len(member)) + bytes(member)


def main():
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        if parts[0] != "payload":
            print("ERROR unknown request")
            continue
        level = int(parts[5]) if len(parts) > 5 else 9
        data = bytes.fromhex(parts[4]) if len(parts) > 4 and parts[4] != "-" else b""
        print(payload(int(parts[1]), int(parts[2]), int(parts[3]), data, level).hex())
        sys.stdout.flush()


if __name__ == "__main__":
    main()
