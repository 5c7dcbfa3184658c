#!/usr/bin/env python3
"""Scenarios of the independent I2CP client (i2cp_client.py) against a
router's I2CP port, each reporting what it saw as one JSON object: the C++
tests decide what is right. Written from the protocol description.

Two ways to run:
  i2cp_scenarios.py NAME JSON      one scenario, its arguments as JSON text
  i2cp_scenarios.py                one "NAME JSON" per line on standard
                                   input, one JSON line out for each
A scenario that fails to run reports {"error": "..."}.

Scenarios (arguments; "host" defaults to 127.0.0.1):
  identity      {seed, sig, crypto}: b64, b32 and hash of a seed's destination
  handshake     {port, seed, sig, options, kind}: GetDate, GetBandwidthLimits,
                CreateSession, the first RequestVariableLeaseSet answered
                (kind "ls2", default, or "ls1"); the connection stays open
                until the scenario ends
  create_checks {port}: the refusals of CreateSession
  reconfigure_checks {port}: ReconfigureSession with foreign, short and good
                payloads
  send_checks   {port, remote_seed}: SendMessage and SendMessageExpires
                against a ready session, the status rules
  leaseset_checks {port}: CreateLeaseSet and CreateLeaseSet2 refusals
  lookups_local {port}: DestLookup and HostLookup that need no network
  framing       {port}: the protocol byte, payload lengths, unknown types,
                reply sizes and the send queue
  cross         {a: {host, port}, b: {host, port}, name, timeout}: two
                routers' clients exchange datagrams and look each other up
  sam_cross     {i2cp: {host, port}, sam: {host, port}, datagrams}: an I2CP
                client and a SAM RAW and DATAGRAM session on another router
                find each other (the SAM side by a NAMING LOOKUP of the
                client's b32 name); with datagrams (the default) they then
                exchange raw and repliable datagrams
"""
import hashlib
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import i2cp_client as c  # noqa: E402
from i2cp_client import be  # noqa: E402

FAST_TUNNELS = {"inbound.length": "1", "outbound.length": "1",
                "inbound.quantity": "2", "outbound.quantity": "2"}


def connect(args, key="port", host_key="host", **kw):
    return c.Client(args.get(host_key, "127.0.0.1"), args[key], **kw)


def frames_before_close(client, timeout=5.0):
    closed = client.wait_closed(timeout)
    return closed, [t for t, _ in client.pending]


# ---------------------------------------------------------------- handshake

def identity(args):
    d = c.Destination(args["seed"], args.get("sig", 7), args.get("crypto", 4))
    return {"b64": d.base64, "b32": d.b32, "hash_hex": d.hash.hex(), "hash_b64": c.ri.b64encode(d.hash)}


def date_and_limits(client):
    before = c.now_ms()
    date = client.get_date()
    after = c.now_ms()
    limits = client.get_bandwidth_limits()
    skew = 0 if before <= date["date"] <= after else min(abs(date["date"] - before), abs(date["date"] - after))
    return {"set_date": {"length": date["length"], "skew_ms": skew, "version": date["version"]},
            "bandwidth": {k: limits[k] for k in ("length", "inbound", "outbound", "rest_zero")}}


def request_facts(request, session_id):
    now = c.now_ms()
    return {"count": request["count"], "length": request["length"],
            "session_id_matches": request["session_id"] == session_id,
            "all_unexpired": all(lease["end"] > now for lease in request["leases"]),
            "tunnel_ids": [lease["tunnel_id"] for lease in request["leases"]]}


def handshake(args):
    client = connect(args)
    dest = c.Destination(args.get("seed", "handshake"), args.get("sig", 7))
    out = date_and_limits(client)
    status = client.create_session(dest, args.get("options", {}))
    out["session"] = {"status": status["status"], "id": status["session_id"], "length": status["length"]}
    request = client.wait_leaseset_request(args.get("timeout", 60))
    out["request"] = request_facts(request, status["session_id"])
    record = client.answer_leaseset_request(dest, request, args.get("kind", "ls2"))
    out["record_length"] = len(record)
    out["ident_hash_hex"] = dest.hash.hex()
    out["x25519_public"] = dest.x25519_public.hex()
    client.close()
    return out


