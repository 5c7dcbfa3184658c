#!/usr/bin/env python3
"""Loopback servers for the reseed download tests. Each listens on
127.0.0.1 at a free port, prints "PORT <n>" once it listens, reports what it
receives on standard output, and exits by itself after --lifetime seconds.

  reseed_servers.py https --cert C --key K [--route PATH SPEC]...
      TLS server. SPEC: file:FILE (200 with the file), chunked:FILE (the file
      in chunks of 1000 bytes), status:CODE (that status, no body),
      redirect:CODE:URL ("{port}" in URL becomes the server's port),
      garbage (a line that is no HTTP), endless (200 and a body without
      end, as fast as the client takes it), stall (200, 10 bytes, then
      nothing), trickle (200, then one byte every 0.2 s), slow:FILE (200,
      the file, then a line feed every 0.2 s, no end), html (200 with a
      small HTML page). A file is read again at each request. Prints
      "REQUEST <request line>" and "HEADER <name>: <value>" per request.
      POST requests are answered by their route too (default: 200 with
      "{}"), after "POST <path> <body>" is printed.
  reseed_servers.py http [--route PATH SPEC]...
      The same server without TLS.
  Every server takes --port N: that port instead of a free one; the proxies
  and the silent server also --host A: that loopback address instead of
  127.0.0.1.
  reseed_servers.py httpproxy [--status CODE]
      HTTP CONNECT proxy; prints "CONNECT <request line>" and the headers,
      answers CODE (default 200; -1: a line that is no HTTP) and relays to
      the target, or answers 502 when the target cannot be reached.
  reseed_servers.py socks [--method M] [--reply CODE]
      SOCKS5 proxy; prints "SOCKS <host>:<port>", answers the greeting with
      method M (default 0) and the request with CODE (default 0), then relays.
      UDP ASSOCIATE (command 3) gets a UDP relay socket of its own on
      127.0.0.1, named in an IPv4 reply and printed as "RELAY <port>"; the
      relay lives as long as the TCP connection. Datagrams from the client
      (the first sender on the connection's address) go to the target their
      header names, each target's first printed as "UDP TO <host>:<port>
      atyp <type>"; datagrams from anyone else go to the client with a header
      naming their sender.
  reseed_servers.py silent
      TCP server that takes connections and reads, but never sends anything;
      prints "ACCEPTED" per connection.

The proxies connect only to loopback targets; any other is refused.
"""
import argparse
import http.server
import ipaddress
import os
import socket
import socketserver
import ssl
import sys
import threading
import time


def is_loopback(host):
    if host == "localhost":
        return True
    try:
        addr = ipaddress.ip_address(host)
    except ValueError:
        return False
    return addr in ipaddress.ip_network("127.0.0.0/8") or addr == ipaddress.ip_address("::1")


def say(*parts):
    # One write per line: with PYTHONUNBUFFERED set, print() writes its
    # pieces one by one and a reader could see half a line.
    sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
    sys.stdout.flush()


def relay(a, b):
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join(10)


