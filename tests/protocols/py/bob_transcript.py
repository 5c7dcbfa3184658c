#!/usr/bin/env python3
"""Plays a conversation with a BOB command channel and compares every line.

  bob_transcript.py [FILE]      (the transcript, else standard input)

A client of the BOB line protocol written from the protocol's description
alone: commands go out as lines ended by a line feed, and every reply line is
compared with the one the transcript expects. Steps, one per line:

  connect NAME HOST PORT   open connection NAME; it becomes the current one
  use NAME                 make NAME the current connection
  > TEXT                   send TEXT and a line feed
  >> EXPR                  send the bytes of a Python expression (b"..." * n)
  < TEXT                   the next line received is exactly TEXT
  <~ REGEX                 the next line matches REGEX whole; its named
                           groups become variables
  <closed                  the peer closes the connection, sending nothing more
  <quiet MS                nothing arrives within MS milliseconds
  <rest EXPR               what arrives until the peer closes is the bytes of
                           a Python expression
  refused HOST PORT        a connection to HOST:PORT is refused
  close                    close the current connection
  set NAME VALUE           a variable
  b32 NAME VAR             NAME: the base32 address (without ".b32.i2p") of
                           the base64 destination in variable VAR
  timeout S                how long a read waits (default 30 seconds)
  # ...                    a comment; empty lines are skipped

${NAME} in TEXT, REGEX and EXPR stands for a variable (in a REGEX, escaped).
Prints "VAR NAME VALUE" for every variable and then "DONE N" after N steps,
or "ERROR ..." naming the first step that did not hold and stops there.
"""
import base64
import hashlib
import re
import socket
import sys
import time


class Failure(Exception):
    pass


class Connection:
    def __init__(self, host, port, timeout):
        self.sock = socket.create_connection((host, int(port)), timeout=timeout)
        self.buf = b""
        self.closed = False

    def send(self, data):
        self.sock.sendall(data)

    def line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            if self.closed:
                raise Failure("connection closed; had %r" % self.buf)
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("no line within %ss; had %r" % (timeout, self.buf))
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.closed = True
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("latin-1")

    def expect_closed(self, timeout):
        deadline = time.monotonic() + timeout
        while not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("still open after %ss" % timeout)
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.closed = True
            self.buf += chunk
        if self.buf:
            raise Failure("closed after unexpected bytes %r" % self.buf)

    def rest(self, timeout):
        deadline = time.monotonic() + timeout
        while not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("still open after %ss; had %r" % (timeout, self.buf))
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.closed = True
            self.buf += chunk
        data, self.buf = self.buf, b""
        return data

    def expect_quiet(self, ms):
        deadline = time.monotonic() + ms / 1000.0
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                raise Failure("closed while it should stay quiet")
            self.buf += chunk
        if self.buf:
            raise Failure("unexpected bytes %r" % self.buf)


def b32_of(destination):
    raw = base64.b64decode(destination.replace("-", "+").replace("~", "/"))
    digest = hashlib.sha256(raw).digest()
    return base64.b32encode(digest).decode().lower().rstrip("=")


def substitute(text, variables, escape=False):
    def value(m):
        name = m.group(1)
        if name not in variables:
            raise Failure("no variable " + name)
        return re.escape(variables[name]) if escape else variables[name]

    return re.sub(r"\$\{(\w+)\}", value, text)


def play(lines):
    variables = {}
    connections = {}
    current = None
    timeout = 30.0
    steps = 0
    for number, raw in enumerate(lines, 1):
        step = raw.rstrip("\n")
        if not step.strip() or step.lstrip().startswith("#"):
            continue
        steps += 1
        try:
            if step.startswith("connect "):
                _, name, host, port = step.split()
                connections[name] = Connection(host, port, timeout)
                current = connections[name]
            elif step.startswith("use "):
                current = connections[step.split()[1]]
            elif step.startswith(">> "):
                data = eval(substitute(step[3:], variables), {"__builtins__": {}}, {})
                current.send(bytes(data))
            elif step.startswith("> ") or step == ">":
                current.send(substitute(step[2:], variables).encode("latin-1") + b"\n")
            elif step.startswith("<~ "):
                pattern = substitute(step[3:], variables, escape=True)
                got = current.line(timeout)
                m = re.fullmatch(pattern, got)
                if not m:
                    raise Failure("expected /%s/, got %r" % (pattern, got))
                variables.update(m.groupdict())
            elif step.startswith("< ") or step == "<":
                want = substitute(step[2:], variables)
                got = current.line(timeout)
                if got != want:
                    raise Failure("expected %r, got %r" % (want, got))
            elif step == "<closed":
                current.expect_closed(timeout)
            elif step.startswith("<rest "):
                want = bytes(eval(substitute(step[6:], variables), {"__builtins__": {}}, {}))
                got = current.rest(timeout)
                if got != want:
                    raise Failure("expected %r, got %r" % (want, got))
            elif step.startswith("refused "):
                _, host, port = step.split()
                try:
                    socket.create_connection((host, int(port)), timeout=timeout).close()
                except ConnectionRefusedError:
                    pass
                else:
                    raise Failure("%s:%s accepted a connection" % (host, port))
            elif step.startswith("<quiet "):
                current.expect_quiet(int(step.split()[1]))
            elif step == "close":
                current.sock.close()
            elif step.startswith("set "):
                _, name, value = step.split(" ", 2)
                variables[name] = value
            elif step.startswith("b32 "):
                _, name, source = step.split()
                variables[name] = b32_of(variables[source])
            elif step.startswith("timeout "):
                timeout = float(step.split()[1])
            else:
                raise Failure("unknown step")
        except (Failure, OSError) as e:
            print("ERROR step %d (line %d: %s): %s" % (steps, number, step[:120], e))
            return 1
    for name, value in sorted(variables.items()):
        print("VAR %s %s" % (name, value))
    print("DONE %d" % steps)
    return 0


def main():
    if len(sys.argv) > 1:
        with open(sys.argv[1], encoding="latin-1") as f:
            lines = f.readlines()
    else:
        lines = sys.stdin.readlines()
    sys.exit(play(lines))


if __name__ == "__main__":
    main()
