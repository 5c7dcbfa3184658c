#!/usr/bin/env python3
"""In-memory driver of ssu2_peer.py: our Alice against our Bob with fixed
inputs, and the data-phase pieces on their own, so that a test can compare
the router's bytes and keys with an independent reading.  No sockets.  One
JSON request per line on standard input, one JSON answer per line (hex for
bytes, connection IDs as decimal text); "ERROR <why>" for a request that
cannot be served, "SKIP <why>" for a version whose ML-KEM this machine lacks
and as the first line when `cryptography` is missing.

  {"cmd": "handshake", inputs...}
      Alice and Bob from TokenRequest (or, with "token", from SessionRequest)
      to established.  Inputs (all optional but version):
        version                   2, 3 or 4 (both sides; "bob_version" apart)
        alice_static, alice_eph, bob_static, bob_eph   X25519 private keys
        alice_intro, bob_intro    32-byte intro keys
        bob_hash                  Bob's router hash (mixed in for versions 3 and 4)
        alice_time_ms, bob_time_ms
        alice_src_id, alice_dst_id  Alice's connection IDs (decimal text)
        token                     8 bytes: skip the TokenRequest
        mlkem_seed                Alice's ML-KEM seed d || z (64 bytes)
        encaps_ct, encaps_ss      Bob's encapsulation (version 4: Python draws its own otherwise)
        encaps_msg                the 32-byte ML-KEM-512 randomness (version 3)
        seed                      seeds packet numbers, padding sizes and Bob's tokens
        fragments, fragment_order ("12"/"21")   SessionConfirmed in two fragments
        mtu                       both sides' MTU (default 1500)
      Alice sits at 127.0.0.1:20001 and Bob at 127.0.0.1:20002 (with "v6": [::1]);
      with "token", Bob holds that token for Alice's endpoint.
      -> {"datagrams": [{"from", "type", "type_name", "hex", "length", "header", "ext"}],
          "trace": [{"side", "step", "h", "ck", "k", "n"}], "alice": {...}, "bob": {...},
          "established": bool, "version": V}
         plus the intro keys, bob_hash and both clocks' start (alice_time_ms, bob_time_ms),
         where each side has send_key, receive_key (64 bytes: AEAD key || header key),
         src_id, dest_id, and the k2 of SessionCreated and SessionConfirmed.
  One message of the router's at a time, read by our side in a given state
  (answers: "accepted", "why", "blocks", "events", the "trace" of h and ck,
  "answers" = the datagrams our side sent back, the keys of side_report):
  {"cmd": "bob_read_request", "datagram", "bob_static", "bob_intro", ["bob_hash",
   "version" (Bob's own), "now_ms", "token" (Bob's token for the sender; default:
   the one the datagram carries), "bob_eph", "encaps_*"]}  -> + "x"
      a SessionRequest (answered with SessionCreated or Retry) or a TokenRequest
  {"cmd": "alice_read_created", "datagram", "version", "bob_intro", "bob_hash",
   "ck", "h" (after SessionRequest), "alice_eph", ["mlkem_seed", "alice_static",
   "src_id", "dest_id", "now_ms", "router_info"]}  -> + "y"; answers = SessionConfirmed
  {"cmd": "bob_read_confirmed", "datagrams": [..], "version", "bob_intro", "bob_eph",
   "ck", "h", "k", "n" (after SessionCreated: n is 1, its blocks used 0),
   ["now_ms", "alice_host"]}  -> + "alice_static"
      with the record checks; answers = Bob's first Ack
  {"cmd": "noise_init", "version": V, "rs": 32 bytes, ["bob_hash": 32 bytes]} -> {"ck", "h"}
  {"cmd": "data_keys", "ck": 32 bytes}
      -> {"key_ab", "key_ba", "alice_send", "alice_receive", "bob_send", "bob_receive"}
  {"cmd": "header_keys", "ck": 32 bytes} -> {"session_created_k2", "session_confirmed_k2"}
  {"cmd": "ack_block", "receive_pn": N, "received": [out-of-sequence numbers], ["room": R]}
      -> {"block", "ack_through", "acnt", "ranges": [[nacks, acks], ...]}
  {"cmd": "read_ack", "body": ..} -> {"acked": [numbers], "ack_through": N}
  {"cmd": "fragments", "mps": M, "message": short-form bytes, ["seed": S]}
      -> {"first": block, "follow_ons": [blocks]}   (cut as the router cuts, no Ack block)
  {"cmd": "send_queue", "sizes": [short-form sizes (9-byte header + body) queued],
   ["mps": M (1440), "receive_pn": N, "received": [out-of-sequence numbers] (what
    the Ack block acknowledges), "withhold_acks": true (no Ack block),
    "outstanding": K (packets already unacknowledged), "window": W (16), "seed": S]}
      -> {"packets": [{"flags", "length", "payload", "blocks": [[type, body size], ...]}],
          "queued": messages left in the queue, "ack_sent": bool}
         one pass of the router's packing: messages behind an Ack block while
         at most window + 1 packets are outstanding, the Ack block cut to an
         even size (or left out) for a message that fits only alone, the
         burst's last packet with flags 1, larger messages as fragments
         (which ignore the window); Padding blocks have random sizes
  {"cmd": "reassemble", "blocks": [block, ...]}  (in arrival order)
      -> {"delivered": [{"msg_id", "i2np_type", "length", "body_sha256"}], "incomplete": [msg ids]}
  {"cmd": "scenario", "version": V, ["send": N, "sizes": [..], "drop": [n, ...],
   "alice": {options}, "bob": {options}]}
      -> our Alice and Bob through handshake and data phase in memory, with
         the n-th datagrams dropped: delivered_ok, resends, events by name
"""
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

