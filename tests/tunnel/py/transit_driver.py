#!/usr/bin/env python3
"""Makes a router a middle hop of a test tunnel whose creator and next hop is
this driver, over one NTCP2 session (the Python initiator of
tests/transport/py), with records from the independent build record model.

  transit_driver.py --port P --peer-ri FILE [--host 127.0.0.N] [--netid N]
                    [--version 2|4|5] [--kind short|long|both]
                    [--expect-code 0|30] [--data N] [--option KEY=VALUE]
                    [--build-gap S] [--timeout S] [--seed S]

For each kind (short: ShortTunnelBuild, 218-byte records; long:
VariableTunnelBuild, 528-byte records) it sends a 4-record build message with
one record for the router (flags 0: a middle hop; next ident: the driver; the
other three random), waits for the build the router forwards, and checks it:
the message type, the next message ID of the record, the router's reply in
its record (its code against --expect-code; a long reply keeps bytes 2-510 of
the request) and the router's layer on the other records. When the router
accepted, it sends --data TunnelData messages (default 2) on the receive
tunnel ID and checks each one that comes back: the next tunnel ID, a new
message ID, the expiration kept, and the layer computed here from the hop's
layer and IV keys.

Messages it did not ask for are reported as "ignored" and otherwise left
alone. Build requests are spaced by --build-gap seconds (default 0.6): a
session lets only a few build messages through within 500 ms of each other.

Output: one JSON line per step ({"event": "build_sent" | "build_forwarded" |
"data_sent" | "data_returned" | "ignored" | "check", ...}), then
{"event": "result", "ok": bool, "failed": [check names]}. The session's own
steps go to standard error. Exit status 0 when every check passed, 1 when one
failed, 2 for bad arguments, 3 when the session failed or a wait ran out,
4 when the router refused the session, 5 when it closed it.
"""
import argparse
import json
import os
import secrets
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "transport", "py"))
try:
    import build_record_model as brm
    import ntcp2_peer as peer
    import tunnel_message_model as tmm
except ImportError as e:
    print(json.dumps({"event": "result", "ok": False, "error": "python3 cryptography is missing: %s" % e}))
    sys.exit(3)

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2
TUNNEL_DATA = 18
BUILD_TYPES = {"short": 25, "long": 23}
RECORDS = 4


def out(event, **fields):
    print(json.dumps(dict(event=event, **fields), sort_keys=True), flush=True)


def quiet(event, **fields):
    print(json.dumps(dict(event=event, **fields), sort_keys=True), file=sys.stderr, flush=True)


