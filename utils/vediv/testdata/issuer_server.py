#!/usr/bin/env python3
"""A small HTTP(S) server for issuer-download tests, on 127.0.0.1 and a free port.

Usage: issuer_server.py ROOT [CERT KEY]
Prints the port on its first line. GET /<file> answers the bytes of ROOT/<file>
with status 200; ROOT/<file>.redirect holds a Location to answer with 302;
/hang waits until the client goes away; anything else is 404. Every request
path is appended as one line to ROOT/requests.log.
"""
import os
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "pkg/helper/testdata"))
import local_server  # noqa: E402

ROOT = sys.argv[1]
LOCK = threading.Lock()


class Handler(local_server.QuietHandler):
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


local_server.serve(local_server.listen(Handler, *sys.argv[2:4]))
