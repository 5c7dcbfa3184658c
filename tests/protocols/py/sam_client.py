"""A SAM v3 client on raw sockets, written from the protocol's description:
one command line out, one reply line back, nothing interpreted beyond the
words of a reply. The SAM scenario scripts and later tests build on it.

    c = SamConnection("127.0.0.1", 7656)
    c.hello("3.0", "3.3")                 # -> "HELLO REPLY RESULT=OK VERSION=3.3"
    reply = c.command("DEST GENERATE SIGNATURE_TYPE=7")
    words, values = parse_reply(reply)     # values["PUB"], values["PRIV"]
    c.close()
"""
import base64
import hashlib
import socket
import time

DEFAULT_TIMEOUT = 60.0


class Closed(Exception):
    """The bridge ended the connection (or the deadline passed)."""


def i2p_b64decode(text):
    """I2P's base64: "-" and "~" in place of "+" and "/"."""
    return base64.b64decode(text.replace("-", "+").replace("~", "/"), validate=True)


def i2p_b64encode(data):
    return base64.b64encode(data).decode().replace("+", "-").replace("/", "~")


def identity_length(buf):
    """The length of the identity at the start of buf: 384 bytes of keys,
    then a certificate of type (1 byte), length (2) and payload."""
    if len(buf) < 387:
        raise ValueError("too short for an identity")
    return 387 + int.from_bytes(buf[385:387], "big")


def b32_address(identity):
    digest = hashlib.sha256(identity).digest()
    return base64.b32encode(digest).decode().lower().rstrip("=") + ".b32.i2p"


def parse_reply(line):
    """(the words before the first KEY=value, {KEY: value}); a quoted value
    (MESSAGE="...") may hold spaces."""
    words, values = [], {}
    rest = line
    while rest:
        rest = rest.lstrip(" ")
        if not rest:
            break
        eq, space = rest.find("="), rest.find(" ")
        if eq < 0 or (0 <= space < eq):
            word, _, rest = rest.partition(" ")
            if not values:
                words.append(word)
            continue
        key, value = rest[:eq], rest[eq + 1:]
        if value.startswith('"'):
            end = value.find('"', 1)
            end = len(value) if end < 0 else end
            values[key], rest = value[1:end], value[end + 1:]
        else:
            values[key], _, rest = value.partition(" ")
    return " ".join(words), values


class SamConnection:
    def __init__(self, host, port, timeout=DEFAULT_TIMEOUT):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.timeout = timeout
        self.pending = b""

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(data)

    def send_segments(self, segments, pause=0.2):
        """Each segment in a write of its own, with a pause between, so that
        the bridge reads them apart."""
        for i, segment in enumerate(segments):
            if i:
                time.sleep(pause)
            self.send(segment)

    def line(self, timeout=None):
        """The next line without its line feed; Closed at the end of the
        connection or the deadline."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while b"\n" not in self.pending:
            self._fill(deadline)
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode("latin-1")

    def read(self, n, timeout=None):
        """Exactly n bytes; Closed when the connection ends first or the
        deadline passes."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while len(self.pending) < n:
            self._fill(deadline)
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def read_to_end(self, timeout=None):
        """Everything until the bridge ends the connection; Closed when the
        deadline passes first."""
        deadline = time.monotonic() + (timeout or self.timeout)
        try:
            while True:
                self._fill(deadline)
        except Closed as e:
            if str(e) != "connection ended":
                raise
        data, self.pending = self.pending, b""
        return data

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise Closed("no data within the deadline")
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(262144)
        except socket.timeout:
            raise Closed("no data within the deadline")
        except ConnectionError as e:
            raise Closed(str(e))
        if not data:
            raise Closed("connection ended")
        self.pending += data

    def command(self, text, timeout=None):
        self.send(text + "\n")
        return self.line(timeout)

    def hello(self, min_version=None, max_version=None):
        text = "HELLO VERSION"
        if min_version:
            text += " MIN=" + min_version
        if max_version:
            text += " MAX=" + max_version
        return self.command(text)

    def is_closed(self, timeout=10.0):
        """True when the bridge ends the connection within timeout without
        sending anything more."""
        if self.pending:
            return False
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return False
            except ConnectionError:
                return True
            if not data:
                return True
            self.pending += data
            return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def session(host, port, session_id, style="STREAM", destination="TRANSIENT", options="", version="3.3",
            timeout=DEFAULT_TIMEOUT):
    """A greeted connection and its SESSION CREATE reply: (connection, reply)."""
    c = SamConnection(host, port, timeout)
    c.hello("3.0", version)
    text = "SESSION CREATE STYLE=%s ID=%s DESTINATION=%s" % (style, session_id, destination)
    if options:
        text += " " + options
    return c, c.command(text, timeout)