class Driver:
    def __init__(self, session, router_hash, router_key, args):
        self.session, self.args = session, args
        self.router_hash, self.router_key = router_hash, router_key
        self.rng = brm.Rng(args.seed if args.seed is not None else secrets.token_hex(16))
        self.failed, self.last_build = [], None

    def check(self, name, ok, **detail):
        out("check", name=name, ok=bool(ok), **detail)
        if not ok:
            self.failed.append(name)
        return ok

    def wait_for(self, wanted, what):
        """The first received I2NP message for which wanted(type, id, expiry,
        payload) holds; everything else is reported and ignored."""
        deadline = time.monotonic() + self.args.timeout
        while True:
            try:
                blocks = self.session.receive(deadline)
            except peer.PeerTimeout:
                raise peer.PeerTimeout("no %s within %g s" % (what, self.args.timeout)) from None
            for kind, data in blocks:
                if kind == peer.BLK_TERMINATION:
                    raise peer.PeerError("the router terminated the session while we waited for %s" % what,
                                         peer.EXIT_TERMINATED)
                if kind != peer.BLK_I2NP or len(data) < 9:
                    continue
                msg_type, msg_id, expiry = struct.unpack_from(">BII", data)
                message = (msg_type, msg_id, expiry, data[9:])
                if wanted(*message):
                    return message
                out("ignored", i2np_type=msg_type, msg_id=msg_id, payload_len=len(data) - 9)

    def send_build(self, kind):
        if self.last_build is not None:
            pause = self.last_build + self.args.build_gap - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        hop = {"pub": self.router_key.hex(), "hash": self.router_hash.hex(), "flags": 0,
               "next_ident": self.session.me.hash.hex(),
               "options": dict(o.split("=", 1) for o in self.args.option)}
        payload, states, fillers = brm.create_build(kind, [hop], RECORDS, None, self.rng)
        msg_id = self.rng.u32()
        self.session.send([(BUILD_TYPES[kind], msg_id, int(time.time()) + 60, payload)])
        self.last_build = time.monotonic()
        state = states[0]
        out("build_sent", kind=kind, i2np_type=BUILD_TYPES[kind], msg_id=msg_id, record=state["index"],
            receive_tunnel_id=state["fields"]["receive_tunnel_id"],
            next_tunnel_id=state["fields"]["next_tunnel_id"], next_msg_id=state["fields"]["next_msg_id"])
        return payload, state, fillers

    def run_kind(self, kind):
        payload, state, fillers = self.send_build(kind)
        fields = state["fields"]
        want_id = fields["next_msg_id"]
        msg_type, msg_id, _, forwarded = self.wait_for(
            lambda t, i, e, p: t in BUILD_TYPES.values() and (i == want_id or p[:1] == payload[:1]
                                                               and len(p) == len(payload)),
            "forwarded %s build" % kind)
        try:
            reply = brm.read_reply(kind, forwarded, [state], fillers)
        except brm.ModelError as e:
            reply = {"ok": False, "error": str(e)}
        code = reply["codes"][0] if reply["ok"] else None
        out("build_forwarded", kind=kind, i2np_type=msg_type, msg_id=msg_id, code=code,
            layers_ok=reply.get("fillers_ok"), options=reply["options"][0] if reply["ok"] else None,
            error=reply.get("error"))
        self.check(kind + ".type", msg_type == BUILD_TYPES[kind], got=msg_type)
        self.check(kind + ".next_msg_id", msg_id == want_id, got=msg_id, want=want_id)
        if not self.check(kind + ".reply_readable", reply["ok"], error=reply.get("error")):
            return
        self.check(kind + ".code", code == self.args.expect_code, got=code, want=self.args.expect_code)
        self.check(kind + ".layers", reply["fillers_ok"])
        if kind == "long":
            self.check(kind + ".request_kept", reply["request_kept"])
        if code == 0:
            keys = (bytes.fromhex(state["keys"]["layer_key"]), bytes.fromhex(state["keys"]["iv_key"]))
            for n in range(self.args.data):
                self.run_data(kind, n, fields["receive_tunnel_id"], fields["next_tunnel_id"], keys)

    def run_data(self, kind, n, receive_id, next_id, keys):
        inner = tmm.i2np_message(20, self.rng.u32(), int(time.time() * 1000) + 60000, self.rng.bytes(100 + 300 * n))
        sent = bytes.fromhex(tmm.op_build({"messages": [{"hex": inner.hex()}], "tunnel_id": receive_id,
                                           "seed": self.rng.bytes(8).hex()})["payloads"][0])
        msg_id, expiry = self.rng.u32(), int(time.time()) + 60
        self.session.send([(TUNNEL_DATA, msg_id, expiry, sent)])
        out("data_sent", kind=kind, n=n, msg_id=msg_id, tunnel_id=receive_id)
        t, got_id, got_expiry, back = self.wait_for(
            lambda t, i, e, p: t == TUNNEL_DATA and p[:4] == struct.pack(">I", next_id), "returned TunnelData")
        want = tmm.apply_layers(sent, [keys], True)[4:]
        out("data_returned", kind=kind, n=n, msg_id=got_id, tunnel_id=next_id, length=len(back))
        name = "%s.data%d." % (kind, n)
        self.check(name + "new_msg_id", got_id != msg_id, got=got_id)
        self.check(name + "expiry_kept", got_expiry == expiry, got=got_expiry, want=expiry)
        self.check(name + "layer", len(back) == tmm.PAYLOAD and back[4:] == want)


def parse_args(argv):
    ap = argparse.ArgumentParser(description="transit tunnel driver (loopback only)")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--peer-ri", required=True)
    ap.add_argument("--netid", type=int, default=2)
    ap.add_argument("--version", type=int, choices=(2, 4, 5))
    ap.add_argument("--kind", choices=("short", "long", "both"), default="both")
    ap.add_argument("--expect-code", type=int, default=0)
    ap.add_argument("--data", type=int, default=2, help="TunnelData messages per accepted tunnel")
    ap.add_argument("--option", action="append", default=[], help="KEY=VALUE in the short request")
    ap.add_argument("--build-gap", type=float, default=0.6, help="seconds between build requests")
    ap.add_argument("--timeout", type=float, default=15, help="deadline of each wait, seconds")
    ap.add_argument("--seed")
    args = ap.parse_args(argv)
    if any("=" not in o for o in args.option):
        ap.error("--option takes KEY=VALUE")
    return args


def main(argv=None):
    args = parse_args(argv)
    peer.emit = quiet
    try:
        record, _ = peer.read_peer_file(args.peer_ri, args.netid)
        ident = record["identity"]
        if ident["crypto_type"] != 4:
            raise peer.PeerError("router crypto type %d is not X25519" % ident["crypto_type"], peer.EXIT_USAGE)
        session = peer.open_session(args.host, args.port, args.peer_ri, args.netid, args.version, args.timeout)
    except peer.PeerError as e:
        out("result", ok=False, error=str(e))
        return e.code
    driver = Driver(session, bytes.fromhex(ident["hash_hex"]), bytes.fromhex(ident["crypto_key"]), args)
    try:
        for kind in (("short", "long") if args.kind == "both" else (args.kind,)):
            driver.run_kind(kind)
    except peer.PeerError as e:
        out("result", ok=False, error=str(e), failed=driver.failed)
        session.conn.close()
        return e.code
    session.close(0)
    out("result", ok=not driver.failed, failed=driver.failed)
    return EXIT_OK if not driver.failed else EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())
