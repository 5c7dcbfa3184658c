#!/usr/bin/env python3
"""An independent I2CP client: the application side of the framed I2CP
protocol, written from the protocol description alone.

The application keeps its destination's private keys here: it signs its
CreateSession, answers the router's RequestVariableLeaseSet with a signed
lease set (CreateLeaseSet2 with an X25519 key by default, or a type-1
CreateLeaseSet with an ElGamal key), and frames its own Data bodies (gzip
member with ports and protocol) for SendMessage. Keys, identities and lease
sets come from tests/data/py (leaseset.py, routerinfo.py) and Data bodies
and datagrams from tests/destination/py (data_payload.py,
datagram_codec.py), so a seed names one destination across all of them.

Wire form (integers big-endian): the client opens with the protocol byte
0x2A, then both sides send frames of length (4), type (1), payload.

Import:
  Destination(seed, signing_type=7, crypto_type=4)   the application's keys
  Client(host, port)         one connection; every wait has a deadline
    .create_session(dest, options) -> SessionStatus dict
    .answer_leaseset_request(dest, request, kind="ls2") -> the record bytes
    .send_message(remote_identity, body, nonce), .host_lookup(...), ...
    .expect(type, timeout) -> the next frame of that type (others queue)
  builders (payload_create_session, ...) and parsers (parse_message_status,
  ...) for tests that need a malformed or partial message.

The CLI lives in i2cp_scenarios.py next to this file.
"""
import base64
import hashlib
import os
import queue
import select
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "data", "py"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "destination", "py"))
try:
    import leaseset as ls  # noqa: E402  keys, identities and signed lease sets of a seed
    import routerinfo as ri  # noqa: E402  identity reading, base64
    import datagram_codec  # noqa: E402  repliable datagrams, inflating
except ImportError as e:
    print("SKIP: python3 cryptography is missing (%s)" % e)
    sys.exit(0)
import data_payload  # noqa: E402

PROTOCOL_BYTE = 0x2A
MAX_PAYLOAD = 65535
NO_SESSION = 0xFFFF

# messages the application sends
CREATE_SESSION, RECONFIGURE_SESSION, DESTROY_SESSION = 1, 2, 3
CREATE_LEASESET, SEND_MESSAGE, GET_BANDWIDTH_LIMITS = 4, 5, 8
GET_DATE, DEST_LOOKUP, SEND_MESSAGE_EXPIRES = 32, 34, 36
HOST_LOOKUP, CREATE_LEASESET2 = 38, 41
# messages the router sends
SESSION_STATUS, MESSAGE_STATUS, BANDWIDTH_LIMITS = 20, 22, 23
MESSAGE_PAYLOAD, SET_DATE, DEST_REPLY = 31, 33, 35
REQUEST_VARIABLE_LEASESET, HOST_REPLY = 37, 39

# session status
STATUS_DESTROYED, STATUS_CREATED, STATUS_UPDATED = 0, 1, 2
STATUS_INVALID, STATUS_REFUSED = 3, 4
# message status
MSG_ACCEPTED, MSG_SENT, MSG_NOT_SENT = 1, 4, 5
MSG_NOT_READY, MSG_NO_LEASESET = 16, 21

# store types of CreateLeaseSet2
STORE_LS2, STORE_ENCRYPTED_LS2, STORE_META_LS2 = 3, 5, 7
# datagram protocols in the gzip header's OS byte
PROTOCOL_DATAGRAM, PROTOCOL_RAW, PROTOCOL_DATAGRAM2 = 17, 18, 19

LEASE_LEN = 44


def be(value, n):
    return int(value).to_bytes(n, "big")


def rd(buf, pos, n):
    return int.from_bytes(buf[pos:pos + n], "big")


def mapping(options):
    """Wire form of an I2P Mapping: 2-byte size, then key=value; items,
    sorted by key."""
    items = b""
    for key in sorted(options):
        k, v = key.encode(), str(options[key]).encode()
        items += be(len(k), 1) + k + b"=" + be(len(v), 1) + v + b";"
    return be(len(items), 2) + items


def b32_address(identity):
    digest = hashlib.sha256(identity).digest()
    return base64.b32encode(digest).decode().rstrip("=").lower() + ".b32.i2p"


def now_ms():
    return int(time.time() * 1000)


# ------------------------------------------------------------- destination