# ------------------------------------------------------------- message table

def create_checks(args):
    out = {}
    a, b = c.Destination("table-a", 7), c.Destination("table-b", 1)

    def fresh():
        return connect(args)

    # a signature that does not verify
    cl = fresh()
    payload = bytearray(c.payload_create_session(a, {}))
    payload[-1] ^= 0x01
    cl.send(c.CREATE_SESSION, bytes(payload))
    st = cl.expect(c.SESSION_STATUS)
    out["bad_signature"] = {"status": st["status"], "id": st["session_id"]}
    # an options size beyond the message
    body = a.identity + be(5000, 2) + c.mapping({"x": "y"})[2:] + be(c.now_ms(), 8)
    cl.send(c.CREATE_SESSION, body + a.sign(body))
    out["options_too_long"] = cl.expect(c.SESSION_STATUS)["status"]
    # the identity alone
    cl.send(c.CREATE_SESSION, a.identity)
    out["identity_only"] = cl.expect(c.SESSION_STATUS)["status"]
    # not an identity at all
    cl.send(c.CREATE_SESSION, b"\x00" * 100)
    out["no_identity"] = cl.expect(c.SESSION_STATUS)["status"]
    cl.close()

    # a session, then a second CreateSession on it for another destination
    first = fresh()
    st = first.create_session(a, {})
    out["first"] = {"status": st["status"], "id": st["session_id"]}
    first.send(c.CREATE_SESSION, c.payload_create_session(b, {}))
    st = first.expect(c.SESSION_STATUS)
    out["second_other"] = {"status": st["status"], "id": st["session_id"]}
    # and for the same destination again
    first.send(c.CREATE_SESSION, c.payload_create_session(a, {}))
    st = first.expect(c.SESSION_STATUS)
    out["second_same"] = {"status": st["status"], "id": st["session_id"]}
    # the same destination on another connection
    other = fresh()
    st = other.create_session(a, {})
    out["duplicate_elsewhere"] = {"status": st["status"], "id": st["session_id"]}
    # that connection can still create a session of its own
    st = other.create_session(b, {})
    out["other_then"] = {"status": st["status"], "id": st["session_id"]}
    out["ident_a"] = a.hash.hex()
    out["ident_b"] = b.hash.hex()
    first.close()
    other.close()
    return out


def reconfigure_checks(args):
    out = {}
    d = c.Destination("reconfigure", 7)
    cl = connect(args)
    # before any session
    cl.send(c.RECONFIGURE_SESSION, c.payload_reconfigure_session(0xFFFF, d, {"inbound.length": "2"}))
    out["no_session"] = cl.expect(c.SESSION_STATUS)["status"]
    sid = cl.create_session(d, {})["session_id"]
    out["session_id"] = sid
    wrong = (sid + 1) & 0xFFFF
    if wrong == 0xFFFF:
        wrong = 0
    cl.send(c.RECONFIGURE_SESSION, c.payload_reconfigure_session(wrong, d, {"inbound.length": "2"}))
    st = cl.expect(c.SESSION_STATUS)
    out["wrong_id"] = {"status": st["status"], "id": st["session_id"]}
    cl.send(c.RECONFIGURE_SESSION, be(sid, 2))
    out["short"] = cl.expect(c.SESSION_STATUS)["status"]
    # options announced beyond the end of the message
    cl.send(c.RECONFIGURE_SESSION, be(sid, 2) + d.identity + be(50, 2))
    out["cut_options"] = cl.expect(c.SESSION_STATUS)["status"]
    bad = bytearray(c.payload_reconfigure_session(sid, d, {"inbound.length": "2"}))
    bad[-3] ^= 0x10
    cl.send(c.RECONFIGURE_SESSION, bytes(bad))
    out["bad_signature"] = cl.expect(c.SESSION_STATUS)["status"]
    other = c.Destination("reconfigure-other", 7)
    cl.send(c.RECONFIGURE_SESSION, c.payload_reconfigure_session(sid, other, {"inbound.length": "2"}))
    out["other_destination"] = cl.expect(c.SESSION_STATUS)["status"]
    st = cl.reconfigure_session(d, {"inbound.length": "2", "outbound.quantity": "3"})
    out["good"] = {"status": st["status"], "id": st["session_id"]}
    # options the destination refuses (the test's double refuses "fail=1")
    out["refused"] = cl.reconfigure_session(d, {"fail": "1"})["status"]
    out["ident"] = d.hash.hex()
    cl.close()
    return out


