#!/usr/bin/env python3
"""A small HTTP(S) server for the outbound client's tests, on 127.0.0.1 and a free port.

Usage: test_server.py [CERT KEY]
Prints the port on its first line. Routes (any method):
  /echo              200, JSON {"method", "path", "headers": [[name, value]...], "body"}
  /big?n=N&code=C    C (default 200) with N bytes of "x"
  /headers           200 with repeated Set-Cookie and X-Multi headers
  /redirect?to=U&code=C   C (default 302) with Location U
  /status?code=C     C with an empty body
  /slow?ms=N         waits N ms, then 200 "slow"
  /hang              never answers (until the client goes away)
  /short?code=C      C (default 200) promising 100 bytes; sends 10, then closes
"""
import json
import sys
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "pkg/helper/testdata"))
import local_server  # noqa: E402


class Handler(local_server.QuietHandler):
    protocol_version = "HTTP/1.1"

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if url.path == "/echo":
            out = {"method": self.command, "path": self.path,
                   "headers": [[k, v] for k, v in self.headers.items()],
                   "body": body.decode("latin-1")}
            self.reply(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        elif url.path == "/big":
            self.reply(int(q.get("code", "200")), b"x" * int(q.get("n", "0")))
        elif url.path == "/headers":
            self.reply(200, b"ok", [("Set-Cookie", "a=1"), ("X-Multi", "one"), ("Set-Cookie", "b=2"),
                                     ("x-multi", "two")])
        elif url.path == "/redirect":
            self.reply(int(q.get("code", "302")), b"", [("Location", q.get("to", "/"))])
        elif url.path == "/status":
            self.reply(int(q.get("code", "200")))
        elif url.path == "/slow":
            time.sleep(int(q.get("ms", "0")) / 1000.0)
            self.reply(200, b"slow")
        elif url.path == "/hang":
            time.sleep(120)
        elif url.path == "/short":
            self.send_response(int(q.get("code", "200")))
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
        else:
            self.reply(404)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


local_server.serve(local_server.listen(Handler, *sys.argv[1:3]))
