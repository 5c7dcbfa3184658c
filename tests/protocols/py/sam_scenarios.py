#!/usr/bin/env python3
"""SAM scenarios against a running bridge, through sam_client.py beside this
file; key files are read with tests/data/py/keyfile.py.

One request as the arguments, or one per line on standard input; each is
answered with one line, "OK ..." or "ERROR <what went wrong>":
  dest HOST PORT
      DEST GENERATE by name and by number for the signing types 0, 1, 2, 3, 7,
      9, 10 and 11, and with an unknown name (type 0), all on one connection:
      PUB must be PRIV's public identity, of the type asked for
  create HOST PORT SIGNATURE_TYPE OPTION...
      one transient STREAM session; "OK <signing type> <PRIV>" once it answers
  sessions HOST PORT [HOLD]
      X holds "alpha", Y holds "beta"; Y's SESSION CREATE ID=alpha gets
      DUPLICATED_ID and is closed; X still answers NAME=ME with its own
      identity; "beta" is free again. Then two sessions on the same keys:
      "OK <b32 of the shared keys> <PRIV of X> <PRIV of the shared keys>"
      once the first has gone (6 s ago) and the second still answers; the
      second stays open HOLD seconds more (0 by default)
  master HOST PORT
      SESSION ADD and REMOVE under a 3.3 MASTER session, their refusals, and
      the sub-session's end with its master
  naming HOST PORT SITE_BASE64
      NAMING LOOKUP of ME (without and with a session), of site.i2p, of the
      site's b32 and base64, and of an unknown name, all on one connection
  hold HOST PORT NAME SECONDS
      one transient STREAM session NAME; "OK <its b32 address>" once it
      answers, then its connection stays open SECONDS more (at most 300)
  hosts PATH
      writes a hosts list naming one new Ed25519 destination "site.i2p";
      "OK <its base64>"
  check PUB PRIV
      "OK <signing type> <b32 address>" when PUB is PRIV's public identity
      and PRIV's signing key belongs to it
  streams HOST1 PORT1 HOST2 PORT2
      sessions "con" on the first bridge and "acc" on the second: STREAM
      CONNECT with first bytes after "\n" and "\r\n", the acceptor's address
      line, 8 MiB each way at once (SHA-256), SILENT, the refusals, STREAM
      FORWARD with and without HOST and silent, its port errors, closing it,
      and a remote that writes 300 KB and closes at once
  datagrams HOST1 PORT1 UDP1 HOST2 PORT2 UDP2
      senders on the first bridge, receivers on the second, for DATAGRAM,
      DATAGRAM2, DATAGRAM3 and RAW: DATAGRAM SEND in two segments, two in
      one segment, CRLF, RAW SEND on a datagram session; the UDP port with
      ports, an unknown session and another sender address; sessions with
      HOST and PORT that receive by UDP, 16000 and 16300 bytes on a control
      connection, a closed forward port;
      DATAGRAM SEND on a stream session (session "nodgram")
Session options of every session made here: inbound.length=0
outbound.length=0 (no tunnel needs another router) unless given.
"""
import hashlib
import os
import random
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "data", "py"))
try:
    import keyfile  # noqa: E402
except ImportError as e:
    print("SKIP: python3 cryptography is missing (%s)" % e)
    sys.exit(0)
import sam_client  # noqa: E402
from sam_client import SamConnection, parse_reply  # noqa: E402

ZERO_HOPS = "inbound.length=0 outbound.length=0 inbound.quantity=1 outbound.quantity=1"
SIGNATURE_TYPES = [("DSA_SHA1", 0), ("ECDSA_SHA256_P256", 1), ("ECDSA_SHA384_P384", 2),
                   ("ECDSA_SHA512_P521", 3), ("EdDSA_SHA512_Ed25519", 7),
                   ("GOST_GOSTR3411256_GOSTR3410CRYPTOPROA", 9),
                   ("GOST_GOSTR3411512_GOSTR3410TC26A512", 10), ("RedDSA_SHA512_Ed25519", 11)]


