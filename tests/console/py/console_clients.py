#!/usr/bin/env python3
"""The local programs whose sessions the console's pages show, kept open
for a while: a SAM MASTER session with sub-sessions whose ids carry markup
(SESSION CREATE refuses such ids, SESSION ADD takes them), and I2CP
sessions whose nicknames carry markup, one answering with a type-1 lease
set and one with a type-3 one. Built on the independent SAM and I2CP
clients of tests/protocols/py.

  console_clients.py HOST SAM_PORT I2CP_PORT SECONDS

Prints one JSON line once every session stands ({"sam": {"master", "subs"},
"i2cp": [{"id", "b32", "nickname", "kind"}]}, or {"error": "..."}), then
holds the sessions SECONDS seconds and exits.
"""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "protocols", "py"))
try:
    import i2cp_client  # noqa: E402
    import sam_client  # noqa: E402
except ImportError as e:
    print(json.dumps({"skip": "python3 module missing: %s" % e}))
    sys.exit(0)

ZERO_HOPS = "inbound.length=0 outbound.length=0 inbound.quantity=1 outbound.quantity=1"
SAM_SUBS = ["sub<1", "<img/src/onerror=alert(1)>"]
I2CP_SESSIONS = [("<b>x</b>&'\"", "ls2"), ("<img src=x onerror=alert(1)>", "ls1")]


def sam_sessions(host, port):
    master, reply = sam_client.session(host, port, "boss", style="MASTER", options=ZERO_HOPS)
    if "RESULT=OK" not in reply:
        raise RuntimeError("MASTER: " + reply)
    for n, sub in enumerate(SAM_SUBS):
        reply = master.command("SESSION ADD STYLE=STREAM ID=%s FROM_PORT=%d" % (sub, n + 1))
        if "RESULT=OK" not in reply:
            raise RuntimeError("ADD %s: %s" % (sub, reply))
    return master


def i2cp_session(host, port, nickname, kind, n):
    client = i2cp_client.Client(host, port)
    dest = i2cp_client.Destination("console-%d" % n)
    options = {"inbound.nickname": nickname, "inbound.length": "0", "outbound.length": "0",
               "inbound.quantity": "1", "outbound.quantity": "1"}
    status = client.create_session(dest, options)
    if status["status"] != i2cp_client.STATUS_CREATED:
        raise RuntimeError("CreateSession %r: status %d" % (nickname, status["status"]))
    client.answer_in_background(dest, kind)
    if client.wait_first_answer(60) is None:
        raise RuntimeError("no lease-set request for %r" % nickname)
    return client, {"id": status["session_id"], "b32": dest.b32, "nickname": nickname, "kind": kind}


def main(argv):
    host, sam_port, i2cp_port, seconds = argv[1], int(argv[2]), int(argv[3]), float(argv[4])
    kept = []
    try:
        kept.append(sam_sessions(host, sam_port))
        facts = []
        for n, (nickname, kind) in enumerate(I2CP_SESSIONS):
            client, fact = i2cp_session(host, i2cp_port, nickname, kind, n)
            kept.append(client)
            facts.append(fact)
        print(json.dumps({"sam": {"master": "boss", "subs": SAM_SUBS}, "i2cp": facts}, sort_keys=True))
    except Exception as e:  # one line whatever happens
        print(json.dumps({"error": "%s: %s" % (type(e).__name__, e)}))
        return 1
    sys.stdout.flush()
    time.sleep(seconds)
    for k in kept:
        k.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