def send_checks(args):
    """Against a destination double that counts a lease set as readiness and
    answers every send with status 4."""
    out = {}
    remote = c.Destination(args.get("remote_seed", "send-remote"), 7)
    d = c.Destination("send", 7)
    cl = connect(args)
    sid = cl.create_session(d, {})["session_id"]
    request = cl.wait_leaseset_request()
    # before the lease set: not ready
    cl.send_message(remote.identity, c.data_body(b"early"), 7)
    out["before_ready"] = cl.statuses_until_final(7)
    cl.answer_leaseset_request(d, request)
    cl.send_message(remote.identity, c.data_body(b"first"), 8)
    out["ready"] = cl.statuses_until_final(8)
    # nonce 0: no status; the next one's statuses come straight
    cl.send_message(remote.identity, c.data_body(b"no status"), 0)
    cl.send_message(remote.identity, c.data_body(b"after"), 9)
    out["after_nonce_zero"] = cl.statuses_until_final(9)
    out["nonce_zero_statuses"] = sum(1 for t, p in cl.pending if t == c.MESSAGE_STATUS and c.rd(p, 11, 4) == 0)
    # SendMessageExpires: the SendMessage of its first length - 8 bytes
    body = c.data_body(b"expires")
    cl.send_message_expires(remote.identity, body, 10)
    out["expires"] = cl.statuses_until_final(10)
    cl.send_message(remote.identity, body, 11)
    out["same_as_plain"] = cl.statuses_until_final(11)
    # another session's id: no answer at all
    cl.send_message(remote.identity, c.data_body(b"foreign"), 12, session_id=(sid + 1) % 0xFFFF)
    # sizes that do not fit the message: no answer either
    cl.send(c.SEND_MESSAGE, be(sid, 2) + remote.identity + be(100, 4) + b"x" * 10)
    cl.send(c.SEND_MESSAGE, be(sid, 2) + remote.identity[:300])
    # too large for a Data message: status 5 alone
    cl.send_message(remote.identity, b"\x00" * 62700, 13)
    out["too_large"] = cl.statuses_until_final(13)
    out["foreign_statuses"] = sum(1 for t, p in cl.pending if t == c.MESSAGE_STATUS and c.rd(p, 11, 4) == 12)
    out["message_ids"] = [mid for _, mid in cl.message_ids]
    # without status 1
    quiet = connect(args)
    qd = c.Destination("send-quiet", 7)
    quiet.create_session(qd, {"i2cp.messageReliability": "none"})
    quiet.answer_leaseset_request(qd, quiet.wait_leaseset_request())
    quiet.send_message(remote.identity, c.data_body(b"quiet"), 21)
    out["reliability_none"] = quiet.statuses_until_final(21)
    out["ident"] = d.hash.hex()
    out["quiet_ident"] = qd.hash.hex()
    out["remote_hash"] = remote.hash.hex()
    out["body_hex"] = body.hex()
    cl.close()
    quiet.close()
    return out