class Failed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failed(what)


def facts(priv):
    """keyfile.py's facts about a key file in SAM's base64."""
    text = keyfile.read_keyfile(sam_client.i2p_b64decode(priv))
    return dict(item.split("=", 1) for item in text.split())


def public_of(priv):
    buf = sam_client.i2p_b64decode(priv)
    return sam_client.i2p_b64encode(buf[:sam_client.identity_length(buf)])


def check_keys(pub, priv, signing_type):
    f = facts(priv)
    expect(int(f["signing_type"]) == signing_type,
           "signing type %s, not %d" % (f["signing_type"], signing_type))
    expect(f["signing_key_ok"] != "0", "the private signing key does not match the public one")
    expect(public_of(priv) == pub, "PUB is not PRIV's public identity")


def dest(host, port):
    c = SamConnection(host, port)
    c.hello()
    checked = 0
    requests = [(name, t) for name, t in SIGNATURE_TYPES] + [(str(t), t) for _, t in SIGNATURE_TYPES]
    requests.append(("NoSuchType", 0))
    for value, signing_type in requests:
        reply = c.command("DEST GENERATE SIGNATURE_TYPE=" + value)
        words, values = parse_reply(reply)
        expect(words == "DEST REPLY", "%s: %s" % (value, reply))
        check_keys(values["PUB"], values["PRIV"], signing_type)
        checked += 1
    # without a type: DSA_SHA1
    _, values = parse_reply(c.command("DEST GENERATE"))
    check_keys(values["PUB"], values["PRIV"], 0)
    expect(c.command("PING still-open") == "PONG still-open", "the connection did not stay open")
    c.close()
    return "OK %d" % (checked + 1)


def ok_session(reply, what):
    words, values = parse_reply(reply)
    expect(words == "SESSION STATUS" and values.get("RESULT") == "OK", "%s: %s" % (what, reply))
    return values["DESTINATION"]


def create(host, port, signature_type, *options):
    opts = " ".join(options) or ZERO_HOPS
    if signature_type != "-":
        opts = "SIGNATURE_TYPE=%s %s" % (signature_type, opts)
    c, reply = sam_client.session(host, port, "s%d" % random.getrandbits(32), options=opts)
    priv = ok_session(reply, "SESSION CREATE")
    signing_type = facts(priv)["signing_type"]
    c.close()
    return "OK %s %s" % (signing_type, priv)


def hold(host, port, name, seconds):
    c, reply = sam_client.session(host, port, name, options=ZERO_HOPS)
    priv = ok_session(reply, "SESSION CREATE " + name)
    print("OK " + sam_client.b32_address(sam_client.i2p_b64decode(public_of(priv))))
    sys.stdout.flush()
    time.sleep(min(float(seconds), 300))
    c.close()
    return None


def wait_until_free(host, port, name, seconds=20):
    """Until a session of that name can be made (and is let go again)."""
    deadline = time.monotonic() + seconds
    while True:
        probe, reply = sam_client.session(host, port, name, options=ZERO_HOPS)
        probe.close()
        if reply.startswith("SESSION STATUS RESULT=OK"):
            return
        expect(time.monotonic() < deadline, "%s is still taken: %s" % (name, reply))
        time.sleep(0.5)


def naming(c, name):
    return parse_reply(c.command("NAMING LOOKUP NAME=" + name))


