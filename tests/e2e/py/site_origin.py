#!/usr/bin/env python3
"""The origin web server of the site fixture (tests/e2e/CurlNetwork.h).

  site_origin.py [--also NAME]... [--lifetime S]

Listens on 127.0.0.1 at a free port and prints "PORT <n>" once it listens;
each --also NAME adds a listener at a free port of its own, printed after
that as "ALSO <name> <n>". Every request head is printed raw, as one line:
"HEAD " and the head's bytes (up to and with its empty line) as a JSON
string. GET /size/<n> answers n bytes of a fixed pattern, any other GET the
listener's name ("site" for the first), ":" and the path (as text/plain
under /text/, which a browser shows rather than downloads, otherwise as
application/octet-stream); POST answers the SHA-256 of its body in hex.
Every answer closes its connection. Exits by itself after --lifetime
seconds.
"""
import argparse
import hashlib
import json
import os
import socket
import socketserver
import sys
import threading


def say(*parts):
    sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
    sys.stdout.flush()


def pattern(n):
    block = bytes(range(256))
    return (block * (n // 256 + 1))[:n]


def send_pattern(s, n):
    """The answer of n pattern bytes, written as it goes (n may be larger
    than memory): whole blocks repeat, so the pieces join into pattern(n)."""
    s.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n"
              b"Connection: close\r\n\r\n" % n)
    piece = pattern(65536)
    while n > 0:
        s.sendall(piece[:n])
        n -= min(n, len(piece))


class Handler(socketserver.BaseRequestHandler):
    name = b"site"

    def handle(self):
        s = self.request
        s.settimeout(60)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    return
                data += chunk
                if len(data) > 1 << 20:
                    return
            end = data.index(b"\r\n\r\n") + 4
            head, body = data[:end], data[end:]
            say("HEAD", json.dumps(head.decode("latin-1")))
            lines = head.decode("latin-1").split("\r\n")
            method, target = (lines[0].split(" ") + ["", ""])[:2]
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            while len(body) < length:
                chunk = s.recv(65536)
                if not chunk:
                    break
                body += chunk
            if method == "POST":
                reply = hashlib.sha256(body[:length]).hexdigest().encode()
            elif target.startswith("/size/"):
                send_pattern(s, int(target[len("/size/"):]))
                return
            else:
                reply = self.name + b":" + target.encode("latin-1")
            kind = b"text/plain" if method == "GET" and target.startswith("/text/") else b"application/octet-stream"
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                      b"Connection: close\r\n\r\n" % (kind, len(reply)) + reply)
        except (OSError, ValueError):
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--also", action="append", default=[], metavar="NAME")
    ap.add_argument("--lifetime", type=float, default=600)
    a = ap.parse_args()
    timer = threading.Timer(a.lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()
    server = Server(("127.0.0.1", 0), Handler)
    say("PORT", server.server_address[1])
    for name in a.also:
        handler = type("Also", (Handler,), {"name": name.encode("latin-1")})
        also = Server(("127.0.0.1", 0), handler)
        say("ALSO", name, also.server_address[1])
        threading.Thread(target=also.serve_forever, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