def read_exact(s, n):
    data = b""
    while len(data) < n:
        piece = s.recv(n - len(data))
        if not piece:
            raise ConnectionError("closed")
        data += piece
    return data


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def https(a):
    routes = dict(a.route or [])

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            say("REQUEST", self.requestline)
            for name, value in self.headers.items():
                say("HEADER", f"{name}: {value}")
            path = self.path
            if "://" in path:
                path = "/" + path.split("://", 1)[1].split("/", 1)[-1]
            self.answer(routes.get(path, "status:404"))

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            path = self.path.split("?", 1)[0]
            say("POST", path, body.decode("utf-8", "replace"))
            for name, value in self.headers.items():
                say("HEADER", f"{name}: {value}")
            self.answer(routes.get(path, "json"))

        def send_typed(self, content_type, body):
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def answer(self, route):
            kind, _, arg = route.partition(":")
            if kind == "json":
                self.send_typed("application/json", b"{}")
            elif kind == "html":
                self.send_typed("text/html",
                                b"<!DOCTYPE html><html><head><title>Stub page</title></head><body><p>ok</p></body></html>")
            elif kind == "file":
                body = open(arg, "rb").read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            elif kind == "chunked":
                body = open(arg, "rb").read()
                self.protocol_version = "HTTP/1.1"
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.send_header("Connection", "close")
                self.end_headers()
                for i in range(0, len(body), 1000):
                    piece = body[i:i + 1000]
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            elif kind == "redirect":
                code, _, url = arg.partition(":")
                self.send_response(int(code))
                self.send_header("Location", url.replace("{port}", str(self.server.server_address[1])))
                self.end_headers()
            elif kind == "garbage":
                self.wfile.write(b"this is not http\r\n\r\n")
            elif kind in ("endless", "stall", "trickle", "slow"):
                self.send_response(200)
                self.end_headers()
                try:
                    if kind == "slow":
                        self.wfile.write(open(arg, "rb").read())
                        self.wfile.flush()
                        while True:
                            time.sleep(0.2)
                            self.wfile.write(b"\n")
                            self.wfile.flush()
                    elif kind == "endless":
                        piece = b"\x5a" * 16384
                        while True:
                            self.wfile.write(piece)
                    elif kind == "stall":
                        self.wfile.write(b"0123456789")
                        self.wfile.flush()
                        time.sleep(a.lifetime)
                    else:
                        while True:
                            self.wfile.write(b"x")
                            self.wfile.flush()
                            time.sleep(0.2)
                except OSError:
                    say("CLIENT GONE", kind)
            else:
                self.send_response(int(arg))
                self.end_headers()
            self.close_connection = True

    http.server.ThreadingHTTPServer.allow_reuse_address = True
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    httpd.daemon_threads = True
    if a.mode == "https":
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)
        httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    say("PORT", httpd.server_address[1])
    httpd.serve_forever()


def httpproxy(a):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            data = b""
            while b"\r\n\r\n" not in data:
                piece = self.request.recv(4096)
                if not piece:
                    return
                data += piece
            head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
            say("CONNECT", head[0])
            for line in head[1:]:
                say("HEADER", line)
            target = head[0].split(" ")[1]
            host, _, port = target.rpartition(":")
            if a.status == -1:
                self.request.sendall(b"nonsense\r\n\r\n")
                return
            if a.status != 200:
                self.request.sendall(b"HTTP/1.1 %d Refused\r\n\r\n" % a.status)
                return
            if not is_loopback(host.strip("[]")):
                self.request.sendall(b"HTTP/1.1 403 Forbidden\r\n\r\n")
                return
            try:
                upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=5)
            except OSError:
                self.request.sendall(b"HTTP/1.1 502 Bad Gateway\r\n\r\n")
                return
            upstream.settimeout(None)
            self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            relay(self.request, upstream)

    serve(Handler, a.port, a.host)


def socks(a):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            s = self.request
            try:
                ver, n = read_exact(s, 2)
                methods = read_exact(s, n)
                say("GREETING", ver, list(methods))
                s.sendall(bytes([5, a.method]))
                if a.method != 0:
                    return
                ver, cmd, _, atyp = read_exact(s, 4)
                if atyp == 3:
                    host = read_exact(s, read_exact(s, 1)[0]).decode()
                elif atyp == 1:
                    host = socket.inet_ntoa(read_exact(s, 4))
                else:
                    host = socket.inet_ntop(socket.AF_INET6, read_exact(s, 16))
                port = int.from_bytes(read_exact(s, 2), "big")
                say("SOCKS", f"{host}:{port}", "atyp", atyp, "cmd", cmd)
                if cmd == 3 and a.reply == 0:
                    udp_associate(s)
                    return
                if a.reply != 0 or not is_loopback(host):
                    s.sendall(bytes([5, a.reply or 2, 0, 1, 0, 0, 0, 0, 0, 0]))
                    return
                upstream = socket.create_connection((host, port), timeout=5)
                upstream.settimeout(None)
                s.sendall(bytes([5, 0, 0, 1, 127, 0, 0, 1]) + port.to_bytes(2, "big"))
                relay(s, upstream)
            except (OSError, ConnectionError, ValueError):
                pass

    serve(Handler, a.port, a.host)