def sessions(host, port, hold="0"):
    x, reply = sam_client.session(host, port, "alpha", options=ZERO_HOPS)
    x_priv = ok_session(reply, "X alpha")
    y, reply = sam_client.session(host, port, "beta", options=ZERO_HOPS)
    ok_session(reply, "Y beta")
    reply = y.command("SESSION CREATE STYLE=STREAM ID=alpha DESTINATION=TRANSIENT " + ZERO_HOPS)
    expect(reply == "SESSION STATUS RESULT=DUPLICATED_ID", "Y's alpha: " + reply)
    expect(y.is_closed(), "Y stayed open after DUPLICATED_ID")
    words, values = naming(x, "ME")
    expect(values.get("RESULT") == "OK" and values.get("VALUE") == public_of(x_priv),
           "X's NAME=ME: %s %s" % (words, values))
    # beta went with Y: the name is free again
    z, reply = sam_client.session(host, port, "beta", options=ZERO_HOPS)
    ok_session(reply, "beta again")
    z.close()
    # two sessions on the same keys
    k = SamConnection(host, port)
    k.hello()
    _, keys = parse_reply(k.command("DEST GENERATE SIGNATURE_TYPE=7"))
    k.close()
    first, reply = sam_client.session(host, port, "shared1", destination=keys["PRIV"], options=ZERO_HOPS)
    ok_session(reply, "shared1")
    second, reply = sam_client.session(host, port, "shared2", destination=keys["PRIV"], options=ZERO_HOPS)
    ok_session(reply, "shared2")
    first.close()
    # the first is gone once its name is free
    wait_until_free(host, port, "shared1")
    # longer than a closed session's clean-up takes
    time.sleep(6)
    _, values = naming(second, "ME")
    expect(values.get("VALUE") == keys["PUB"], "the second session's NAME=ME: %s" % values)
    x.close()
    print("OK %s %s %s" % (sam_client.b32_address(sam_client.i2p_b64decode(keys["PUB"])), x_priv, keys["PRIV"]))
    sys.stdout.flush()
    # the second session lives on while the caller looks
    time.sleep(min(float(hold), 300))
    second.close()
    return None


def master(host, port):
    old = SamConnection(host, port)
    expect(old.hello("3.0", "3.2") == "HELLO REPLY RESULT=OK VERSION=3.2", "3.2 greeting")
    reply = old.command("SESSION ADD STYLE=STREAM ID=sub")
    expect(reply == 'SESSION STATUS RESULT=I2P_ERROR MESSAGE="SESSION ADD is not supported"', "3.2 ADD: " + reply)
    expect(old.is_closed(), "3.2 ADD left the connection open")
    stream, reply = sam_client.session(host, port, "plain", options=ZERO_HOPS)
    ok_session(reply, "plain stream")
    reply = stream.command("SESSION ADD STYLE=STREAM ID=sub")
    expect(reply == 'SESSION STATUS RESULT=I2P_ERROR MESSAGE="Wrong session type"', "ADD on STREAM: " + reply)
    expect(stream.is_closed(), "ADD on a STREAM session left it open")

    m, reply = sam_client.session(host, port, "boss", style="MASTER", options=ZERO_HOPS)
    keys = ok_session(reply, "MASTER")
    reply = m.command("SESSION ADD STYLE=STREAM ID=sub FROM_PORT=1234")
    expect(ok_session(reply, "ADD sub") == keys, "the sub-session's keys are not the master's")
    reply = m.command("SESSION ADD STYLE=STREAM ID=sub FROM_PORT=1234")
    expect(reply == "SESSION STATUS RESULT=DUPLICATED_ID", "ADD sub again: " + reply)
    reply = m.command("SESSION REMOVE ID=nosuch")
    expect(reply == "SESSION STATUS RESULT=INVALID_KEY", "REMOVE nosuch: " + reply)
    reply = m.command("SESSION REMOVE ID=sub")
    expect(ok_session(reply, "REMOVE sub") == keys, "REMOVE sub")
    # the name is free again
    expect(ok_session(m.command("SESSION ADD STYLE=STREAM ID=sub"), "ADD sub after REMOVE") == keys, "ADD again")
    expect(m.command("PING open") == "PONG open", "the master connection did not stay open")
    reply = m.command("SESSION ADD STYLE=DATAGRAM ID=dg")
    expect(reply == 'SESSION STATUS RESULT=I2P_ERROR MESSAGE="Unsupported STYLE"', "ADD DATAGRAM: " + reply)
    expect(m.is_closed(), "Unsupported STYLE left the connection open")
    # the master went with its connection, and "sub" with it
    wait_until_free(host, port, "sub")
    return "OK"


