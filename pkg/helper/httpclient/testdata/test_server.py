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
import http.server
import json
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../testdata"))
from stand_in import Server, use_tls  # noqa: E402


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.close_connection = True

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if url.path == "/echo":
            out = {"method": self.command, "path": self.path,
                   "headers": [[k, v] for k, v in self.headers.items()],
                   "body": body.decode("latin-1")}
            self.answer(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        elif url.path == "/big":
            self.answer(int(q.get("code", "200")), b"x" * int(q.get("n", "0")))
        elif url.path == "/headers":
            self.answer(200, b"ok", [("Set-Cookie", "a=1"), ("X-Multi", "one"), ("Set-Cookie", "b=2"),
                                     ("x-multi", "two")])
        elif url.path == "/redirect":
            self.answer(int(q.get("code", "302")), b"", [("Location", q.get("to", "/"))])
        elif url.path == "/status":
            self.answer(int(q.get("code", "200")))
        elif url.path == "/slow":
            time.sleep(int(q.get("ms", "0")) / 1000.0)
            self.answer(200, b"slow")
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
            self.answer(404)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 2:
    use_tls(server, sys.argv[1], sys.argv[2])
print(server.server_address[1], flush=True)
server.serve_forever()