UDP_RELAY_BUFFER_SIZE = 4 * 1024 * 1024


def udp_header(host, port):
    addr = ipaddress.ip_address(host)
    atyp = 1 if addr.version == 4 else 4
    return bytes([0, 0, 0, atyp]) + addr.packed + port.to_bytes(2, "big")


def udp_associate(s):
    """Relays datagrams for the client of control connection s until it closes."""
    client_ip = s.getpeername()[0]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Both directions queue on this one socket while the pump waits for its
    # turn: with the default buffer (about 90 full-size datagrams) a router's
    # burst on a busy machine lost a fifth of all datagrams here, and a run of
    # them a whole session.
    for opt in (socket.SO_RCVBUF, socket.SO_SNDBUF):
        try:
            u.setsockopt(socket.SOL_SOCKET, opt, UDP_RELAY_BUFFER_SIZE)
        except OSError:
            pass
    u.bind(("127.0.0.1", 0))
    relay_port = u.getsockname()[1]
    say("RELAY", relay_port)
    s.sendall(bytes([5, 0, 0, 1, 127, 0, 0, 1]) + relay_port.to_bytes(2, "big"))
    done = threading.Event()
    client = [None]
    targets = set()

    def pump():
        u.settimeout(0.2)
        while not done.is_set():
            try:
                data, src = u.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if client[0] is None and src[0] == client_ip:
                client[0] = src
            if src == client[0]:
                if len(data) < 4 or data[2] != 0 or data[3] not in (1, 4):
                    continue
                n = 4 if data[3] == 1 else 16
                if len(data) < 4 + n + 2:
                    continue
                host = str(ipaddress.ip_address(data[4:4 + n]))
                port = int.from_bytes(data[4 + n:6 + n], "big")
                if not is_loopback(host):
                    continue
                if (host, port) not in targets:
                    targets.add((host, port))
                    say("UDP TO", f"{host}:{port}", "atyp", data[3])
                try:
                    u.sendto(data[6 + n:], (host, port))
                except OSError:
                    pass
            elif client[0] is not None:
                try:
                    u.sendto(udp_header(src[0], src[1]) + data, client[0])
                except OSError:
                    pass

    t = threading.Thread(target=pump, daemon=True)
    t.start()
    try:
        while s.recv(4096):
            pass
    except OSError:
        pass
    done.set()
    t.join(5)
    u.close()


def silent(a):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            say("ACCEPTED")
            try:
                while self.request.recv(4096):
                    pass
            except OSError:
                pass

    serve(Handler, a.port, a.host)


def serve(handler, port=0, host="127.0.0.1"):
    if not is_loopback(host):
        raise SystemExit("only loopback addresses: " + host)
    server = Server((host, port), handler)
    say("PORT", server.server_address[1])
    server.serve_forever()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["https", "http", "httpproxy", "socks", "silent"])
    # Only a safety net for a test that died: tests stop their servers
    # themselves, and a short default cut downloads off on a loaded machine.
    ap.add_argument("--lifetime", type=float, default=300)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--route", nargs=2, action="append", metavar=("PATH", "SPEC"))
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--status", type=int, default=200)
    ap.add_argument("--method", type=int, default=0)
    ap.add_argument("--reply", type=int, default=0)
    a = ap.parse_args()
    timer = threading.Timer(a.lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()
    {"https": https, "http": https, "httpproxy": httpproxy, "socks": socks, "silent": silent}[a.mode](a)


if __name__ == "__main__":
    main()