def naming_scenario(host, port, site):
    c = SamConnection(host, port)
    c.hello()
    _, shared = naming(c, "ME")
    expect(shared.get("RESULT") == "OK" and sam_client.identity_length(sam_client.i2p_b64decode(shared["VALUE"])),
           "NAME=ME without a session: %s" % shared)
    site_b32 = sam_client.b32_address(sam_client.i2p_b64decode(site))
    for name in ("site.i2p", site_b32, site):
        _, values = naming(c, name)
        expect(values.get("RESULT") == "OK" and values.get("NAME") == name and values.get("VALUE") == site,
               "%s: %s" % (name, values))
    reply = c.command("NAMING LOOKUP NAME=nosuch.i2p")
    expect(reply == "NAMING REPLY RESULT=INVALID_KEY NAME=nosuch.i2p", "unknown name: " + reply)
    expect(c.command("PING open") == "PONG open", "the connection did not stay open")
    s, reply = sam_client.session(host, port, "named", options=ZERO_HOPS)
    priv = ok_session(reply, "named")
    _, own = naming(s, "ME")
    expect(own.get("VALUE") == public_of(priv), "NAME=ME with a session: %s" % own)
    expect(own.get("VALUE") != shared.get("VALUE"), "the session answered the shared destination")
    s.close()
    c.close()
    return "OK %s" % shared["VALUE"]


def hosts(path):
    from cryptography.hazmat.primitives.asymmetric import ed25519
    from cryptography.hazmat.primitives import serialization
    public = ed25519.Ed25519PrivateKey.generate().public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    # 256 bytes of encryption key filler, the signing key right-aligned in
    # its 128 bytes, a key certificate: Ed25519 (7), ElGamal (0)
    identity = os.urandom(256) + os.urandom(96) + public + bytes([5, 0, 4, 0, 7, 0, 0])
    text = sam_client.i2p_b64encode(identity)
    with open(path, "w") as f:
        f.write("# the test network's one site\nsite.i2p=%s\n" % text)
    return "OK " + text


def check(pub, priv):
    f = facts(priv)
    check_keys(pub, priv, int(f["signing_type"]))
    return "OK %s %s" % (f["signing_type"], sam_client.b32_address(sam_client.i2p_b64decode(pub)))


STREAM_OK = "STREAM STATUS RESULT=OK"