try:
    import ssu2_header as hdr
    import ssu2_peer as peer
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
except ImportError as e:
    print("SKIP: python3 cryptography is missing (%s)" % e)
    sys.exit(0)


class DriverError(ValueError):
    pass


class Unavailable(Exception):
    """An ML-KEM size this machine cannot compute."""


def _b(req, name, default=None):
    v = req.get(name)
    return bytes.fromhex(v) if v is not None else default


def _key(req, name):
    raw = _b(req, name)
    return X25519PrivateKey.from_private_bytes(raw) if raw else X25519PrivateKey.generate()


def describe_datagram(dg, sender, alice_intro, bob_intro, alice, bob):
    """The clear header of a handshake or data datagram, found by trying the
    keys its sender would have used."""
    out = {"from": sender, "hex": dg.hex(), "length": len(dg)}
    for k1 in (bob_intro, alice_intro):
        w1 = hdr.unmask_word1(dg, k1)
        for ptype, k2 in (("long", bob_intro), ("created", alice.created_k2 if alice else None),
                          ("confirmed", alice.confirmed_k2 if alice else None),
                          ("data_ab", alice.send_key[32:] if alice and alice.send_key else None),
                          ("data_ba", alice.recv_key[32:] if alice and alice.recv_key else None)):
            if k2 is None:
                continue
            clear = w1 + hdr.unmask_word2(dg, k2)
            fields = hdr.parse_header(clear)
            want = {"long": (0, 9, 10), "created": (1,), "confirmed": (2,),
                    "data_ab": (6,), "data_ba": (6,)}[ptype]
            if fields["type"] in want and fields["flags"] == 0:
                ext_len = hdr.EXT_LEN[fields["type"]]
                ext = hdr.chacha20(k2, bytes(12), dg[16:16 + ext_len]) if ext_len else b""
                out.update(type=fields["type"], type_name=fields["type_name"], header=clear.hex(),
                           ext=ext.hex(), fields=hdr._fields_json(hdr.parse_header(clear, ext)))
                return out
    return out


def side_report(s):
    return {"send_key": s.send_key.hex() if s.send_key else None,
            "receive_key": s.recv_key.hex() if s.recv_key else None,
            "src_id": str(s.src_id), "dest_id": str(s.dst_id), "version": s.version,
            "state": peer.STATE_NAMES.get(s.state),
            "session_created_k2": s.created_k2.hex() if s.created_k2 else None,
            "session_confirmed_k2": s.confirmed_k2.hex() if s.confirmed_k2 else None}


