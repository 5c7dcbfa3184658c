#!/usr/bin/env python3
"""A small lossy UDP relay for SSU2 tests, on loopback addresses only.

  ssu2_relay.py --listen 127.0.0.2:0 --target 127.0.0.2:P [--seed N]
                [--drop PCT] [--dup PCT] [--reorder PCT]
                [--intro-key HEX]... [--record FILE]... [--netid N]
                [--blackhole-after N] [--lifetime SECONDS]

Bob publishes the relay's address and binds his own at --target.  Every
client that sends to --listen gets a socket of its own, bound on the
client's IP, from which its datagrams go to the target; so the target sees
the client's address (its host check passes) and answers to that socket,
whose datagrams go back to the client from --listen.  Datagrams are dropped,
duplicated (the copy sent right after) and reordered (held until the next
datagram of the same direction, or 50 ms) from random.Random(seed), so a run
repeats itself.  From N forwarded datagrams on (--blackhole-after), or after
SIGUSR1 (a second SIGUSR1 lets traffic through again), everything is dropped.

Once listening it prints "PORT <n>" as one whole line.  Then one JSON line
per long-header packet that an intro key of --intro-key / --record unmasks
(SessionRequest, TokenRequest, Retry, PeerTest, HolePunch): {"event":
"packet", "dir": "to_target"|"to_client", "type", "type_name", "version",
"netid", "length", "action"}, and one {"event": "summary", ...} line with
counts at the end (SIGTERM, SIGINT or the lifetime).  Addresses must be
loopback (127.0.0.0/8 or ::1).
"""
import argparse
import ipaddress
import json
import os
import random
import select
import signal
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

try:
    import ssu2_header as hdr
    import routerinfo
except ImportError as e:
    print(json.dumps({"error": "python3 cryptography is missing: %s" % e, "code": 3}), flush=True)
    sys.exit(3)

HOLD_MS = 50
RELAY_BUFFER_SIZE = 4 * 1024 * 1024
LONG_TYPES = (hdr.SESSION_REQUEST, hdr.PEER_TEST, hdr.RETRY, hdr.TOKEN_REQUEST, hdr.HOLE_PUNCH)


def endpoint(text):
    host, _, port = text.rpartition(":")
    host = host.strip("[]")
    ip = ipaddress.ip_address(host)
    if not ip.is_loopback:
        raise argparse.ArgumentTypeError("%s is not a loopback address" % host)
    return str(ip), int(port)


def intro_keys_of_record(path):
    with open(path, "rb") as f:
        rec = routerinfo.parse(f.read(routerinfo.MAX_RECORD_LEN + 1), verify_signature=False,
                               check_reserved=False)
    keys = []
    for addr in rec.get("addresses", []):
        if addr["style"] == "SSU2" and addr["i"]:
            keys.append(routerinfo.b64decode(addr["i"].encode(), 32))
    return keys


def classify(dg, keys, netid):
    """(type, version, netid) of a long-header packet masked with k1 = k2 =
    one of the intro keys, or None."""
    if len(dg) < 40:
        return None
    for key in keys:
        clear = hdr.unmask_word1(dg, key) + hdr.unmask_word2(dg, key)
        f = hdr.parse_header(clear)
        if f["type"] in LONG_TYPES and f["flags"] == 0 and 2 <= f["byte13"] <= 4 and \
                (netid is None or f["netid"] == netid):
            return f["type"], f["byte13"], f["netid"]
    return None