def leaseset_checks(args):
    out = {}
    d = c.Destination("leaseset", 7)
    cl = connect(args)
    sid = cl.create_session(d, {})["session_id"]
    request = cl.wait_leaseset_request()
    record = d.leaseset2(request["leases"])
    # one byte short of what a CreateLeaseSet must hold
    cl.send(c.CREATE_LEASESET, be(sid, 2) + bytes(275))
    # another session's id
    cl.send(c.CREATE_LEASESET2, c.payload_create_leaseset2((sid + 1) % 0xFFFF, record, [(4, d.x25519_private)]))
    # a record that does not verify
    bad = bytearray(record)
    bad[-1] ^= 1
    cl.send(c.CREATE_LEASESET2, c.payload_create_leaseset2(sid, bytes(bad), [(4, d.x25519_private)]))
    # a key shorter than its type's
    cl.send(c.CREATE_LEASESET2, c.payload_create_leaseset2(sid, record, [(4, d.x25519_private[:16])]))
    # a key list cut short after one good key
    cut = c.payload_create_leaseset2(sid, record, [(4, d.x25519_private)])
    cut = cut[:3 + len(record)] + b"\x02" + cut[3 + len(record) + 1:] + be(0, 2)
    cl.send(c.CREATE_LEASESET2, cut)
    # a question the router answers, so that everything above was handled
    out["date_after"] = cl.get_date()["length"]
    out["ident"] = d.hash.hex()
    out["x25519_private"] = d.x25519_private.hex()
    # and a good one last
    cl.send(c.CREATE_LEASESET2, c.payload_create_leaseset2(sid, record, [(4, d.x25519_private)]))
    cl.get_date()
    cl.close()
    return out


def lookups_local(args):
    out = {}
    cl = connect(args)
    wanted = c.Destination("lookup-wanted", 7).hash
    reply = cl.dest_lookup(wanted)
    out["dest_lookup"] = {"length": reply["length"], "echoes_hash": reply["raw"] == wanted}
    reply = cl.host_lookup_hash(wanted, 77, session_id=0xFFFF, req_type=2)
    out["type2"] = {"result": reply["result"], "request_id": reply["request_id"], "session_id": reply["session_id"]}
    reply = cl.host_lookup_name("nowhere.i2p", 78, session_id=0xFFFF)
    out["unknown_name"] = {"result": reply["result"], "request_id": reply["request_id"]}
    reply = cl.host_lookup_name(args.get("known_name", "known.i2p"), 79, session_id=0xFFFF)
    out["known_name"] = {"result": reply["result"], "request_id": reply["request_id"]}
    reply = cl.host_lookup_hash(wanted, 80, session_id=0xFFFF)
    out["by_hash_without_session"] = {"result": reply["result"], "request_id": reply["request_id"]}
    # another session's id: no reply; the date after it comes alone
    cl.send(c.HOST_LOOKUP, c.payload_host_lookup_hash(4321, 81, wanted))
    cl.get_date()
    out["foreign_replies"] = sum(1 for t, _ in cl.pending if t == c.HOST_REPLY)
    out["wanted_hex"] = wanted.hex()
    cl.close()
    return out


# ------------------------------------------------------------------ framing

def framing(args):
    out = {}
    # a wrong first byte: closed, no reply
    cl = connect(args, send_protocol_byte=False)
    cl.send_raw(b"\x2b" + c.frame(c.GET_DATE, b""))
    closed, frames = frames_before_close(cl)
    out["bad_first_byte"] = {"closed": closed, "frames": frames}
    cl.close()

    cl = connect(args)
    # empty payloads are handled; so is the longest payload there is
    cl.send(c.GET_DATE, b"")
    out["empty_payload"] = cl.expect(c.SET_DATE)["length"]
    cl.send(c.GET_DATE, b"\x00" * 65535)
    out["longest_payload"] = cl.expect(c.SET_DATE)["length"]
    # unknown types are skipped
    cl.send(0, b"zero")
    cl.send(255, b"")
    cl.send(255, b"\xff" * 100)
    cl.send(c.GET_DATE, b"")
    out["after_unknown"] = cl.expect(c.SET_DATE)["length"]
    # a payload longer than the receive area ends this session alone
    bystander = connect(args)
    cl.send_raw(be(65536, 4) + be(c.GET_DATE, 1) + b"\x00" * 16)
    closed, frames = frames_before_close(cl)
    out["too_long"] = {"closed": closed, "frames": frames}
    out["bystander"] = bystander.get_date()["length"]
    cl.close()
    bystander.close()

    # replies of every size up to the longest frame, and the send queue,
    # from a destination double that answers bodies "BIG n" and "FLOOD n s"
    cl = connect(args)
    d = c.Destination("framing", 7)
    remote = c.Destination("framing-remote", 7)
    cl.open(d, {})
    cl.send_message(remote.identity, b"BIG 65520", 0)
    big = cl.message_payload()
    out["frame_65535"] = {"payload": big["size"], "frame": len(big["raw"]) + 5}
    cl.send_message(remote.identity, b"BIG 65521", 0)
    cl.send_message(remote.identity, b"BIG 5", 0)
    after = cl.message_payload()
    out["after_65536"] = after["size"]
    # forty frames of 60000 bytes at once, while the first is being written;
    # the marker is sent once the first has arrived, when the router has
    # begun to empty its queue, so that the marker is not dropped too
    cl.send_message(remote.identity, b"FLOOD 40 60000", 0)
    first = cl.message_payload(30)
    seqs = [struct.unpack(">I", first["payload"][:4])[0] if first["size"] >= 4 else -1]
    cl.send_message(remote.identity, b"BIG 7", 0)
    while True:
        p = cl.message_payload(30)
        if p["size"] == 7:
            break
        seqs.append(struct.unpack(">I", p["payload"][:4])[0] if p["size"] >= 4 else -1)
    out["flood"] = {"received": len(seqs), "in_order": seqs == list(range(len(seqs)))}
    cl.close()
    return out


