#!/usr/bin/env python3
"""A stand-in for the one-click certificate service, plain HTTP on 127.0.0.1.

Usage: oneclick_service.py
Prints the port on its first line.

Service routes:
  POST /csr/submit   form csr, language, id. Answers {"code":0,"error":"","data":AuthData}
                     for the request's common name (application ids "APP-1", "APP-2", ...).
  GET  /cert?id=&language=
                     502 while the application is not ready; once ready, code 0 with the
                     certificate chain issued by the stand-in's own CA for the request's key.

Control routes:
  GET  /_state                 {"submits": [form...], "polls": [query...], "ca": CA PEM}
  POST /_submit?do=MODE        next submissions: ok, error (code 1), bad502 (HTTP 502, not JSON),
                               noauth (no auth_info), text (data is a text), raw (HTTP 200 with exactly
                               the bytes of this request's body), huge (HTTP 503 with a body of 2 MiB),
                               cut (HTTP 502 promising 100 bytes; sends 10, then closes)
  POST /_cert?do=MODE          polls: notready (502), ready, error (code 7), hold (wait for /_release,
                               then answer as ready), raw (as for submissions)
  POST /_release               lets a held poll answer
"""
import datetime
import json
import sys
import threading
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "pkg/helper/testdata"))
import local_server  # noqa: E402

lock = threading.Lock()
submits = []
polls = []
apps = {}  # application id -> CSR PEM
submit_mode = ["ok"]
cert_mode = ["notready"]
raw_body = {"submit": b"", "cert": b""}
release = threading.Event()

ca_key = ec.generate_private_key(ec.SECP256R1())
now = datetime.datetime.now(datetime.timezone.utc)
ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Stand-in One-click CA")])
ca_cert = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
           .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
           .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
           .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
           .sign(ca_key, hashes.SHA256()))
CA_PEM = ca_cert.public_bytes(serialization.Encoding.PEM).decode()


def issue(csr_pem):
    csr = x509.load_pem_x509_csr(csr_pem.encode())
    cn = csr.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value
    leaf = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
            .issuer_name(ca_name).public_key(csr.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(cn)]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return leaf.public_bytes(serialization.Encoding.PEM).decode() + CA_PEM


class Handler(local_server.QuietHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body, ctype="application/json"):
        if isinstance(body, bytes):
            data = body
        else:
            data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.reply(status, data, [("Content-Type", ctype)])

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path == "/_state":
            with lock:
                return self.answer(200, {"submits": submits, "polls": polls, "ca": CA_PEM})
        if url.path == "/cert":
            with lock:
                polls.append(query)
                mode = cert_mode[0]
                csr = apps.get(query.get("id", ""))
            if mode == "hold":
                release.wait(600)  # the test releases it; the bound only ends a forgotten hold
                release.clear()
                mode = "ready"
            if mode == "notready":
                return self.answer(502, "bad gateway", "text/plain")
            if mode == "raw":
                return self.answer(200, raw_body["cert"])
            if mode == "error":
                return self.answer(200, {"code": 7, "error": "application refused", "data": None})
            if csr is None:
                return self.answer(200, {"code": 3, "error": "no such application", "data": None})
            return self.answer(200, {"code": 0, "error": "", "data": {"status": "issued", "cert": issue(csr)}})
        self.answer(404, {"code": 404})

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        body = raw.decode("utf-8", "replace")
        if url.path == "/_submit":
            submit_mode[0] = query.get("do", "ok")
            raw_body["submit"] = raw
            return self.answer(200, {})
        if url.path == "/_cert":
            cert_mode[0] = query.get("do", "notready")
            raw_body["cert"] = raw
            return self.answer(200, {})
        if url.path == "/_release":
            release.set()
            return self.answer(200, {})
        if url.path == "/csr/submit":
            form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
            with lock:
                submits.append(form)
                app_id = "APP-%d" % len(submits)
                apps[app_id] = form.get("csr", "")
                mode = submit_mode[0]
            if mode == "error":
                return self.answer(200, {"code": 1, "error": "order not found", "data": None})
            if mode == "raw":
                return self.answer(200, raw_body["submit"])
            if mode == "bad502":
                return self.answer(502, "<html>bad gateway</html>", "text/html")
            if mode == "huge":
                try:
                    return self.answer(503, "x" * (2 << 20), "text/plain")
                except OSError:  # the client stops reading at its cap
                    self.close_connection = True
                    return
            if mode == "cut":
                self.send_response(502)
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.write(b"0123456789")
                self.wfile.flush()
                self.close_connection = True
                return
            if mode == "text":
                return self.answer(200, {"code": 0, "error": "", "data": "received"})
            if mode == "noauth":
                return self.answer(200, {"code": 0, "error": "", "data": {"id": app_id, "auth_method": "dns"}})
            cn = x509.load_pem_x509_csr(form["csr"].encode()).subject.get_attributes_for_oid(
                NameOID.COMMON_NAME)[0].value
            return self.answer(200, {"code": 0, "error": "", "data": {
                "id": app_id, "auth_method": "dns",
                "auth_info": [{"auth_path": "_dnsauth", "auth_key": cn, "auth_value": "tok-" + app_id,
                               "status": "pending"}]}})
        self.answer(404, {"code": 404})


local_server.serve(local_server.listen(Handler))