class Relay:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.keys = [bytes.fromhex(k) for k in args.intro_key]
        for path in args.record:
            self.keys += intro_keys_of_record(path)
        family = socket.AF_INET6 if ":" in args.listen[0] else socket.AF_INET
        self.front = socket.socket(family, socket.SOCK_DGRAM)
        self.front.bind(args.listen)
        self.front.setblocking(False)
        self.widen(self.front)
        self.port = self.front.getsockname()[1]
        self.clients = {}          # client endpoint -> its socket toward the target
        self.by_socket = {}        # that socket -> client endpoint
        self.held = {}             # direction -> (datagram, send function, since)
        self.forwarded = 0
        self.blackhole = False
        self.blackhole_triggered = False
        self.counts = {"to_target": 0, "to_client": 0, "dropped": 0, "duplicated": 0, "reordered": 0,
                       "blackholed": 0}
        self.types = {}

    @staticmethod
    def widen(sock):
        # a burst of a router's fragments must not overflow the buffers
        # while this process waits for its turn on a busy machine
        for opt in (socket.SO_RCVBUF, socket.SO_SNDBUF):
            try:
                sock.setsockopt(socket.SOL_SOCKET, opt, RELAY_BUFFER_SIZE)
            except OSError:
                pass

    def client_socket(self, client):
        s = self.clients.get(client)
        if s is None:
            family = socket.AF_INET6 if ":" in client[0] else socket.AF_INET
            s = socket.socket(family, socket.SOCK_DGRAM)
            s.bind((client[0], 0))
            s.setblocking(False)
            self.widen(s)
            self.clients[client] = s
            self.by_socket[s] = client
        return s

    def report(self, dg, direction, action):
        found = classify(dg, self.keys, self.args.netid)
        if found:
            ptype, version, netid = found
            key = "%s v%d" % (hdr.TYPE_NAMES[ptype], version)
            self.types[key] = self.types.get(key, 0) + 1
            print(json.dumps({"event": "packet", "dir": direction, "type": ptype,
                              "type_name": hdr.TYPE_NAMES[ptype], "version": version, "netid": netid,
                              "length": len(dg), "action": action}, sort_keys=True), flush=True)

    def forward(self, dg, direction, send):
        self.counts[direction] += 1
        if self.args.blackhole_after is not None and self.forwarded >= self.args.blackhole_after \
                and not self.blackhole_triggered:
            # once; SIGUSR1 may open the way again afterwards
            self.blackhole = self.blackhole_triggered = True
        if self.blackhole:
            self.counts["blackholed"] += 1
            self.report(dg, direction, "blackholed")
            return
        r = self.rng.random() * 100
        if r < self.args.drop:
            self.counts["dropped"] += 1
            self.report(dg, direction, "dropped")
            return
        self.forwarded += 1
        held = self.held.pop(direction, None)
        if r < self.args.drop + self.args.reorder and held is None:
            self.counts["reordered"] += 1
            self.held[direction] = (dg, send, time.monotonic())
            self.report(dg, direction, "held")
            return
        self.report(dg, direction, "forwarded")
        send(dg)
        if r < self.args.drop + self.args.reorder + self.args.dup:
            self.counts["duplicated"] += 1
            send(dg)
        if held:
            held[1](held[0])

    def release_held(self, now):
        for direction, (dg, send, since) in list(self.held.items()):
            if now - since >= HOLD_MS / 1000.0:
                del self.held[direction]
                send(dg)

    @staticmethod
    def sender(sock, to):
        def send(dg):
            try:
                sock.sendto(dg, to)
            except OSError:
                pass   # a lost datagram is what this relay is for
        return send

    def run(self):
        deadline = time.monotonic() + self.args.lifetime
        while not self.stop and time.monotonic() < deadline:
            socks = [self.front] + list(self.by_socket)
            try:
                ready, _, _ = select.select(socks, [], [], 0.01)
            except InterruptedError:
                continue
            for s in ready:
                # what has queued up, in one go
                for _ in range(256):
                    try:
                        dg, addr = s.recvfrom(2048)
                    except (BlockingIOError, InterruptedError, ConnectionRefusedError):
                        break
                    except OSError:
                        break
                    if s is self.front:
                        client = addr[:2]
                        self.forward(dg, "to_target", self.sender(self.client_socket(client), self.args.target))
                    else:
                        self.forward(dg, "to_client", self.sender(self.front, self.by_socket[s]))
            self.release_held(time.monotonic())

    stop = False


def main(argv=None):
    ap = argparse.ArgumentParser(description="lossy SSU2 relay (loopback only)")
    ap.add_argument("--listen", type=endpoint, required=True, help="host:port the peers send to (port 0: any)")
    ap.add_argument("--target", type=endpoint, required=True, help="host:port of the router behind the relay")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--drop", type=float, default=0, help="percent of datagrams dropped")
    ap.add_argument("--dup", type=float, default=0, help="percent of datagrams sent twice")
    ap.add_argument("--reorder", type=float, default=0, help="percent of datagrams held back")
    ap.add_argument("--intro-key", action="append", default=[], help="hex intro key to read long headers with")
    ap.add_argument("--record", action="append", default=[], help="router record whose SSU2 intro key to use")
    ap.add_argument("--netid", type=int, default=None, help="only report long headers of this net ID")
    ap.add_argument("--blackhole-after", type=int, default=None, metavar="N",
                    help="drop everything once N datagrams were forwarded")
    ap.add_argument("--lifetime", type=float, default=600, help="seconds, then it ends by itself")
    args = ap.parse_args(argv)
    try:
        relay = Relay(args)
    except (OSError, ValueError) as e:
        print(json.dumps({"error": "can't start: %s" % e, "code": 3}), flush=True)
        return 3

    def toggle(signum, frame):
        relay.blackhole = not relay.blackhole

    def end(signum, frame):
        relay.stop = True
    signal.signal(signal.SIGUSR1, toggle)
    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGINT, end)
    sys.stdout.write("PORT %d\n" % relay.port)
    sys.stdout.flush()
    relay.run()
    print(json.dumps(dict(event="summary", clients=len(relay.clients), types=relay.types, **relay.counts),
                     sort_keys=True), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
