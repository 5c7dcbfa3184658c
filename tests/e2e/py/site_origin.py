#!/usr/bin/env python3
"""The web site behind a router's server tunnels in the site fixture
(tests/e2e/SiteNetwork.h): one HTTP/1.x origin on several loopback ports,
each with a name, written from the protocol's text alone.

  site_origin.py --port NAME=PORT [--port NAME=PORT]... [--lifetime SECONDS]

PORT 0 lets the system choose. Once every port listens it prints
"LISTEN <name> <port>" per port and "READY". For every request it reads the
head up to its empty line and the body its Content-Length announces, then
prints one line

  REQUEST <name> <head as a JSON string> <body length> <body SHA-256 hex>

and answers with status 200, Content-Length, "Connection: close" and a body:
for a POST the SHA-256 hex of what it read and a line feed; for a GET of a
target "/bytes/<n>" n bytes of a fixed pattern (byte i is i*7+3 mod 256);
for any other GET "origin <name> <target>" and a line feed. Then it closes
the connection. Connections are served in threads of their own.
"""
import argparse
import hashlib
import json
import socket
import sys
import threading
import time

MAX_HEAD = 1 << 20
lock = threading.Lock()


def say(*parts):
    with lock:
        print(*parts, flush=True)


def pattern(n):
    block = bytes((i * 7 + 3) % 256 for i in range(256))
    return (block * (n // 256 + 1))[:n]


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, None
        data += chunk
        if len(data) > MAX_HEAD:
            return None, None
    end = data.index(b"\r\n\r\n") + 4
    head, body = data[:end], data[end:]
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(min(65536, length - len(body)))
        if not chunk:
            break
        body += chunk
    return head, body


def answer(name, head, body):
    request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
    parts = request_line.split(" ")
    method = parts[0]
    target = parts[1] if len(parts) > 1 else ""
    if method == "POST":
        return (hashlib.sha256(body).hexdigest() + "\n").encode()
    if target.startswith("/bytes/"):
        try:
            return pattern(int(target[len("/bytes/"):]))
        except ValueError:
            pass
    return ("origin %s %s\n" % (name, target)).encode("latin-1")


def serve(name, conn):
    with conn:
        try:
            head, body = read_request(conn)
            if head is None:
                return
            say("REQUEST", name, json.dumps(head.decode("latin-1")), len(body), hashlib.sha256(body).hexdigest())
            content = answer(name, head, body)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n" % len(content) + content)
            conn.shutdown(socket.SHUT_WR)
            # let the peer take the answer before the socket goes
            conn.settimeout(10)
            while conn.recv(65536):
                pass
        except OSError as e:
            say("ERROR", name, e)


def accept(name, listener):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(name, conn), daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", action="append", required=True, metavar="NAME=PORT")
    ap.add_argument("--lifetime", type=float, default=600)
    a = ap.parse_args()
    listeners = []
    for spec in a.port:
        name, _, port = spec.partition("=")
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", int(port)))
        s.listen(64)
        listeners.append((name, s))
    for name, s in listeners:
        say("LISTEN", name, s.getsockname()[1])
        threading.Thread(target=accept, args=(name, s), daemon=True).start()
    say("READY")
    time.sleep(a.lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main())
