#!/usr/bin/env python3
"""A UDP echo on 127.0.0.1 and the port given: prints "ECHO READY" once it
listens, then "FROM <host> <port> <size>" for every datagram before it sends
it back."""
import socket
import sys

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
s.bind(("127.0.0.1", int(sys.argv[1])))
print("ECHO READY", flush=True)
while True:
    data, addr = s.recvfrom(65536)
    print("FROM", addr[0], addr[1], len(data), flush=True)
    s.sendto(data, addr)