class Destination:
    """The application's destination: identity, signing key and the private
    halves of the encryption keys it hands to the router."""

    def __init__(self, seed, signing_type=7, crypto_type=4):
        self.seed, self.signing_type, self.crypto_type = seed, signing_type, crypto_type
        self.key = ls.SigningKey(signing_type, seed)
        self.identity = ls.build_identity(self.key, crypto_type, seed)
        self.ident = ri.parse_identity(self.identity)
        self.hash = hashlib.sha256(self.identity).digest()
        self.b32 = b32_address(self.identity)
        self.base64 = ri.b64encode(self.identity)
        # the keys leaseset.py's writers put in a record for this seed
        self.x25519_private = ls.rand(seed, "crypto-4", 32)
        self.x25519_public = ls.crypto_public(4, seed)
        self.elgamal_private = be(int.from_bytes(ls.rand(seed, "elgamal", 28), "big"), 256)
        self.elgamal_public = ls.crypto_public(0, seed)

    @property
    def signature_length(self):
        return self.key.signature_length

    def sign(self, data):
        return self.key.sign(data)

    def leaseset2(self, leases, published=None, keys=None):
        """A signed LeaseSet2 (store type 3) over leases from a
        RequestVariableLeaseSet (end dates in ms)."""
        published = int(time.time()) if published is None else published
        latest = max((lease["end"] for lease in leases), default=published * 1000)
        expires = max(1, min(0xFFFF, -(-latest // 1000) - published))
        fields = {"kind": "ls2", "seed": self.seed, "signing_type": self.signing_type,
                  "crypto_type": self.crypto_type, "published": published, "expires": expires,
                  "keys": keys if keys is not None else [{"type": 4, "key": self.x25519_public.hex()}],
                  "leases": [{"gateway": lease["gateway"].hex(), "tunnel_id": lease["tunnel_id"],
                              "end": lease["end"] // 1000} for lease in leases]}
        return ls.write(fields)

    def leaseset1(self, leases):
        """A signed type-1 lease set over the leases, with the ElGamal key."""
        fields = {"kind": "ls1", "seed": self.seed, "signing_type": self.signing_type,
                  "crypto_type": self.crypto_type, "encryption_key": self.elgamal_public.hex(),
                  "leases": [{"gateway": lease["gateway"].hex(), "tunnel_id": lease["tunnel_id"],
                              "end": lease["end"]} for lease in leases]}
        return ls.write(fields)


# ----------------------------------------------------------------- builders

def frame(msg_type, payload):
    return be(len(payload), 4) + be(msg_type, 1) + payload


def payload_create_session(dest, options, date=None):
    body = dest.identity + mapping(options) + be(now_ms() if date is None else date, 8)
    return body + dest.sign(body)


def payload_reconfigure_session(session_id, dest, options, date=None):
    signed = dest.identity + mapping(options) + be(now_ms() if date is None else date, 8)
    return be(session_id, 2) + signed + dest.sign(signed)


def payload_create_leaseset(session_id, dest, record):
    return be(session_id, 2) + bytes(20) + dest.elgamal_private + record


def payload_create_leaseset2(session_id, record, private_keys, store_type=STORE_LS2):
    """private_keys: [(key type, key bytes)]; the length field is the key's."""
    out = be(session_id, 2) + be(store_type, 1) + record + be(len(private_keys), 1)
    for key_type, key in private_keys:
        out += be(key_type, 2) + be(len(key), 2) + key
    return out


def payload_send_message(session_id, remote_identity, body, nonce):
    return be(session_id, 2) + remote_identity + be(len(body), 4) + body + be(nonce, 4)


def payload_send_message_expires(session_id, remote_identity, body, nonce, flags=0, expiration=0):
    return payload_send_message(session_id, remote_identity, body, nonce) + be(flags, 2) + be(expiration, 6)


def payload_dest_lookup(ident_hash):
    return bytes(ident_hash)


def payload_host_lookup_hash(session_id, request_id, ident_hash, timeout=10000, req_type=0):
    return be(session_id, 2) + be(request_id, 4) + be(timeout, 4) + be(req_type, 1) + bytes(ident_hash)


def payload_host_lookup_name(session_id, request_id, name, timeout=10000):
    n = name.encode()
    return be(session_id, 2) + be(request_id, 4) + be(timeout, 4) + be(1, 1) + be(len(n), 1) + n


def data_body(data, protocol=PROTOCOL_RAW, from_port=0, to_port=0):
    """What SendMessage carries: the Data message's body without its own
    4-byte length, i.e. the gzip member with ports and protocol."""
    return data_payload.payload(from_port, to_port, protocol, data, 9)[4:]


def repliable_body(dest, data, version=1, from_port=0, to_port=0):
    """A signed repliable datagram from dest, framed as a SendMessage body."""
    built = datagram_codec.build({"version": version, "seed": dest.seed,
                                  "signing_type": dest.signing_type,
                                  "crypto_type": dest.crypto_type, "payload": data.hex(),
                                  "data_message": True, "from_port": from_port,
                                  "to_port": to_port})
    return bytes.fromhex(built["data_message"])[4:]


# ------------------------------------------------------------------ parsers

def parse_session_status(p):
    return {"session_id": rd(p, 0, 2), "status": p[2], "length": len(p)}


def parse_message_status(p):
    return {"session_id": rd(p, 0, 2), "message_id": rd(p, 2, 4), "status": p[6],
            "size": rd(p, 7, 4), "nonce": rd(p, 11, 4), "length": len(p)}


def parse_bandwidth_limits(p):
    return {"inbound": rd(p, 0, 4), "outbound": rd(p, 4, 4), "rest_zero": not any(p[8:]),
            "length": len(p)}


def parse_set_date(p):
    n = p[8] if len(p) > 8 else 0
    return {"date": rd(p, 0, 8), "version": p[9:9 + n].decode("latin-1"), "length": len(p)}


def parse_message_payload(p):
    size = rd(p, 6, 4)
    return {"session_id": rd(p, 0, 2), "message_id": rd(p, 2, 4), "size": size,
            "payload": bytes(p[10:10 + size]), "length": len(p)}


def parse_request_variable_leaseset(p):
    k = p[2]
    leases = []
    for i in range(k):
        q = 3 + LEASE_LEN * i
        leases.append({"gateway": bytes(p[q:q + 32]), "tunnel_id": rd(p, q + 32, 4),
                       "end": rd(p, q + 36, 8)})
    return {"session_id": rd(p, 0, 2), "count": k, "leases": leases, "length": len(p)}


def parse_host_reply(p):
    found = p[6] == 0
    return {"session_id": rd(p, 0, 2), "request_id": rd(p, 2, 4), "result": p[6],
            "identity": bytes(p[7:]) if found else None, "length": len(p)}


def parse_dest_reply(p):
    return {"identity": bytes(p) if len(p) > 32 else None, "hash": bytes(p) if len(p) == 32 else None,
            "length": len(p)}


def read_data_body(body):
    """Ports, protocol and inflated content of a MessagePayload's payload
    (a gzip member); content is None when it does not inflate."""
    if len(body) < 10:
        return {"from_port": None, "to_port": None, "protocol": None, "data": None}
    return {"from_port": rd(body, 4, 2), "to_port": rd(body, 6, 2), "protocol": body[9],
            "data": datagram_codec.inflate(body)}


PARSERS = {SESSION_STATUS: parse_session_status, MESSAGE_STATUS: parse_message_status,
           BANDWIDTH_LIMITS: parse_bandwidth_limits, SET_DATE: parse_set_date,
           MESSAGE_PAYLOAD: parse_message_payload, DEST_REPLY: parse_dest_reply,
           REQUEST_VARIABLE_LEASESET: parse_request_variable_leaseset, HOST_REPLY: parse_host_reply}


# ------------------------------------------------------------------ client

class Closed(Exception):
    """The router closed the connection."""


class Timeout(Exception):
    """A wait passed its deadline."""


class Client:
    """One I2CP connection. Frames that arrive while the caller waits for
    another type are kept in order and handed out by later waits. With
    auto_leaseset set to a Destination, every RequestVariableLeaseSet is
    answered at once while the client waits (kind "ls2" or "ls1"). After
    answer_in_background a thread of the client reads the connection and
    answers them whether the caller waits or not, as an application must
    within ten seconds; the waits then take the other frames from it."""

    def __init__(self, host, port, timeout=10.0, send_protocol_byte=True):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()
        self.pending = []
        self.session_id = NO_SESSION
        self.auto_leaseset = None
        self.auto_kind = "ls2"
        self.leasesets_sent = 0
        self.last_request = None
        self.closed = False
        # (type, message id) of every MessageStatus and MessagePayload, in
        # the order they arrived
        self.message_ids = []
        self.send_lock = threading.Lock()
        self.reader = None
        self.reader_ended = False
        self.inbox = queue.Queue()
        self.answered = []  # requests the reader answered, parsed
        self.first_answered = threading.Event()
        if send_protocol_byte:
            self.send_raw(bytes([PROTOCOL_BYTE]))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    # raw bytes ---------------------------------------------------------
    def send_raw(self, data):
        with self.send_lock:
            self.sock.sendall(data)

    def send(self, msg_type, payload):
        self.send_raw(frame(msg_type, payload))

    def _fill(self, deadline):
        """Reads what arrives before the deadline into the buffer."""
        left = deadline - time.monotonic()
        if left <= 0:
            raise Timeout("no data before the deadline")
        try:
            ready, _, _ = select.select([self.sock], [], [], left)
        except (ValueError, OSError):  # closed here meanwhile
            raise Closed("connection closed")
        if not ready:
            raise Timeout("no data before the deadline")
        try:
            chunk = self.sock.recv(1 << 20)
        except (OSError, TimeoutError, socket.timeout):
            chunk = b""
        if not chunk:
            self.closed = True
            raise Closed("connection closed by the router")
        self.buf += chunk

    def read_frame(self, timeout=10.0):
        """(type, payload) of the next frame: off the wire, or from the
        reader thread once there is one."""
        if self.reader is None:
            return self._read_wire(timeout)
        # the reader has seen the close once the frames before it are taken
        if self.reader_ended:
            raise Closed("connection closed by the router")
        try:
            item = self.inbox.get(timeout=max(0.001, timeout))
        except queue.Empty:
            raise Timeout("no frame before the deadline")
        if item is None:
            self.reader_ended = True
            raise Closed("connection closed by the router")
        return item

    def answer_in_background(self, dest, kind="ls2"):
        """Starts the reader thread, answering lease-set requests for dest;
        what the waits had kept comes first."""
        self.auto_leaseset, self.auto_kind = dest, kind
        if self.reader is not None:
            return
        kept, self.pending = self.pending, []
        for t, p in kept:
            if t == REQUEST_VARIABLE_LEASESET:
                self._answer_from_reader(p)
            else:
                self.inbox.put((t, p))
        self.reader = threading.Thread(target=self._read_in_background, daemon=True)
        self.reader.start()

    def wait_first_answer(self, timeout=60.0):
        """The first request the reader answered, parsed; None by the deadline."""
        return self.answered[0] if self.first_answered.wait(timeout) else None

    def _answer_from_reader(self, payload):
        request = parse_request_variable_leaseset(payload)
        try:
            self.answer_leaseset_request(self.auto_leaseset, request, self.auto_kind)
        except OSError:
            return
        self.answered.append(request)
        self.first_answered.set()

    def _read_in_background(self):
        while True:
            try:
                t, p = self._read_wire(3600)
            except Timeout:
                continue
            except (Closed, OSError):
                self.inbox.put(None)
                return
            if t == REQUEST_VARIABLE_LEASESET and self.auto_leaseset is not None:
                self._answer_from_reader(p)
            else:
                self.inbox.put((t, p))

    def _read_wire(self, timeout):
        deadline = time.monotonic() + timeout
        while len(self.buf) < 5:
            self._fill(deadline)
        n = rd(self.buf, 0, 4)
        while len(self.buf) < 5 + n:
            self._fill(deadline)
        msg_type, payload = self.buf[4], bytes(self.buf[5:5 + n])
        del self.buf[:5 + n]
        if msg_type in (MESSAGE_STATUS, MESSAGE_PAYLOAD) and len(payload) >= 6:
            self.message_ids.append((msg_type, rd(payload, 2, 4)))
        return msg_type, payload

    def wait_closed(self, timeout=10.0):
        """True when the router closes the connection before the deadline;
        frames received on the way are kept."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                self.pending.append(self.read_frame(max(0.001, deadline - time.monotonic())))
        except Closed:
            return True
        except Timeout:
            return False

    # typed waits -------------------------------------------------------
    def _take_pending(self, types):
        for i, (t, p) in enumerate(self.pending):
            if t in types:
                del self.pending[i]
                return t, p
        return None

    def expect_any(self, types, timeout=10.0):
        """(type, parsed) of the next frame of one of the types."""
        types = set(types)
        deadline = time.monotonic() + timeout
        while True:
            got = self._take_pending(types)
            if got is None:
                t, p = self.read_frame(max(0.001, deadline - time.monotonic()))
                if t == REQUEST_VARIABLE_LEASESET and self.auto_leaseset is not None \
                        and t not in types:
                    self.answer_leaseset_request(self.auto_leaseset, parse_request_variable_leaseset(p),
                                                 self.auto_kind)
                    continue
                if t not in types:
                    self.pending.append((t, p))
                    continue
                got = (t, p)
            t, p = got
            parsed = PARSERS[t](p) if t in PARSERS else {"raw": p}
            parsed["raw"] = p
            return t, parsed

    def expect(self, msg_type, timeout=10.0):
        return self.expect_any([msg_type], timeout)[1]

    def nothing_of(self, types, quiet):
        """True when no frame of the types arrives within quiet seconds."""
        try:
            self.expect_any(types, quiet)
            return False
        except Timeout:
            return True

    # the handshake -----------------------------------------------------
    def get_date(self, timeout=10.0):
        self.send(GET_DATE, b"")
        return self.expect(SET_DATE, timeout)

    def get_bandwidth_limits(self, timeout=10.0):
        self.send(GET_BANDWIDTH_LIMITS, b"")
        return self.expect(BANDWIDTH_LIMITS, timeout)

    def create_session(self, dest, options, timeout=10.0):
        self.send(CREATE_SESSION, payload_create_session(dest, options))
        status = self.expect(SESSION_STATUS, timeout)
        if status["status"] == STATUS_CREATED:
            self.session_id = status["session_id"]
        return status

    def reconfigure_session(self, dest, options, session_id=None, timeout=10.0):
        sid = self.session_id if session_id is None else session_id
        self.send(RECONFIGURE_SESSION, payload_reconfigure_session(sid, dest, options))
        return self.expect(SESSION_STATUS, timeout)

    def destroy_session(self, timeout=10.0):
        self.send(DESTROY_SESSION, b"")
        return self.expect(SESSION_STATUS, timeout)

    def answer_leaseset_request(self, dest, request, kind="ls2"):
        """Signs a lease set over the requested leases and hands it over."""
        self.last_request = request
        if kind == "ls1":
            record = dest.leaseset1(request["leases"])
            self.send(CREATE_LEASESET, payload_create_leaseset(request["session_id"], dest, record))
        else:
            record = dest.leaseset2(request["leases"])
            self.send(CREATE_LEASESET2, payload_create_leaseset2(
                request["session_id"], record, [(4, dest.x25519_private)]))
        self.leasesets_sent += 1
        return record

    def wait_leaseset_request(self, timeout=60.0):
        return self.expect(REQUEST_VARIABLE_LEASESET, timeout)

    def open(self, dest, options, kind="ls2", timeout=90.0):
        """CreateSession, then answer the first lease-set request and every
        later one while waiting. Gives the first request."""
        status = self.create_session(dest, options)
        if status["status"] != STATUS_CREATED:
            raise RuntimeError("CreateSession answered status %d" % status["status"])
        request = self.wait_leaseset_request(timeout)
        self.answer_leaseset_request(dest, request, kind)
        self.answer_in_background(dest, kind)
        return request

    # messages and lookups -----------------------------------------------
    def send_message(self, remote_identity, body, nonce, session_id=None):
        sid = self.session_id if session_id is None else session_id
        self.send(SEND_MESSAGE, payload_send_message(sid, remote_identity, body, nonce))

    def send_message_expires(self, remote_identity, body, nonce, session_id=None):
        sid = self.session_id if session_id is None else session_id
        self.send(SEND_MESSAGE_EXPIRES, payload_send_message_expires(sid, remote_identity, body, nonce))

    def message_status(self, timeout=10.0):
        return self.expect(MESSAGE_STATUS, timeout)

    def statuses_until_final(self, nonce, timeout=30.0):
        """Statuses of nonce in order, up to the first that is not 1
        (accepted); the statuses of other nonces stay queued."""
        deadline = time.monotonic() + timeout
        got = []
        while True:
            found = None
            for i, (t, p) in enumerate(self.pending):
                if t == MESSAGE_STATUS and rd(p, 11, 4) == nonce:
                    found = i
                    break
            if found is None:
                t, p = self.read_frame(max(0.001, deadline - time.monotonic()))
                if t == REQUEST_VARIABLE_LEASESET and self.auto_leaseset is not None:
                    self.answer_leaseset_request(self.auto_leaseset, parse_request_variable_leaseset(p),
                                                 self.auto_kind)
                    continue
                self.pending.append((t, p))
                continue
            _, p = self.pending.pop(found)
            status = p[6]
            got.append(status)
            if status != MSG_ACCEPTED:
                return got

    def message_payload(self, timeout=10.0):
        return self.expect(MESSAGE_PAYLOAD, timeout)

    def host_lookup_hash(self, ident_hash, request_id, session_id=None, timeout=30.0, req_type=0):
        sid = self.session_id if session_id is None else session_id
        self.send(HOST_LOOKUP, payload_host_lookup_hash(sid, request_id, ident_hash, req_type=req_type))
        return self.expect(HOST_REPLY, timeout)

    def host_lookup_name(self, name, request_id, session_id=None, timeout=30.0):
        sid = self.session_id if session_id is None else session_id
        self.send(HOST_LOOKUP, payload_host_lookup_name(sid, request_id, name))
        return self.expect(HOST_REPLY, timeout)

    def dest_lookup(self, ident_hash, timeout=30.0):
        self.send(DEST_LOOKUP, payload_dest_lookup(ident_hash))
        return self.expect(DEST_REPLY, timeout)
