#!/usr/bin/env python3
"""Self-test of the control interface's Python client (jsonrpc_client.py)
against a scripted TLS server on loopback, before routers are tested with
it: what it sends in each form, what reply it takes, and the replies whose
framing it must refuse."""
import contextlib
import io
import json
import os
import socket
import ssl
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(1, os.path.join(HERE, "..", "..", "transport", "py"))
import jsonrpc_client as c  # noqa: E402
from test_ntcp2_peer import run_as_script  # noqa: E402  the self-tests' common ending

DATA = os.path.join(HERE, "..", "data")
REPLY = b'{"id":1,"result":{"API":1,"Token":"42"},"jsonrpc":"2.0"}\n'
DATE = "Tue, 03 Jun 2025 14:05:09 GMT"


def http(body, status="HTTP/1.1 200 OK", length=None, date=DATE, kind="application/json"):
    head = [status, "Connection: close", "Content-Length: %d" % (len(body) if length is None else length),
            "Content-Type: " + kind]
    if date:
        head.append("Date: " + date)
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


class ScriptedServer:
    """Answers each connection with the next scripted reply, after reading
    one request (the head and its Content-Length for the HTTP form), then
    closes the socket without a TLS closure alert, as the router does."""

    def __init__(self, replies, unix_path=None):
        self.replies = list(replies)
        self.requests = []
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(DATA, "control.crt.pem"), os.path.join(DATA, "control.key.pem"))
        self.ctx = ctx
        if unix_path:
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(unix_path)
            self.address = unix_path
        else:
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.bind(("127.0.0.1", 0))
            self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.listener.listen(4)
        self.listener.settimeout(20)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @staticmethod
    def read_request(tls):
        data = tls.recv(65536)
        if data.startswith(b"POST"):
            while b"\r\n\r\n" not in data:
                data += tls.recv(65536)
            head, _, body = data.partition(b"\r\n\r\n")
            length = [int(line.split(b":")[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:")][0]
            while len(body) < length:
                body += tls.recv(65536)
        return data

    def serve(self):
        for reply in self.replies:
            raw, _ = self.listener.accept()
            raw.settimeout(20)
            tls = self.ctx.wrap_socket(raw, server_side=True)
            self.requests.append(self.read_request(tls))
            tls.sendall(reply)
            tls.shutdown(socket.SHUT_RDWR)  # the socket's, not TLS's: no closure alert
            tls.close()

    def close(self):
        self.thread.join(20)
        self.listener.close()


def run_client(transport, address, calls):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        status = c.main([transport, address] + [json.dumps(call) for call in calls])
    return status, out.getvalue().splitlines()


class Requests(unittest.TestCase):
    def test_http_form_posts_the_json_with_its_length(self):
        server = ScriptedServer([http(REPLY)])
        self.assertEqual(c.exchange("https", server.address, '{"id":1}'), REPLY[:-1].decode())
        server.close()
        head, _, body = server.requests[0].partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"POST / HTTP/1.1\r\n"), head)
        self.assertIn(b"\r\nContent-Length: 8", head)
        self.assertEqual(body, b'{"id":1}')

    def test_bare_form_sends_only_the_json(self):
        server = ScriptedServer([REPLY])
        c.exchange("tls", server.address, '{"id":1}')
        server.close()
        self.assertEqual(server.requests, [b'{"id":1}'])

    def test_unix_socket(self):
        with tempfile.TemporaryDirectory() as folder:
            server = ScriptedServer([REPLY], unix_path=os.path.join(folder, "control.sock"))
            self.assertEqual(c.exchange("unix", server.address, "{}"), REPLY[:-1].decode())
            server.close()

    def test_token_of_authenticate_goes_into_later_calls_and_id_types_are_reported(self):
        later = b'{"id":"a1","result":{},"jsonrpc":"2.0"}\n'
        server = ScriptedServer([REPLY, later])
        status, lines = run_client("tls", server.address, [["Authenticate", 1, {"API": 1, "Password": "p"}],
                                                            ["Echo", "a1", {"Token": "*", "Echo": "x"}]])
        server.close()
        self.assertEqual(status, 0)
        self.assertEqual(lines, ["REPLY number " + REPLY[:-1].decode(), "REPLY string " + later[:-1].decode()])
        self.assertEqual(json.loads(server.requests[1])["params"], {"Token": "42", "Echo": "x"})

    def test_no_token_yet_is_refused_before_sending(self):
        status, lines = run_client("tls", "127.0.0.1:1", [["Echo", 1, {"Token": "*"}]])
        self.assertEqual(status, 1)
        self.assertTrue(lines[0].startswith("ERROR Echo asks for a token"), lines)


class RefusedReplies(unittest.TestCase):
    def refused(self, transport, reply):
        server = ScriptedServer([reply])
        with self.assertRaises(c.ProtocolError):
            c.exchange(transport, server.address, "{}")
        server.close()

    def test_http_framing_faults(self):
        cases = {
            "length one short": http(REPLY, length=len(REPLY) - 1),
            "length one long": http(REPLY, length=len(REPLY) + 1),
            "no date": http(REPLY, date=None),
            "local time": http(REPLY, date="Tue, 03 Jun 2025 14:05:09 CEST"),
            "other status": http(REPLY, status="HTTP/1.1 500 Internal Server Error"),
            "other type": http(REPLY, kind="text/html"),
            "no head": REPLY,
        }
        for name, reply in cases.items():
            with self.subTest(name):
                self.refused("https", reply)

    def test_bare_framing_faults(self):
        for name, reply in {"no line feed": REPLY[:-1], "two lines": REPLY + REPLY, "empty": b""}.items():
            with self.subTest(name):
                self.refused("tls", reply)

    def test_a_reply_that_is_no_json_fails_the_run(self):
        server = ScriptedServer([b"{nope\n"])
        status, lines = run_client("tls", server.address, [["Authenticate", 1, {}]])
        server.close()
        self.assertEqual(status, 1)
        self.assertTrue(lines[0].startswith("ERROR Authenticate: "), lines)


if __name__ == "__main__":
    run_as_script(sys.modules[__name__])
