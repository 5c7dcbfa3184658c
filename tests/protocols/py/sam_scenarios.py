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
  hosts PATH
      writes a hosts list naming one new Ed25519 destination "site.i2p";
      "OK <its base64>"
  check PUB PRIV
      "OK <signing type> <b32 address>" when PUB is PRIV's public identity
      and PRIV's signing key belongs to it
Session options of every session made here: inbound.length=0
outbound.length=0 (no tunnel needs another router) unless given.
"""
import os
import random
import sys
import time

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


LOCAL = {"hosts": hosts, "check": check}
SCENARIOS = {"dest": dest, "create": create, "sessions": sessions, "master": master, "naming": naming_scenario}


def run(words):
    if not words:
        return None
    try:
        if words[0] in LOCAL:
            return LOCAL[words[0]](*words[1:])
        host, port = words[1], int(words[2])
        return SCENARIOS[words[0]](host, port, *words[3:])
    except (Failed, sam_client.Closed, OSError, KeyError, ValueError, IndexError) as e:
        return "ERROR %s: %s" % (type(e).__name__, e)


def main():
    requests = [sys.argv[1:]] if len(sys.argv) > 1 else (line.split() for line in sys.stdin)
    for words in requests:
        answer = run(words)
        if answer is not None:
            print(answer)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