# ------------------------------------------------------------ across routers

class Side:
    """One application on one router: its client, destination and what it
    has received."""

    def __init__(self, where, seed, sig, options):
        self.client = c.Client(where.get("host", "127.0.0.1"), where["port"], timeout=30)
        self.dest = c.Destination(seed, sig)
        self.options = options
        self.received = []

    def payloads(self, until, timeout):
        """Message payloads (read as Data bodies) until one satisfies until."""
        deadline = time.monotonic() + timeout
        while True:
            for p in self.received:
                if until(p):
                    return p
            p = self.client.message_payload(max(0.001, deadline - time.monotonic()))
            body = c.read_data_body(p["payload"])
            body["raw"] = p["payload"]
            self.received.append(body)


def wait_found(client, ident_hash, session_id, deadline, request_id):
    """HostLookup by hash until it finds the destination; attempts made."""
    attempts = 0
    while time.monotonic() < deadline:
        attempts += 1
        reply = client.host_lookup_hash(ident_hash, request_id + attempts, session_id=session_id, timeout=40)
        if reply["result"] == 0:
            return reply, attempts
        time.sleep(2)
    return None, attempts


def cross(args):
    out = {}
    deadline = time.monotonic() + args.get("timeout", 240)
    where_a, where_b = args["a"], args["b"]
    # the routers' own answers, on connections without a session
    for key, where in (("a", where_a), ("b", where_b)):
        probe = c.Client(where.get("host", "127.0.0.1"), where["port"])
        facts = date_and_limits(probe)
        reply = probe.dest_lookup(c.Destination("cross-unknown", 7).hash)
        facts["dest_lookup_length"] = reply["length"]
        out["router_" + key] = facts
        probe.close()

    a = Side(where_a, args.get("seed_a", "cross-a"), 7, FAST_TUNNELS)
    b = Side(where_b, args.get("seed_b", "cross-b"), 1, FAST_TUNNELS)
    # the other signing type on each router, and a request left unanswered
    # d asks for no "accepted" status
    quiet = dict(FAST_TUNNELS, **{"i2cp.messageReliability": "none"})
    extra = [Side(where_a, "cross-c", 1, FAST_TUNNELS), Side(where_b, "cross-d", 7, quiet)]
    silent = [Side(where_a, "cross-silent-a", 7, FAST_TUNNELS), Side(where_b, "cross-silent-b", 1, FAST_TUNNELS)]
    for side in [a, b] + extra + silent:
        st = side.client.create_session(side.dest, side.options)
        side.status = {"status": st["status"], "id": st["session_id"]}
    # from now on these answer their lease-set requests at once
    for side in [b] + extra:
        side.client.answer_in_background(side.dest)
    out["sessions"] = {"a": a.status, "b": b.status, "c": extra[0].status, "d": extra[1].status}
    # before its lease set: not ready, nothing sent
    a.client.send_message(b.dest.identity, c.data_body(b"too early"), 7)
    out["before_ready"] = a.client.statuses_until_final(7)
    a.client.answer_in_background(a.dest)

    requests = {}
    for name, side in (("a", a), ("b", b), ("c", extra[0]), ("d", extra[1])):
        request = side.client.wait_first_answer(max(1, deadline - time.monotonic()))
        if request is None:
            raise RuntimeError("no lease-set request for session " + name)
        requests[name] = request_facts(request, side.status["id"])
    out["requests"] = requests
    # the silent ones' requests wait in their sockets
    for side in silent:
        side.client.wait_leaseset_request(max(1, deadline - time.monotonic()))

    # each finds the other by hash once its lease set is out
    found, attempts = wait_found(a.client, b.dest.hash, a.status["id"], deadline, 1000)
    out["a_finds_b"] = {"found": found is not None, "attempts": attempts,
                        "identity_matches": bool(found) and found["identity"] == b.dest.identity}
    found, attempts = wait_found(b.client, a.dest.hash, b.status["id"], deadline, 2000)
    out["b_finds_a"] = {"found": found is not None, "attempts": attempts,
                        "identity_matches": bool(found) and found["identity"] == a.dest.identity}

    # a remote without a lease set, answered once the lookup gives up
    nobody = c.Destination("cross-nobody", 7)
    a.client.send_message(nobody.identity, c.data_body(b"to nobody"), 103)

    # a raw datagram and its answer
    a.client.send_message(b.dest.identity, c.data_body(b"hello raw", c.PROTOCOL_RAW, 11, 12), 100)
    out["raw_statuses"] = a.client.statuses_until_final(100, 60)
    got = b.payloads(lambda p: p["data"] == b"hello raw", 60)
    out["raw_received"] = {"protocol": got["protocol"], "from_port": got["from_port"], "to_port": got["to_port"]}
    b.client.send_message(a.dest.identity, c.data_body(b"raw answer", c.PROTOCOL_RAW), 200)
    out["raw_answer_statuses"] = b.client.statuses_until_final(200, 60)
    got = a.payloads(lambda p: p["data"] == b"raw answer", 60)
    out["raw_answer_received"] = got["protocol"]

    # a repliable datagram, answered to the destination it names
    a.client.send_message(b.dest.identity, c.repliable_body(a.dest, b"hello datagram"), 101)
    out["datagram_statuses"] = a.client.statuses_until_final(101, 60)
    got = b.payloads(lambda p: p["protocol"] == c.PROTOCOL_DATAGRAM, 60)
    reading = c.datagram_codec.verify_data_message(be(len(got["raw"]), 4) + got["raw"])
    out["datagram_received"] = {"accepted": reading["accepted"], "payload": bytes.fromhex(reading["payload"] or "").decode(
        "latin-1"), "sender_is_a": reading["sender"] == a.dest.base64}
    sender = c.ri.b64decode(reading["sender"].encode(), 4096) if reading["sender"] else b""
    b.client.send_message(sender, c.repliable_body(b.dest, b"datagram answer"), 201)
    out["datagram_answer_statuses"] = b.client.statuses_until_final(201, 60)
    got = a.payloads(lambda p: p["protocol"] == c.PROTOCOL_DATAGRAM, 60)
    reading = c.datagram_codec.verify_data_message(be(len(got["raw"]), 4) + got["raw"])
    out["datagram_answer_received"] = {"accepted": reading["accepted"], "sender_is_b": reading["sender"] == b.dest.base64}

    # nonce 0 asks for no status at all
    a.client.send_message(b.dest.identity, c.data_body(b"nonce zero"), 0)
    a.client.send_message(b.dest.identity, c.data_body(b"after zero"), 102)
    out["after_zero_statuses"] = a.client.statuses_until_final(102, 60)
    b.payloads(lambda p: p["data"] == b"after zero", 60)
    out["nonce_zero_delivered"] = any(p["data"] == b"nonce zero" for p in b.received)
    out["nonce_zero_statuses"] = sum(1 for t, p in a.client.pending
                                     if t == c.MESSAGE_STATUS and c.rd(p, 11, 4) == 0)

    # from the session without "accepted" statuses
    extra[1].client.send_message(a.dest.identity, c.data_body(b"quiet", c.PROTOCOL_RAW), 500)
    out["quiet_statuses"] = extra[1].client.statuses_until_final(500, 60)
    a.payloads(lambda p: p["data"] == b"quiet", 60)

    # by name, from the router whose hosts.txt names b
    reply = a.client.host_lookup_name(args.get("name", "peer.i2p"), 300)
    out["by_name"] = {"result": reply["result"], "identity_is_b": reply["identity"] == b.dest.identity}
    reply = a.client.host_lookup_name("nowhere-at-all.i2p", 301)
    out["unknown_name"] = reply["result"]
    reply = a.client.host_lookup_hash(b.dest.hash, 302, req_type=2)
    out["type2"] = reply["result"]

    # without a session, through the router's shared destination
    for key, where, wanted in (("a", where_a, b.dest), ("b", where_b, a.dest)):
        probe = c.Client(where.get("host", "127.0.0.1"), where["port"], timeout=30)
        found, attempts = wait_found(probe, wanted.hash, 0xFFFF, deadline, 3000)
        out["shared_" + key] = {"found": found is not None, "attempts": attempts,
                                "identity_matches": bool(found) and found["identity"] == wanted.identity,
                                "session_id": found["session_id"] if found else None}
        probe.close()

    out["nobody_statuses"] = a.client.statuses_until_final(103, max(1, deadline - time.monotonic()))
    out["too_early_delivered"] = any(p["data"] == b"too early" for p in b.received)

    # the lease-set requests left unanswered
    for i, side in enumerate(silent):
        out["silent_%d" % i] = {"closed": side.client.wait_closed(max(1, deadline - time.monotonic()))}

    out["message_ids_a"] = [mid for _, mid in a.client.message_ids]
    out["message_ids_b"] = [mid for _, mid in b.client.message_ids]

    for name, side in (("a", a), ("b", b), ("c", extra[0]), ("d", extra[1])):
        st = side.client.destroy_session()
        closed = side.client.wait_closed(10)
        out["destroy_" + name] = {"status": st["status"], "closed": closed}
    return out