def pattern(n, seed):
    return hashlib.sha256(b"%d" % seed).digest() * (n // 32) + b"x" * (n % 32)


def greeted(host, port):
    c = SamConnection(host, port)
    c.hello()
    return c


def ident_hash_b64(pub):
    return sam_client.i2p_b64encode(hashlib.sha256(sam_client.i2p_b64decode(pub)).digest())


def accept(host, port, sid, extra=""):
    c = greeted(host, port)
    if extra:
        c.send("STREAM ACCEPT ID=%s %s\n" % (sid, extra))
        return c
    reply = c.command("STREAM ACCEPT ID=" + sid)
    expect(reply == STREAM_OK, "STREAM ACCEPT: " + reply)
    return c


def connect(host, port, sid, dest, first=b"", eol="\n", extra="", until_ok=False, seconds=90):
    """A STREAM CONNECT with first bytes in the same segment; with until_ok,
    tried again while the remote's lease set is not found."""
    deadline = time.monotonic() + seconds
    while True:
        c = greeted(host, port)
        c.send(("STREAM CONNECT ID=%s DESTINATION=%s%s%s" % (sid, dest, extra, eol)).encode() + first)
        if not until_ok:
            return c
        reply = c.line()
        if reply == STREAM_OK:
            return c
        c.close()
        expect("LeaseSet not found" in reply and time.monotonic() < deadline, "STREAM CONNECT: " + reply)
        time.sleep(1)


def refused(c, reply, what):
    got = c.line()
    expect(got == reply, "%s: %s" % (what, got))
    expect(c.is_closed(), what + " left the connection open")


def both_ways(a, b, size):
    """size bytes each way at once; their SHA-256 on arrival."""
    import threading
    out_a, out_b = pattern(size, 1), pattern(size, 2)
    got = {}
    threads = [threading.Thread(target=a.send, args=(out_a,)), threading.Thread(target=b.send, args=(out_b,)),
               threading.Thread(target=lambda: got.__setitem__("b", b.read(size, 240)))]
    for t in threads:
        t.start()
    got["a"] = a.read(size, 240)
    for t in threads:
        t.join()
    expect(hashlib.sha256(got["b"]).digest() == hashlib.sha256(out_a).digest(), "the data that went one way")
    expect(hashlib.sha256(got["a"]).digest() == hashlib.sha256(out_b).digest(), "the data that went the other")


def streams(host1, port1, host2, port2):
    import socket as sk
    port1, port2 = int(port1), int(port2)
    con_ctl, reply = sam_client.session(host1, port1, "con", options=ZERO_HOPS)
    con_pub = public_of(ok_session(reply, "con"))
    acc_ctl, reply = sam_client.session(host2, port2, "acc", options=ZERO_HOPS)
    acc_pub = public_of(ok_session(reply, "acc"))
    # first bytes after "\n", and the acceptor reads the peer first
    a = accept(host2, port2, "acc")
    c = connect(host1, port1, "con", acc_pub, b"first bytes", until_ok=True)
    expect(a.line() == con_pub, "the acceptor's address line")
    expect(a.read(11) == b"first bytes", "the first bytes")
    both_ways(c, a, 8 << 20)
    c.close()
    a.close()
    # after "\r\n"
    a = accept(host2, port2, "acc")
    c = connect(host1, port1, "con", acc_pub, b"crlf bytes", eol="\r\n")
    expect(c.line() == STREAM_OK, "CRLF connect")
    expect(a.line() == con_pub and a.read(10) == b"crlf bytes", "the first bytes after CRLF")
    c.close()
    a.close()
    # silent: neither reply nor address line
    a = accept(host2, port2, "acc", "SILENT=true")
    time.sleep(1)
    c = connect(host1, port1, "con", acc_pub, b"quiet", extra=" SILENT=true")
    expect(a.read(5) == b"quiet", "silent acceptor's first bytes")
    a.send(b"loud")
    expect(c.read(4) == b"loud", "silent connector's first bytes")
    c.close()
    a.close()
    # refusals
    refused(connect(host1, port1, "con", con_pub), 'STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE="Can\'t connect to myself"',
            "connect to itself")
    refused(connect(host1, port1, "con", "nosuch.i2p"), "STREAM STATUS RESULT=INVALID_KEY", "unknown name")
    refused(connect(host1, port1, "con", "a" * 52 + ".b32.i2p"),
            'STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE="LeaseSet not found"', "b32 without lease set")
    refused(connect(host1, port1, "nosuch", acc_pub), "STREAM STATUS RESULT=INVALID_ID", "unknown ID")
    silent = connect(host1, port1, "nosuch", acc_pub, extra=" SILENT=true")
    expect(silent.is_closed(), "silent unknown ID left the connection open")
    busy = accept(host1, port1, "con")
    busy.send("STREAM CONNECT ID=con DESTINATION=%s\n" % acc_pub)
    refused(busy, 'SESSION STATUS RESULT=I2P_ERROR MESSAGE="Socket already in use"', "connect after accept")
    # forward, with HOST and without, and silent
    listener = sk.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(60)
    lport = listener.getsockname()[1]
    for options, silent_forward in (("HOST=127.0.0.1", False), ("", False), ("SILENT=true", True)):
        f = greeted(host2, port2)
        deadline = time.monotonic() + 20
        while True:
            reply = f.command("STREAM FORWARD ID=acc PORT=%d %s" % (lport, options))
            if reply == STREAM_OK or time.monotonic() > deadline:
                break
            # the last forward's end reaches the destination a moment later
            f.close()
            time.sleep(0.5)
            f = greeted(host2, port2)
        expect(reply == STREAM_OK, "STREAM FORWARD %s: %s" % (options, reply))
        other = greeted(host2, port2)
        reply = other.command("STREAM FORWARD ID=acc PORT=%d" % lport)
        expect(reply == 'SESSION STATUS RESULT=I2P_ERROR MESSAGE="Already accepting"', "second forward: " + reply)
        c = connect(host1, port1, "con", acc_pub, b"fwd")
        expect(c.line() == STREAM_OK, "connect to the forward")
        conn, _ = listener.accept()
        fw = SamConnection.__new__(SamConnection)
        fw.sock, fw.timeout, fw.pending = conn, 60.0, b""
        if not silent_forward:
            expect(fw.line() == con_pub, "the forwarded address line")
        expect(fw.read(3) == b"fwd", "the forwarded bytes")
        f.close()
        # the forwarded stream goes on without its forward connection
        time.sleep(0.5)
        c.send(b"after")
        expect(fw.read(5) == b"after", "bytes after the forward connection closed")
        fw.send(b"back")
        expect(c.read(4) == b"back", "bytes back after the forward connection closed")
        c.close()
        fw.close()
    for value, message in (("PORT=abc", "Port must be numeric"), ("PORT=70000", "Invalid port"),
                           ("HOST=127.0.0.1", "PORT is missing")):
        f = greeted(host2, port2)
        f.send("STREAM FORWARD ID=acc %s\n" % value)
        refused(f, 'SESSION STATUS RESULT=I2P_ERROR MESSAGE="%s"' % message, value)
    listener.close()
    # a remote that writes and closes at once: every byte, then the end
    a = accept(host2, port2, "acc")
    data = pattern(300 * 1000, 3)
    c = connect(host1, port1, "con", acc_pub)
    expect(c.line() == STREAM_OK, "connect of the writer")
    c.send(data)
    c.close()
    expect(a.line() == con_pub, "the writer's address line")
    rest = a.read_to_end(60)
    expect(hashlib.sha256(rest).digest() == hashlib.sha256(data).digest(), "the writer's %d bytes" % len(rest))
    con_ctl.close()
    acc_ctl.close()
    return "OK"


def datagram_line(source, size, from_port=0, to_port=0):
    return "DATAGRAM RECEIVED DESTINATION=%s SIZE=%d FROM_PORT=%d TO_PORT=%d" % (source, size, from_port, to_port)


def udp_socket(address="127.0.0.1"):
    import socket as sk
    u = sk.socket(sk.AF_INET, sk.SOCK_DGRAM)
    u.bind((address, 0))
    u.settimeout(30)
    return u


class Received:
    """Datagrams read from a control connection, probes left out."""

    def __init__(self, conn):
        self.conn = conn

    def next(self, timeout=30):
        while True:
            line = self.conn.line(timeout)
            words, values = parse_reply(line)
            try:
                payload = self.conn.read(int(values.get("SIZE", "0")), timeout)
            except sam_client.Closed as e:
                raise Failed("the payload after %r: %s" % (line[:120], e))
            if payload != b"probe":
                return line, payload


def datagrams(host1, port1, udp1, host2, port2, udp2):
    port1, udp1, port2, udp2 = int(port1), int(udp1), int(port2), int(udp2)
    for style in ("DATAGRAM", "DATAGRAM2", "DATAGRAM3", "RAW"):
        rx_ctl, reply = sam_client.session(host2, port2, "rx" + style, style=style, options=ZERO_HOPS)
        rx_pub = public_of(ok_session(reply, "rx " + style))
        tx_ctl, reply = sam_client.session(host1, port1, "tx" + style, style=style, options=ZERO_HOPS)
        tx_pub = public_of(ok_session(reply, "tx " + style))
        source = ident_hash_b64(tx_pub) if style == "DATAGRAM3" else tx_pub
        if style == "DATAGRAM3":
            expect(len(source) == 44, "a version 3 source of %d characters" % len(source))
        rx = Received(rx_ctl)

        def line_of(size, from_port=0, to_port=0):
            return "RAW RECEIVED SIZE=%d" % size if style == "RAW" else datagram_line(source, size, from_port, to_port)

        def send(size, command="DATAGRAM SEND", eol="\n"):
            return "%s DESTINATION=%s SIZE=%d%s" % (command, rx_pub, size, eol)

        # until the receiver's lease set is found and the first one arrives
        deadline = time.monotonic() + 90
        while True:
            tx_ctl.send(send(5) + "probe")
            try:
                rx_ctl.line(3)
                rx_ctl.read(5)
                break
            except sam_client.Closed:
                expect(time.monotonic() < deadline, style + ": no datagram arrived")
        tx_ctl.send_segments([send(5), "hello"])
        expect(rx.next() == (line_of(5), b"hello"), style + ": payload in a second segment")
        # five bytes: a version 2 datagram of 432 bytes or less (a payload of
        # three with these keys) is dropped by its receiver as too short
        tx_ctl.send(send(5) + "abcde" + send(5, "RAW SEND", "\r\n") + "fghij")
        expect(rx.next() == (line_of(5), b"abcde"), style + ": first of two in a segment")
        expect(rx.next() == (line_of(5), b"fghij"), style + ": second of two in a segment, RAW SEND with CRLF")
        if style != "DATAGRAM3":
            tx_ctl.close()
            rx_ctl.close()
            continue
        # the UDP port
        u, stranger = udp_socket(), udp_socket("127.0.0.5")
        u.sendto(b"3.0 txDATAGRAM3 %s\nudp00" % rx_pub.encode(), (host1, udp1))
        expect(rx.next() == (line_of(5), b"udp00"), "UDP from port 0 to port 0")
        u.sendto(b"3.0 txDATAGRAM3 %s FROM_PORT=10 TO_PORT=20\nudp10" % rx_pub.encode(), (host1, udp1))
        expect(rx.next() == (line_of(5, 10, 20), b"udp10"), "UDP from port 10 to port 20")
        u.sendto(b"3.0 nosuch %s\nlost" % rx_pub.encode(), (host1, udp1))
        stranger.sendto(b"3.0 txDATAGRAM3 %s\nforged" % rx_pub.encode(), (host1, udp1))
        u.sendto(b"3.0 txDATAGRAM3 %s\nafter" % rx_pub.encode(), (host1, udp1))
        expect(rx.next() == (line_of(5), b"after"), "UDP after an unknown session and another address")
        # a line and payload of 16384 bytes or more do not fit the control
        # connection; with the short source of version 3, 16000 bytes fit
        u.sendto(b"3.0 txDATAGRAM3 %s\n" % rx_pub.encode() + b"M" * 16000, (host1, udp1))
        expect(rx.next() == (line_of(16000), b"M" * 16000), "16000 bytes with a version 3 source")
        u.sendto(b"3.0 txDATAGRAM3 %s\n" % rx_pub.encode() + b"L" * 16300, (host1, udp1))
        time.sleep(2)
        u.sendto(b"3.0 txDATAGRAM3 %s\nsmall" % rx_pub.encode(), (host1, udp1))
        expect(rx.next() == (line_of(5), b"small"), "the datagram after one of 16300 bytes")
        # sessions that forward what they receive by UDP
        for fstyle in ("DATAGRAM3", "RAW"):
            target = udp_socket()
            f_ctl, reply = sam_client.session(host2, port2, "fw" + fstyle, style=fstyle,
                                              options=ZERO_HOPS + " HOST=127.0.0.1 PORT=%d" % target.getsockname()[1])
            f_pub = public_of(ok_session(reply, "forwarding " + fstyle))
            t_ctl, reply = sam_client.session(host1, port1, "ft" + fstyle, style=fstyle, options=ZERO_HOPS)
            t_pub = public_of(ok_session(reply, "to the forwarding " + fstyle))
            prefix = b"" if fstyle == "RAW" else ident_hash_b64(t_pub).encode() + b"\n"
            deadline = time.monotonic() + 90
            got = None
            while got is None:
                t_ctl.send("DATAGRAM SEND DESTINATION=%s SIZE=5\nprobe" % f_pub)
                target.settimeout(3)
                try:
                    got = target.recv(65536)
                except OSError:
                    expect(time.monotonic() < deadline, fstyle + ": nothing forwarded")
            expect(got == prefix + b"probe", fstyle + ": forwarded %r" % got[:80])
            target.settimeout(30)
            # what follows the first datagram of the pair, 16000 bytes
            # through the UDP port, is forwarded too
            u.sendto(b"3.0 ft%s %s\n" % (fstyle.encode(), f_pub.encode()) + b"B" * 16000, (host1, udp1))
            while True:
                got = target.recv(65536)
                if got != prefix + b"probe":
                    break
            expect(got == prefix + b"B" * 16000, fstyle + ": 16000 bytes by UDP (%d)" % len(got))
            expect(not f_ctl.pending and not f_ctl.is_closed(1) and not f_ctl.pending,
                   fstyle + ": the control connection got something")
            f_ctl.close()
            t_ctl.close()
            target.close()
        # forwards to a closed port, and UDP to that bridge still works
        gone = udp_socket()
        closed_port = gone.getsockname()[1]
        gone.close()
        c_ctl, reply = sam_client.session(host2, port2, "closedfw", style="DATAGRAM3",
                                          options=ZERO_HOPS + " HOST=127.0.0.1 PORT=%d" % closed_port)
        c_pub = public_of(ok_session(reply, "forward to a closed port"))
        for i in range(5):
            tx_ctl.send("DATAGRAM SEND DESTINATION=%s SIZE=4\nlost" % c_pub)
            time.sleep(0.3)
        back = Received(tx_ctl)
        rx_pub_hash = ident_hash_b64(rx_pub)
        u2 = udp_socket()
        # from a session on the second bridge, through its UDP port, to the first
        deadline = time.monotonic() + 60
        while True:
            u2.sendto(b"3.0 rxDATAGRAM3 %s\nreply" % tx_pub.encode(), (host2, udp2))
            try:
                line, payload = back.next(3)
                break
            except sam_client.Closed:
                expect(time.monotonic() < deadline, "no UDP datagram through the forwarding bridge")
        expect((line, payload) == (datagram_line(rx_pub_hash, 5), b"reply"), "UDP through the forwarding bridge")
        c_ctl.close()
        tx_ctl.close()
        rx_ctl.close()
    # a stream session has no datagram destination
    s_ctl, reply = sam_client.session(host1, port1, "nodgram", options=ZERO_HOPS)
    ok_session(reply, "stream session")
    s_ctl.send("DATAGRAM SEND DESTINATION=%s SIZE=2\nhi" % tx_pub)
    expect(s_ctl.command("PING still") == "PONG still", "the stream session's connection")
    s_ctl.close()
    return "OK"


LOCAL = {"hosts": hosts, "check": check}
SCENARIOS = {"dest": dest, "create": create, "hold": hold, "sessions": sessions, "master": master,
             "naming": naming_scenario, "streams": streams, "datagrams": datagrams}


def run(words):
    if not words:
        return None
    try:
        if words[0] in LOCAL:
            return LOCAL[words[0]](*words[1:])
        host, port = words[1], int(words[2])
        return SCENARIOS[words[0]](host, port, *words[3:])
    except (Failed, sam_client.Closed, OSError, KeyError, ValueError, IndexError) as e:
        # where in the scenarios it happened
        lines = [f.lineno for f in traceback.extract_tb(e.__traceback__) if os.path.abspath(f.filename) == os.path.abspath(__file__)]
        return "ERROR %s: %s (lines %s)" % (type(e).__name__, e, " ".join(map(str, lines[1:])))


def main():
    requests = [sys.argv[1:]] if len(sys.argv) > 1 else (line.split() for line in sys.stdin)
    for words in requests:
        answer = run(words)
        if answer is not None:
            print(answer)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
