#!/usr/bin/env python3
"""The router of a fake bundle. It writes what it was started with into
$FAKE_RECORD_DIR (router.pid, router.args with one argument per line,
router.stdin: what its standard input is) and then, by $FAKE_ROUTER_MODE:

  serve         answers every GET on 127.0.0.1:7070 with 200, as a ready
                console does; SIGTERM is written to router.signals and ends it
  serve-stubborn  the same, but SIGTERM is written down and ignored
  silent        never answers anything; SIGTERM ends it, written down
  exec          execs $VANTRO_BIN with its arguments: the real router, with
                the same pid

It ends by itself after $FAKE_ROUTER_LIFETIME seconds (default 300), so
that nothing outlives a test that died.
"""
import http.server
import os
import signal
import sys
import threading
import time

record = os.environ.get("FAKE_RECORD_DIR", ".")
mode = os.environ.get("FAKE_ROUTER_MODE", "serve")


def write(name, text, how="w"):
    with open(os.path.join(record, name), how) as f:
        f.write(text)
        f.flush()


write("router.pid", "%d\n" % os.getpid())
write("router.args", "".join(a + "\n" for a in sys.argv[1:]))
write("router.stdin", os.readlink("/proc/self/fd/0") + "\n")

if mode == "exec":
    os.execv(os.environ["VANTRO_BIN"], [os.environ["VANTRO_BIN"]] + sys.argv[1:])


def on_term(signum, frame):
    write("router.signals", "TERM %.3f\n" % time.monotonic(), "a")
    if mode != "serve-stubborn":
        os._exit(0)


signal.signal(signal.SIGTERM, on_term)

if mode in ("serve", "serve-stubborn"):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            body = b"<html><head><title>fake console</title></head><body>ready</body></html>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    http.server.ThreadingHTTPServer.allow_reuse_address = True
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 7070), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    write("router.listening", "7070\n")

deadline = time.monotonic() + float(os.environ.get("FAKE_ROUTER_LIFETIME", "300"))
while time.monotonic() < deadline:
    time.sleep(0.1)