# ------------------------------------------------------------ SAM on the far side

class SamConnection:
    """The few SAM commands a RAW and a DATAGRAM session need, written from
    the SAM text protocol."""

    def __init__(self, host, port, timeout=30):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""

    def line(self, text=None):
        if text is not None:
            self.sock.sendall(text.encode() + b"\n")
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise c.Closed("SAM closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("latin-1")

    def take(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise c.Closed("SAM closed the connection")
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def send_datagram(self, command, destination, data):
        self.sock.sendall(("%s DESTINATION=%s SIZE=%d\n" % (command, destination, len(data))).encode() + data)


def sam_params(line):
    return dict(word.split("=", 1) for word in line.split() if "=" in word)


def sam_session(where, style, name):
    s = SamConnection(where.get("host", "127.0.0.1"), where["port"])
    hello = s.line("HELLO VERSION MIN=3.0 MAX=3.3")
    # the reply waits for the session's tunnels, built through the other
    # routers: on a busy machine that took longer than the other answers
    s.sock.settimeout(90)
    reply = s.line("SESSION CREATE STYLE=%s ID=%s DESTINATION=TRANSIENT inbound.length=1 outbound.length=1"
                   % (style, name))
    s.sock.settimeout(30)
    keys = c.ri.b64decode(sam_params(reply).get("DESTINATION", "").encode(), 8192) or b""
    public = keys[:c.ri.parse_identity(keys)["length"]] if len(keys) >= 387 else b""
    return s, hello, reply, public


def sam_cross(args):
    out = {}
    deadline = time.monotonic() + args.get("timeout", 240)
    raw, hello, reply, raw_identity = sam_session(args["sam"], "RAW", "i2cp-raw")
    out["raw_session"] = {"hello": hello, "reply": reply.split(" DESTINATION=")[0]}
    dgram, _, reply, dgram_identity = sam_session(args["sam"], "DATAGRAM", "i2cp-dgram")
    out["datagram_session"] = reply.split(" DESTINATION=")[0]
    a = Side(args["i2cp"], "sam-cross-a", 7, FAST_TUNNELS)
    a.client.open(a.dest, a.options)
    # the SAM sessions' lease sets are looked up by the first send
    for target, key in ((raw_identity, "raw"), (dgram_identity, "datagram")):
        found, attempts = wait_found(a.client, hashlib.sha256(target).digest(), a.client.session_id, deadline,
                                     4000 if key == "raw" else 5000)
        out["finds_" + key] = {"found": found is not None, "attempts": attempts}

    # and the SAM side finds the I2CP client's lease set by its b32 name
    found = None
    attempts = 0
    naming_deadline = min(deadline, time.monotonic() + args.get("naming_timeout", 120))
    while found is None and time.monotonic() < naming_deadline:
        attempts += 1
        line = raw.line("NAMING LOOKUP NAME=%s" % a.dest.b32)
        if sam_params(line).get("RESULT") == "OK":
            found = line
        else:
            time.sleep(2)
    out["naming"] = {"found": found is not None, "attempts": attempts,
                     "value_is_client": bool(found) and sam_params(found).get("VALUE") == a.dest.base64,
                     "name_echoed": bool(found) and sam_params(found).get("NAME") == a.dest.b32}
    out["client_b32"] = a.dest.b32
    if not args.get("datagrams", True):
        out["message_ids"] = [mid for _, mid in a.client.message_ids]
        return out

    a.client.send_message(raw_identity, c.data_body(b"to sam raw", c.PROTOCOL_RAW), 400)
    out["raw_statuses"] = a.client.statuses_until_final(400, 60)
    line = raw.line()
    out["raw_line"] = line
    out["raw_payload"] = raw.take(int(sam_params(line).get("SIZE", "0"))).decode("latin-1")
    raw.send_datagram("RAW SEND", a.dest.base64, b"raw from sam")
    got = a.payloads(lambda p: p["data"] == b"raw from sam", 60)
    out["raw_answer_protocol"] = got["protocol"]

    a.client.send_message(dgram_identity, c.repliable_body(a.dest, b"to sam datagram"), 401)
    out["datagram_statuses"] = a.client.statuses_until_final(401, 60)
    line = dgram.line()
    out["datagram_line_names_a"] = line.startswith("DATAGRAM RECEIVED DESTINATION=%s " % a.dest.base64)
    out["datagram_payload"] = dgram.take(int(sam_params(line).get("SIZE", "0"))).decode("latin-1")
    dgram.send_datagram("DATAGRAM SEND", a.dest.base64, b"datagram from sam")
    got = a.payloads(lambda p: p["protocol"] == c.PROTOCOL_DATAGRAM, 60)
    reading = c.datagram_codec.verify_data_message(be(len(got["raw"]), 4) + got["raw"])
    out["datagram_answer"] = {"accepted": reading["accepted"],
                              "payload": bytes.fromhex(reading["payload"] or "").decode("latin-1")}
    out["message_ids"] = [mid for _, mid in a.client.message_ids]
    return out


SCENARIOS = {"identity": identity, "handshake": handshake, "create_checks": create_checks,
             "reconfigure_checks": reconfigure_checks, "send_checks": send_checks,
             "leaseset_checks": leaseset_checks, "lookups_local": lookups_local, "framing": framing,
             "cross": cross, "sam_cross": sam_cross}


def run(name, args):
    if name not in SCENARIOS:
        return {"error": "unknown scenario " + name}
    try:
        return SCENARIOS[name](args)
    except Exception as e:  # one JSON line per scenario, whatever happens
        return {"error": "%s: %s" % (type(e).__name__, e)}


def main(argv):
    if len(argv) >= 2:
        print(json.dumps(run(argv[1], json.loads(argv[2]) if len(argv) > 2 else {}), sort_keys=True))
        return 0
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        name, _, text = line.partition(" ")
        try:
            args = json.loads(text) if text else {}
        except ValueError as e:
            print(json.dumps({"error": "arguments: %s" % e}))
            continue
        print(json.dumps(run(name, args), sort_keys=True))
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
