#!/usr/bin/env python3
"""A small HTTP(S) server for issuer-download tests, on 127.0.0.1 and a free port.

Usage: issuer_server.py ROOT [CERT KEY]
Prints the port on its first line. GET /<file> answers the bytes of ROOT/<file>
with status 200; ROOT/<file>.redirect holds a Location to answer with 302;
/hang waits until the client goes away; anything else is 404. Every request
path is appended as one line to ROOT/requests.log.
"""
import http.server
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../pkg/helper/testdata"))
from stand_in import Server, use_tls  # noqa: E402

ROOT = sys.argv[1]
LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with LOCK, open(os.path.join(ROOT, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        name = self.path.lstrip("/")
        path = os.path.join(ROOT, name)
        if name == "hang":
            time.sleep(120)
            return
        if "/" not in name and os.path.isfile(path + ".redirect"):
            with open(path + ".redirect") as f:
                target = f.read().strip()
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "/" not in name and name and os.path.isfile(path):
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/pkix-cert")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 3:
    use_tls(server, sys.argv[2], sys.argv[3])
print(server.server_address[1], flush=True)
server.serve_forever()