def need_mlkem(*versions):
    for v in versions:
        if v > 2 and not peer.mlkem_available(v):
            raise Unavailable("ML-KEM for version %d is not available (%s)" % (
                v, "node and npm ci in tests/transport/node" if v == 3 else "cryptography with ML-KEM-768"))


def run_handshake(req):
    version = int(req["version"])
    bob_version = int(req.get("bob_version", version))
    need_mlkem(version, bob_version)
    seed = int(req.get("seed", 1))
    net = peer.MemoryNet(int(req["alice_time_ms"]) if "alice_time_ms" in req else None)
    bob_offset = int(req["bob_time_ms"]) - net.t if "bob_time_ms" in req else 0
    start = net.t
    host = "::1" if req.get("v6") else "127.0.0.1"
    alice_ep, bob_ep = (host, 20001), (host, 20002)
    alice_me = peer.SSU2Router(static=_key(req, "alice_static"), intro=_b(req, "alice_intro"))
    bob_me = peer.SSU2Router(static=_key(req, "bob_static"), intro=_b(req, "bob_intro"))
    if req.get("bob_hash"):
        bob_me.hash = _b(req, "bob_hash")
    mtu = int(req.get("mtu", 1500))
    ao = peer.Options(version=version, seed=seed + 1, mtu=mtu, token=req.get("token"),
                      fragments=req.get("fragments"), fragment_order=req.get("fragment_order", "12"))
    bo = peer.Options(version=bob_version, seed=seed, mtu=mtu)
    events = []
    encaps = None
    if req.get("encaps_ct"):
        encaps = (_b(req, "encaps_ct"), _b(req, "encaps_ss"))
    elif req.get("encaps_msg"):
        encaps = {"msg": _b(req, "encaps_msg")}
    alice = peer.Peer(alice_me, alice_ep, ao, lambda e, **kw: events.append(dict(kw, event=e)),
                      clock=net.clock, record=lambda s: alice_me.ssu2_record(family="6" if req.get("v6") else "4",
                                                                  published_ms=net.t),
                      ephemerals=[_key(req, "alice_eph")], kem_seeds=[_b(req, "mlkem_seed")] if
                      req.get("mlkem_seed") else None, accept=False)
    bob = peer.Peer(bob_me, bob_ep, bo, lambda e, **kw: events.append(dict(kw, event=e)),
                    clock=lambda: net.t + bob_offset, ephemerals=[_key(req, "bob_eph")], encaps=encaps)
    alice.trace = bob.trace = trace = []
    sent = []
    real_receive = {alice_ep: alice.receive, bob_ep: bob.receive}

    def capture(target, name):
        def receive(dg, sender):
            sent.append(("alice" if name == "bob" else "bob", dg))
            return real_receive[target](dg, sender)
        return receive
    alice.receive = capture(alice_ep, "alice")
    bob.receive = capture(bob_ep, "bob")
    net.add(alice)
    net.add(bob)
    if req.get("token"):
        bob.incoming_tokens[alice_ep] = (_b(req, "token"), net.t // 1000 + peer.RETRY_TOKEN_LIFETIME)
    bob_rec = bob_me.ssu2_record(host, bob_ep[1], bob_version, mtu=mtu)
    _, addr = peer.read_peer_record(bob_rec, 2)
    real_session = peer.Session.__init__

    def fixed_ids(self, p, remote, is_alice, *a, **kw):
        real_session(self, p, remote, is_alice, *a, **kw)
        if is_alice:
            if req.get("alice_src_id"):
                self.src_id = int(req["alice_src_id"])
            if req.get("alice_dst_id"):
                self.dst_id = int(req["alice_dst_id"])
    peer.Session.__init__ = fixed_ids
    try:
        s = alice.connect(bob_ep, addr, bob_me.hash)
    finally:
        peer.Session.__init__ = real_session
    ok = net.run(lambda: (s.state == peer.ST_ESTABLISHED and bob.established_sessions) or alice.failure
                 or bob.failure or s.state == peer.ST_TERMINATED, max_ms=20000)
    b = bob.established_sessions[0] if bob.established_sessions else None
    failure = alice.failure or bob.failure
    datagrams = [describe_datagram(dg, who, alice_me.intro, bob_me.intro, s, b) for who, dg in sent]
    return {"established": bool(ok and b and s.state == peer.ST_ESTABLISHED), "version": s.version,
            "failure": failure[0] if failure else None, "datagrams": datagrams, "trace": trace,
            "alice": side_report(s), "bob": side_report(b) if b else None,
            "alice_intro": alice_me.intro.hex(), "bob_intro": bob_me.intro.hex(), "bob_hash": bob_me.hash.hex(),
            "alice_time_ms": start, "bob_time_ms": start + bob_offset,
            "events": [e["event"] for e in events]}


def run_ack_block(req):
    blk = peer.ack_block(set(req.get("received", [])), int(req.get("receive_pn", 0)), int(req.get("room", 1500)))
    if blk is None:
        return {"block": None}
    body = blk[3:]
    through, acnt = struct.unpack_from(">IB", body)
    return {"block": blk.hex(), "ack_through": through, "acnt": acnt,
            "ranges": [[body[i], body[i + 1]] for i in range(5, len(body), 2)]}


class _Fragments:
    """Just enough of an established session to pack, cut and rebuild
    messages; the packets it sends are kept in .packets."""

    def __init__(self, mps=1440, seed=1, receive_pn=0, received=(), withhold=True, window=peer.MIN_WINDOW,
                 outstanding=0):
        self.mps = mps
        self.rng = random.Random(seed)
        self.incomplete, self.received_ids, self.delivered = {}, set(), []
        self.now_ms = 0
        self.withhold = withhold      # cut without an Ack block
        self.recv_pn, self.out_of_seq = receive_pn, set(received)
        self.state, self.window, self.queue = peer.ST_ESTABLISHED, window, []
        self.sent = {-1 - i: None for i in range(outstanding)}
        self.o = peer.Options()
        self.packets = []

    def emit(self, *a, **kw):
        pass

    def send_data(self, payload, flags=0, **kw):
        self.packets.append({"flags": flags, "length": len(payload), "payload": payload.hex(),
                             "blocks": [[k, len(b)] for k, b in peer.parse_blocks(payload)]})
        self.sent[len(self.packets)] = None
        return len(self.packets)


for _name in ("fragment_blocks", "fragment_packets", "ack_or_nothing", "pad", "first_fragment", "follow_on",
              "concat_pending", "complete", "deliver", "send_messages", "send_queue", "send_packet",
              "send_fragmented", "order_fragments"):
    setattr(_Fragments, _name, getattr(peer.Session, _name))


def run_send_queue(req):
    f = _Fragments(int(req.get("mps", 1440)), int(req.get("seed", 1)), int(req.get("receive_pn", 0)),
                   req.get("received", []), bool(req.get("withhold_acks")), int(req.get("window", peer.MIN_WINDOW)),
                   int(req.get("outstanding", 0)))
    f.queue = [peer.i2np_short(peer.I2NP_DATA, i + 1, 0, bytes(int(n) - 9)) for i, n in enumerate(req["sizes"])]
    ack_sent = f.send_queue()
    return {"packets": f.packets, "queued": len(f.queue), "ack_sent": ack_sent}


def run_reassemble(req):
    f = _Fragments()
    for h in req["blocks"]:
        for kind, body in peer.parse_blocks(bytes.fromhex(h)):
            desc = {}
            if kind == peer.BLK_FIRST_FRAGMENT:
                f.first_fragment(body, desc)
            elif kind == peer.BLK_FOLLOW_ON:
                f.follow_on(body, desc)
            elif kind == peer.BLK_I2NP:
                f.deliver(body, desc)
    return {"delivered": [{"msg_id": d[0], "i2np_type": d[1], "length": d[2], "body_sha256": d[3]}
                          for d in f.delivered], "incomplete": sorted(f.incomplete)}


def run_scenario(req):
    need_mlkem(int(req["version"]))
    events = []
    drops = set(req.get("drop", []))
    out = peer.pair_in_memory(int(req["version"]), lambda e, **kw: events.append(dict(kw, event=e)),
                              send=int(req.get("send", 3)), sizes=req.get("sizes", [100, 3000]),
                              alice_opts=req.get("alice"), bob_opts=req.get("bob"),
                              drop=(lambda n, dg: n in drops) if drops else None, v6=bool(req.get("v6")))
    names = {}
    for e in events:
        key = "%s:%s" % (e.get("side"), e["event"])
        names[key] = names.get(key, 0) + 1
    keep = {k: v for k, v in out.items() if not isinstance(v, (peer.Session, peer.Peer, peer.MemoryNet))}
    keep["events"] = names
    keep["resends"] = [e for e in events if e["event"] in ("data_resent", "resend_seen", "handshake_resent")]
    return keep


# ----------------------------------------------------- one step at a time

class _Steps:
    """One side of a handshake set up from given keys and Noise state, to read
    a datagram the router wrote and say what the reading found."""

    def __init__(self, req, alice):
        self.events = []
        self.now = int(req.get("now_ms", 0)) or None
        static = _key(req, "alice_static" if alice else "bob_static")
        intro = _b(req, "alice_intro" if alice else "bob_intro")
        self.me = peer.SSU2Router(static=static, intro=intro)
        if not alice and req.get("bob_hash"):
            self.me.hash = _b(req, "bob_hash")
        clock = (lambda: self.now) if self.now else None
        version = int(req.get("version", 2))
        self.peer = peer.Peer(self.me, ("127.0.0.1", 20002 if not alice else 20001),
                              peer.Options(version=version, seed=int(req.get("seed", 1)),
                                           mtu=int(req.get("mtu", 1500))),
                              lambda e, **kw: self.events.append(dict(kw, event=e)), clock=clock,
                              record=lambda s: _b(req, "router_info") or self.me.ssu2_record(
                                  published_ms=self.peer.now_ms()),
                              ephemerals=[_key(req, "bob_eph" if not alice else "alice_eph")],
                              kem_seeds=[_b(req, "mlkem_seed")] if req.get("mlkem_seed") else None,
                              encaps=(_b(req, "encaps_ct"), _b(req, "encaps_ss")) if req.get("encaps_ct")
                              else ({"msg": _b(req, "encaps_msg")} if req.get("encaps_msg") else None))
        self.peer.trace = []

    def state_of(self, noise):
        return {"h": noise.h.hex(), "ck": noise.ck.hex()} if noise else {}

    def report(self, session, accepted):
        out = {"accepted": bool(accepted), "events": [e for e in self.events if e["event"] != "block"],
               "blocks": [dict((k, v) for k, v in e.items() if k not in ("event", "side", "role"))
                          for e in self.events if e["event"] == "block"],
               "answers": [dg.hex() for dg, _ in self.peer.outbox], "trace": self.peer.trace,
               "version": session.version}
        refused = [e for e in self.events if e["event"].endswith("_refused") or e["event"] == "failed"]
        if refused:
            out["why"] = refused[0].get("why")
        out.update(side_report(session))
        return out


def _noise_from(req, version, bob_hash=None):
    n = peer.Noise(version, bytes(32), bob_hash or bytes(32))
    n.ck, n.h = _b(req, "ck"), _b(req, "h")
    n.k, n.n = _b(req, "k", bytes(32)), int(req.get("n", 0))
    return n


def run_bob_read_request(req):
    """Bob reads a SessionRequest or TokenRequest; his token for the sender is
    "token" when given, else whatever the datagram carries."""
    need_mlkem(int(req.get("version", 2)))
    st = _Steps(req, alice=False)
    dg = _b(req, "datagram")
    alice_ep = ("127.0.0.1", 20001)
    ext = hdr.chacha20(st.me.intro, bytes(12), dg[16:32])
    token = _b(req, "token") or ext[8:16]
    st.peer.incoming_tokens[alice_ep] = (token, st.peer.now_ms() // 1000 + 3600)
    s = peer.Session(st.peer, alice_ep, False)
    s.set_version(int(req.get("version", 2)))
    conn_id = hdr.conn_id_of(hdr.unmask_word1(dg, st.me.intro))
    kept = s.process_first(conn_id, dg)
    out = st.report(s, kept)
    out["x"] = s.remote_eph.hex() if s.remote_eph else None
    return out


def run_alice_read_created(req):
    """Alice, in the state after her SessionRequest (ck, h, her ephemeral and
    ML-KEM keys), reads SessionCreated and writes SessionConfirmed."""
    version = int(req.get("version", 2))
    need_mlkem(version)
    st = _Steps(req, alice=True)
    bob_intro = _b(req, "bob_intro")
    addr = {"i": bob_intro, "s": pub_of_hex(req.get("bob_static_pub")), "protocol_version": version, "mtu": 0}
    s = peer.Session(st.peer, ("127.0.0.1", 20002), True, addr, _b(req, "bob_hash"))
    s.version, s.state = version, peer.ST_REQUEST_SENT
    s.dst_id = int(req.get("dest_id", s.dst_id))
    s.src_id = int(req.get("src_id", s.src_id))
    s.noise = _noise_from(req, version)
    s.eph = st.peer.new_ephemeral()
    if version > 2:
        s.kem = st.peer.new_kem_pair(version)
    ok = s.process_session_created(_b(req, "datagram"))
    out = st.report(s, ok)
    out["y"] = s.remote_eph.hex() if s.remote_eph else None
    return out


def pub_of_hex(text):
    return bytes.fromhex(text) if text else bytes(32)


def run_bob_read_confirmed(req):
    """Bob, in the state after his SessionCreated (ck, h, his ephemeral key),
    reads SessionConfirmed (one or two datagrams, in the order given) and runs
    the record checks against Alice at 127.0.0.1 (or "alice_host")."""
    st = _Steps(req, alice=False)
    s = peer.Session(st.peer, (req.get("alice_host", "127.0.0.1"), 20001), False)
    s.version, s.state = int(req.get("version", 2)), peer.ST_CREATED_SENT
    s.noise = _noise_from(req, s.version)
    s.eph = st.peer.new_ephemeral()
    ok = True
    for h in req["datagrams"]:
        ok = s.process_session_confirmed(bytes.fromhex(h))
        if not ok:
            break
    out = st.report(s, ok and s.state == peer.ST_ESTABLISHED)
    out["alice_static"] = s.remote_static.hex() if s.remote_static else None
    return out


def serve(req):
    cmd = req.get("cmd")
    if cmd == "bob_read_request":
        return run_bob_read_request(req)
    if cmd == "alice_read_created":
        return run_alice_read_created(req)
    if cmd == "bob_read_confirmed":
        return run_bob_read_confirmed(req)
    if cmd == "handshake":
        return run_handshake(req)
    if cmd == "noise_init":
        n = peer.Noise(int(req["version"]), _b(req, "rs"), _b(req, "bob_hash"))
        return {"ck": n.ck.hex(), "h": n.h.hex()}
    if cmd == "data_keys":
        ab, ba = peer.data_phase_keys(_b(req, "ck"))
        return {"key_ab": ab.hex(), "key_ba": ba.hex(), "alice_send": ab.hex(), "alice_receive": ba.hex(),
                "bob_send": ba.hex(), "bob_receive": ab.hex()}
    if cmd == "header_keys":
        ck = _b(req, "ck")
        return {"session_created_k2": peer.hkdf(ck, b"SessCreateHeader", 32).hex(),
                "session_confirmed_k2": peer.hkdf(ck, b"SessionConfirmed", 32).hex()}
    if cmd == "ack_block":
        return run_ack_block(req)
    if cmd == "read_ack":
        acked, through = peer.read_ack(_b(req, "body"))
        return {"acked": sorted(acked), "ack_through": through}
    if cmd == "fragments":
        f = _Fragments(int(req.get("mps", 1440)), int(req.get("seed", 1)))
        first, follow = f.fragment_blocks(_b(req, "message"))
        return {"first": first.hex(), "follow_ons": [b.hex() for b in follow]}
    if cmd == "reassemble":
        return run_reassemble(req)
    if cmd == "send_queue":
        return run_send_queue(req)
    if cmd == "scenario":
        return run_scenario(req)
    raise DriverError("unknown request %r" % (cmd,))


def main():
    return hdr.serve_lines(serve, (DriverError, peer.PeerError, hdr.HeaderError, ValueError, KeyError,
                                   TypeError), skips=(Unavailable,))


if __name__ == "__main__":
    sys.exit(main())
