#!/usr/bin/env python3
"""A JSON-RPC 2.0 client of the router's control interface on Python's
standard library alone, written from the protocol's description: one request
per TLS connection, the router's self-signed certificate taken unverified.

    jsonrpc_client.py TRANSPORT ADDRESS CALL...

TRANSPORT and ADDRESS:
  https HOST:PORT   an HTTP POST of the JSON text over TLS on TCP
  tls HOST:PORT     the bare JSON text over TLS on TCP
  unix PATH         the bare JSON text over TLS on a UNIX-domain socket

Each CALL is a JSON array [method, id, params]. A "Token" of "*" in params
is replaced by the token of the last Authenticate reply before it is sent.
One line per call, in order:
  REPLY <type of the reply's id: number, string or null> <the reply's JSON text>
The reply must be one JSON object and one line feed, nothing after it; over
HTTP the head must say 200 OK, Connection: close, Content-Type:
application/json, a Date in GMT and the JSON text's exact length. Anything
else prints "ERROR <what>" and ends with status 1.
"""
import json
import re
import socket
import ssl
import sys
import time

TIMEOUT = 30.0
DATE = re.compile(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                  r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                  r"[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")


class ProtocolError(Exception):
    pass


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def connect(transport, address):
    if transport == "unix":
        raw = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        raw.settimeout(TIMEOUT)
        raw.connect(address)
    else:
        host, _, port = address.rpartition(":")
        raw = socket.create_connection((host.strip("[]"), int(port)), timeout=TIMEOUT)
    return tls_context().wrap_socket(raw, server_hostname=None)


def read_all(conn):
    """Everything until the server ends the connection: it closes the socket
    without a TLS closure alert, which is an end here, not a failure."""
    data = b""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        try:
            chunk = conn.recv(65536)
        except (ssl.SSLEOFError, ssl.SSLZeroReturnError, ConnectionResetError):
            break
        if not chunk:
            break
        data += chunk
    else:
        raise ProtocolError("the connection stayed open %d s after the request" % TIMEOUT)
    return data


def http_body(data):
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        raise ProtocolError("no end of the HTTP head in %r" % data[:200])
    lines = head.decode("latin-1").split("\r\n")
    if lines[0] != "HTTP/1.1 200 OK":
        raise ProtocolError("status line %r" % lines[0])
    headers = {}
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if not colon:
            raise ProtocolError("header line without a colon: %r" % line)
        headers[name.strip().lower()] = value.strip()
    expected = {"connection": "close", "content-type": "application/json"}
    for name, value in expected.items():
        if headers.get(name) != value:
            raise ProtocolError("%s is %r" % (name, headers.get(name)))
    if not DATE.fullmatch(headers.get("date", "")):
        raise ProtocolError("Date %r" % headers.get("date"))
    if headers.get("content-length") != str(len(body)):
        raise ProtocolError("Content-Length %r for %d bytes" % (headers.get("content-length"), len(body)))
    return body


def exchange(transport, address, text):
    """One connection: the request out, the JSON text of the reply back."""
    payload = text.encode()
    if transport == "https":
        payload = ("POST / HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                   "Content-Length: %d\r\n\r\n" % (address, len(payload))).encode() + payload
    conn = connect(transport, address)
    try:
        conn.sendall(payload)
        data = read_all(conn)
    finally:
        conn.close()
    body = http_body(data) if transport == "https" else data
    if not body.endswith(b"\n") or body.count(b"\n") != 1:
        raise ProtocolError("the reply is not one line: %r" % body[:300])
    return body[:-1].decode()


def id_type(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, str):
        return "string"
    return type(value).__name__


def main(argv):
    if len(argv) < 3 or argv[0] not in ("https", "tls", "unix"):
        print("ERROR usage: jsonrpc_client.py https|tls|unix ADDRESS CALL...")
        return 1
    transport, address = argv[0], argv[1]
    token = None
    for call in argv[2:]:
        method, request_id, params = json.loads(call)
        if params.get("Token") == "*":
            if token is None:
                print("ERROR %s asks for a token before any was issued" % method)
                return 1
            params["Token"] = token
        request = json.dumps({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params})
        try:
            text = exchange(transport, address, request)
            reply = json.loads(text)
        except (OSError, ProtocolError, ValueError) as e:
            print("ERROR %s: %s" % (method, e))
            return 1
        if not isinstance(reply, dict):
            print("ERROR %s: the reply is no object: %s" % (method, text))
            return 1
        if method == "Authenticate" and isinstance(reply.get("result"), dict) and "Token" in reply["result"]:
            token = reply["result"]["Token"]
        print("REPLY %s %s" % (id_type(reply.get("id")), text))
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
