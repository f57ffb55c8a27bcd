#!/usr/bin/python3
"""A small ACME version 1 server for the client's tests, HTTPS on 127.0.0.1 and a free port.

Usage: fake_acme_v1.py SERVER_CERT SERVER_KEY CA_CERT CA_KEY
Prints the port on its first line.

It speaks the earlier protocol: a directory with "new-reg", "new-authz",
"new-cert" and "revoke-cert"; every POST is a flattened JWS whose protected
header holds exactly "alg", "jwk" and "nonce"; every payload names its
"resource". Each signature is checked here with the `cryptography` package,
each nonce must be one this server handed out and not yet spent (a reused or
unknown nonce is refused with urn:acme:error:badNonce), registration needs the
current terms agreed before authorizations, a dns-01 challenge is valid only
when the key authorization is right and the TXT value published through
/ctl/txt is its SHA-256, and certificates come from the test CA given.

Test controls (plain JSON POSTs, not signed):
  /ctl/txt    {"name": "_acme-challenge.a.test", "value": "..."}   publish a TXT value
  /ctl/fail   {"method": "POST", "path": "/acme/new-authz", "status": 503, "count": 2,
               "type": "urn:acme:error:serverInternal", "retry_after": "30"}
              answer the next count such requests with that problem
  /ctl/badnonce {"count": 1}   refuse the next count good nonces
  /ctl/mode   {"authz": "valid" | "invalid" | "pending", "empty_cert_body": false}
  /ctl/log    (GET) every request seen: [method, path, status]
"""
import base64
import datetime
import hashlib
import json
import secrets
import sys
import threading
import urllib.parse

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.x509.oid import NameOID
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[5] / "pkg/helper/testdata"))
import local_server  # noqa: E402

LOCK = threading.Lock()
STATE = {
    "nonces": set(), "spent": set(), "regs": {}, "authzs": {}, "certs": {}, "txt": {},
    "fail": [], "badnonce": 0, "mode": {"authz": "valid", "empty_cert_body": False}, "log": [],
    "serial": 1000,
}
CA_CERT = None
CA_KEY = None
BASE = ""


def b64d(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def b64e(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def thumbprint(jwk):
    if jwk.get("kty") == "RSA":
        canon = {"e": jwk["e"], "kty": "RSA", "n": jwk["n"]}
    else:
        canon = {"crv": jwk["crv"], "kty": "EC", "x": jwk["x"], "y": jwk["y"]}
    return b64e(hashlib.sha256(json.dumps(canon, separators=(",", ":"), sort_keys=True).encode()).digest())


CURVES = {"P-256": (ec.SECP256R1(), hashes.SHA256(), 32, "ES256"),
          "P-384": (ec.SECP384R1(), hashes.SHA384(), 48, "ES384"),
          "P-521": (ec.SECP521R1(), hashes.SHA512(), 66, "ES512")}


def verify_jws(body):
    """Returns (payload dict, jwk, header) or raises ValueError with a detail."""
    obj = json.loads(body)
    if list(obj.keys()) != ["protected", "payload", "signature"]:
        raise ValueError("JWS members %r" % list(obj.keys()))
    header = json.loads(b64d(obj["protected"]))
    if list(header.keys()) != ["alg", "jwk", "nonce"]:
        raise ValueError("protected header members %r" % list(header.keys()))
    jwk = header["jwk"]
    signing_input = (obj["protected"] + "." + obj["payload"]).encode()
    sig = b64d(obj["signature"])
    if jwk["kty"] == "RSA":
        if header["alg"] != "RS256":
            raise ValueError("alg %s for RSA" % header["alg"])
        n = int.from_bytes(b64d(jwk["n"]), "big")
        e = int.from_bytes(b64d(jwk["e"]), "big")
        pub = rsa.RSAPublicNumbers(e, n).public_key()
        pub.verify(sig, signing_input, padding.PKCS1v15(), hashes.SHA256())
    elif jwk["kty"] == "EC":
        curve, digest, size, alg = CURVES[jwk["crv"]]
        if header["alg"] != alg:
            raise ValueError("alg %s for %s" % (header["alg"], jwk["crv"]))
        x, y = b64d(jwk["x"]), b64d(jwk["y"])
        if len(x) != size or len(y) != size or len(sig) != 2 * size:
            raise ValueError("EC sizes")
        pub = ec.EllipticCurvePublicNumbers(int.from_bytes(x, "big"), int.from_bytes(y, "big"), curve).public_key()
        der = encode_dss_signature(int.from_bytes(sig[:size], "big"), int.from_bytes(sig[size:], "big"))
        pub.verify(der, signing_input, ec.ECDSA(digest))
    else:
        raise ValueError("kty %s" % jwk["kty"])
    return json.loads(b64d(obj["payload"])), jwk, header


def public_jwk_of_cert(cert):
    pub = cert.public_key()
    if isinstance(pub, rsa.RSAPublicKey):
        nums = pub.public_numbers()
        return {"kty": "RSA", "e": b64e(nums.e.to_bytes((nums.e.bit_length() + 7) // 8, "big")),
                "n": b64e(nums.n.to_bytes((nums.n.bit_length() + 7) // 8, "big"))}
    nums = pub.public_numbers()
    name = {"secp256r1": "P-256", "secp384r1": "P-384", "secp521r1": "P-521"}[pub.curve.name]
    size = CURVES[name][2]
    return {"kty": "EC", "crv": name, "x": b64e(nums.x.to_bytes(size, "big")), "y": b64e(nums.y.to_bytes(size, "big"))}


class Problem(Exception):
    def __init__(self, status, ptype, detail):
        super().__init__(detail)
        self.status, self.ptype, self.detail = status, ptype, detail


class Handler(local_server.QuietHandler):
    protocol_version = "HTTP/1.1"

    def new_nonce(self):
        n = secrets.token_urlsafe(16)
        with LOCK:
            STATE["nonces"].add(n)
        return n

    def answer(self, code, body=b"", headers=(), ctype="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        headers = [("Replay-Nonce", self.new_nonce()), *headers]
        if body:
            headers.append(("Content-Type", ctype))
        self.reply(code, body, headers)
        with LOCK:
            STATE["log"].append([self.command, urllib.parse.urlsplit(self.path).path, code])

    def problem(self, p, headers=()):
        self.answer(p.status, {"type": p.ptype, "detail": p.detail, "status": p.status}, headers,
                    "application/problem+json")

    def injected_failure(self, path):
        with LOCK:
            for f in STATE["fail"]:
                if f["method"] == self.command and f["path"] == path and f["count"] > 0:
                    f["count"] -= 1
                    return f
        return None

    def handle_any(self):
        path = urllib.parse.urlsplit(self.path).path
        n = int(self.headers.get("Content-Length") or 0)
        if n > 1 << 20:
            self.answer(413)
            return
        body = self.rfile.read(n) if n else b""
        if path.startswith("/ctl/"):
            self.control(path, body)
            return
        f = self.injected_failure(path)
        if f is not None:
            headers = [("Retry-After", f["retry_after"])] if f.get("retry_after") else []
            self.problem(Problem(f["status"], f.get("type", "urn:acme:error:serverInternal"), "injected failure"),
                         headers)
            return
        try:
            if self.command == "HEAD":
                self.answer(405 if path.startswith("/acme/new-") else 204)
            elif self.command == "GET":
                self.get(path)
            elif self.command == "POST":
                self.post(path, body)
            else:
                raise Problem(405, "urn:acme:error:malformed", "method not allowed")
        except Problem as p:
            self.problem(p)

    do_GET = do_POST = do_HEAD = do_PUT = handle_any

    # ---- test controls ----

    def control(self, path, body):
        req = json.loads(body) if body else {}
        with LOCK:
            if path == "/ctl/txt":
                STATE["txt"].setdefault(req["name"], []).append(req["value"])
            elif path == "/ctl/fail":
                STATE["fail"].append(req)
            elif path == "/ctl/badnonce":
                STATE["badnonce"] += req.get("count", 1)
            elif path == "/ctl/mode":
                STATE["mode"].update(req)
            elif path == "/ctl/log":
                out = json.dumps(STATE["log"]).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(out)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(out)
                self.close_connection = True
                return
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    # ---- reads ----

    def get(self, path):
        if path == "/directory":
            self.answer(200, {
                "new-reg": BASE + "/acme/new-reg", "new-authz": BASE + "/acme/new-authz",
                "new-cert": BASE + "/acme/new-cert", "revoke-cert": BASE + "/acme/revoke-cert",
                "meta": {"terms-of-service": BASE + "/terms/v2", "website": BASE + "/",
                         "caa-identities": ["ca.test"]}})
        elif path.startswith("/acme/authz/"):
            with LOCK:
                a = STATE["authzs"].get(path)
                if a is None:
                    raise Problem(404, "urn:acme:error:malformed", "no such authorization")
                self.advance(a)
                out = self.authz_view(a)
            self.answer(200 if a["status"] != "pending" else 202, out)
        elif path.startswith("/acme/challenge/"):
            with LOCK:
                c = self.find_challenge(path)
                out = self.challenge_view(c)
            self.answer(202, out)
        elif path.startswith("/acme/cert/"):
            with LOCK:
                der = STATE["certs"].get(path, {}).get("der")
            if der is None:
                raise Problem(404, "urn:acme:error:malformed", "no such certificate")
            self.answer(200, der, [("Link", '<%s/acme/issuer-cert>;rel="up"' % BASE)], "application/pkix-cert")
        elif path == "/acme/issuer-cert":
            self.answer(200, CA_CERT.public_bytes(serialization.Encoding.DER), (), "application/pkix-cert")
        else:
            raise Problem(404, "urn:acme:error:malformed", "not found")

    def advance(self, a):
        """A challenge that was answered is decided on the next read (caller holds LOCK)."""
        if a["status"] != "pending" or a.get("answered") is None:
            return
        mode = STATE["mode"]["authz"]
        if mode == "pending":
            return
        chal = a["challenges"][a["answered"]]
        if mode == "valid" and chal["ok"]:
            chal["status"] = "valid"
            a["status"] = "valid"
        else:
            chal["status"] = "invalid"
            chal["error"] = {"type": "urn:acme:error:unauthorized", "status": 403,
                             "detail": "Incorrect TXT record found at _acme-challenge.%s" % a["identifier"]["value"]}
            a["status"] = "invalid"

    def authz_view(self, a):
        return {"identifier": a["identifier"], "status": a["status"], "expires": "2030-01-01T00:00:00Z",
                "challenges": [self.challenge_view(c) for c in a["challenges"]],
                "combinations": [[0], [1], [2]]}

    def challenge_view(self, c):
        out = {"type": c["type"], "uri": c["uri"], "token": c["token"]}
        if c["status"] != "pending":
            out["status"] = c["status"]  # pending is left out: the client reads none as pending
        if "error" in c:
            out["error"] = c["error"]
        return out

    def find_challenge(self, path):
        for a in STATE["authzs"].values():
            for i, c in enumerate(a["challenges"]):
                if urllib.parse.urlsplit(c["uri"]).path == path:
                    return c
        raise Problem(404, "urn:acme:error:malformed", "no such challenge")

    # ---- signed requests ----

    def post(self, path, body):
        try:
            payload, jwk, header = verify_jws(body)
        except (ValueError, KeyError, InvalidSignature, json.JSONDecodeError, TypeError) as e:
            raise Problem(400, "urn:acme:error:malformed", "JWS: %r" % e) from None
        with LOCK:
            nonce = header["nonce"]
            good = nonce in STATE["nonces"] and nonce not in STATE["spent"]
            STATE["nonces"].discard(nonce)
            STATE["spent"].add(nonce)
            if good and STATE["badnonce"] > 0:
                STATE["badnonce"] -= 1
                good = False
        if not good:
            raise Problem(400, "urn:acme:error:badNonce", "JWS has an invalid anti-replay nonce")
        if self.headers.get("Content-Type") != "application/jose+json":
            raise Problem(400, "urn:acme:error:malformed", "content type")
        thumb = thumbprint(jwk)
        resource = payload.get("resource")
        want = {"/acme/new-reg": "new-reg", "/acme/new-authz": "new-authz", "/acme/new-cert": "new-cert",
                "/acme/revoke-cert": "revoke-cert"}.get(path)
        if want is None:
            want = "reg" if path.startswith("/acme/reg/") else "authz" if path.startswith("/acme/authz/") else \
                "challenge" if path.startswith("/acme/challenge/") else None
        if want is None:
            raise Problem(404, "urn:acme:error:malformed", "not found")
        if resource != want:
            raise Problem(400, "urn:acme:error:malformed", "resource %r, want %r" % (resource, want))
        if want == "new-reg":
            self.new_reg(payload, jwk, thumb)
        elif want == "reg":
            self.update_reg(path, payload, thumb)
        elif want == "new-authz":
            self.new_authz(payload, thumb)
        elif want == "authz":
            self.deactivate(path, payload, thumb)
        elif want == "challenge":
            self.respond(path, payload, thumb)
        elif want == "new-cert":
            self.new_cert(payload, thumb)
        else:
            self.revoke(payload, thumb)

    def reg_view(self, r):
        out = {"id": r["id"], "key": r["key"], "contact": r["contact"],
               "authorizations": BASE + r["path"] + "/authz", "certificates": BASE + r["path"] + "/cert"}
        if r["agreement"]:
            out["agreement"] = r["agreement"]
        return out

    def reg_links(self):
        return [("Link", '<%s/terms/v2>;rel="terms-of-service"' % BASE),
                ("Link", '<%s/acme/new-authz>;rel="next"' % BASE)]

    def new_reg(self, payload, jwk, thumb):
        with LOCK:
            if thumb in STATE["regs"]:
                r = STATE["regs"][thumb]
                raise_conflict = r["path"]
            else:
                raise_conflict = None
                rid = len(STATE["regs"]) + 1
                r = {"id": rid, "path": "/acme/reg/%d" % rid, "key": jwk, "contact": payload.get("contact", []),
                     "agreement": payload.get("agreement", "")}
                STATE["regs"][thumb] = r
                view = self.reg_view(r)
        if raise_conflict:
            self.problem(Problem(409, "urn:acme:error:malformed", "Registration key is already in use"),
                         [("Location", BASE + raise_conflict)])
            return
        self.answer(201, view, [("Location", BASE + r["path"])] + self.reg_links())

    def account(self, thumb):
        r = STATE["regs"].get(thumb)
        if r is None:
            raise Problem(403, "urn:acme:error:unauthorized", "No registration exists matching provided key")
        return r

    def update_reg(self, path, payload, thumb):
        with LOCK:
            r = self.account(thumb)
            if r["path"] != path:
                raise Problem(403, "urn:acme:error:unauthorized", "Request signing key did not match registration key")
            if "contact" in payload:
                r["contact"] = payload["contact"]
            if "agreement" in payload:
                if payload["agreement"] != BASE + "/terms/v2":
                    raise Problem(400, "urn:acme:error:malformed", "Provided agreement URL does not match current")
                r["agreement"] = payload["agreement"]
            view = self.reg_view(r)
        self.answer(202, view, self.reg_links())

    def new_authz(self, payload, thumb):
        ident = payload.get("identifier") or {}
        if ident.get("type") != "dns" or not ident.get("value"):
            raise Problem(400, "urn:acme:error:malformed", "bad identifier")
        with LOCK:
            r = self.account(thumb)
            if r["agreement"] != BASE + "/terms/v2":
                raise Problem(403, "urn:acme:error:unauthorized", "Must agree to subscriber agreement before any further actions")
            aid = len(STATE["authzs"]) + 1
            path = "/acme/authz/%d" % aid
            a = {"identifier": {"type": "dns", "value": ident["value"]}, "status": "pending", "owner": thumb,
                 "challenges": [], "answered": None}
            for i, t in enumerate(["http-01", "dns-01", "tls-sni-01"]):
                a["challenges"].append({"type": t, "uri": "%s/acme/challenge/%d/%d" % (BASE, aid, i),
                                        "token": secrets.token_urlsafe(32), "status": "pending", "ok": False})
            STATE["authzs"][path] = a
            view = self.authz_view(a)
        self.answer(201, view, [("Location", BASE + path), ("Link", '<%s/acme/new-cert>;rel="next"' % BASE)])

    def deactivate(self, path, payload, thumb):
        with LOCK:
            a = STATE["authzs"].get(path)
            if a is None or a["owner"] != thumb:
                raise Problem(403, "urn:acme:error:unauthorized", "not your authorization")
            if payload.get("status") != "deactivated" or payload.get("delete") is not True:
                raise Problem(400, "urn:acme:error:malformed", "bad deactivation")
            a["status"] = "deactivated"
            view = self.authz_view(a)
        self.answer(200, view)

    def respond(self, path, payload, thumb):
        with LOCK:
            c = self.find_challenge(path)
            a = next(x for x in STATE["authzs"].values() if c in x["challenges"])
            if a["owner"] != thumb:
                raise Problem(403, "urn:acme:error:unauthorized", "not your challenge")
            if payload.get("type") != c["type"]:
                raise Problem(400, "urn:acme:error:malformed", "challenge type")
            ka = c["token"] + "." + thumb
            if payload.get("keyAuthorization") != ka:
                raise Problem(400, "urn:acme:error:malformed", "wrong key authorization")
            ok = True
            if c["type"] == "dns-01":
                want = b64e(hashlib.sha256(ka.encode()).digest())
                ok = want in STATE["txt"].get("_acme-challenge." + a["identifier"]["value"], [])
            c["ok"] = ok
            a["answered"] = a["challenges"].index(c)
            view = self.challenge_view(c)
        self.answer(202, view)

    def new_cert(self, payload, thumb):
        try:
            csr = x509.load_der_x509_csr(b64d(payload["csr"]))
        except Exception as e:  # noqa: BLE001
            raise Problem(400, "urn:acme:error:malformed", "CSR: %r" % e) from None
        if not csr.is_signature_valid:
            raise Problem(400, "urn:acme:error:malformed", "CSR signature")
        names = [a.value for a in csr.subject.get_attributes_for_oid(NameOID.COMMON_NAME)]
        try:
            names += csr.extensions.get_extension_for_class(x509.SubjectAlternativeName).value.get_values_for_type(
                x509.DNSName)
        except x509.ExtensionNotFound:
            pass
        if "notBefore" in payload or "notAfter" in payload:
            raise Problem(400, "urn:acme:error:malformed", "lifetime is not sent")
        with LOCK:
            self.account(thumb)
            valid = {a["identifier"]["value"] for a in STATE["authzs"].values()
                     if a["owner"] == thumb and a["status"] == "valid"}
            missing = [n for n in names if n not in valid]
            if not names or missing:
                raise Problem(403, "urn:acme:error:unauthorized", "Authorizations for these names not found: %s"
                              % ", ".join(missing))
            STATE["serial"] += 1
            serial = STATE["serial"]
        now = datetime.datetime.utcnow()
        cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]))
                .issuer_name(CA_CERT.subject).public_key(csr.public_key()).serial_number(serial)
                .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=90))
                .add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in dict.fromkeys(names)]), False)
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), True)
                .sign(CA_KEY, hashes.SHA256()))
        der = cert.public_bytes(serialization.Encoding.DER)
        path = "/acme/cert/%x" % serial
        with LOCK:
            STATE["certs"][path] = {"der": der, "owner": thumb, "revoked": False}
            empty = STATE["mode"].get("empty_cert_body")
        self.answer(201, b"" if empty else der,
                    [("Location", BASE + path), ("Link", '<%s/acme/issuer-cert>;rel="up"' % BASE)],
                    "application/pkix-cert")

    def revoke(self, payload, thumb):
        der = b64d(payload.get("certificate", ""))
        if "reason" not in payload:
            raise Problem(400, "urn:acme:error:malformed", "reason is always sent")
        with LOCK:
            entry = next((c for c in STATE["certs"].values() if c["der"] == der), None)
            if entry is None:
                raise Problem(404, "urn:acme:error:malformed", "unknown certificate")
            cert_thumb = thumbprint(public_jwk_of_cert(x509.load_der_x509_certificate(der)))
            if thumb not in (entry["owner"], cert_thumb):
                raise Problem(403, "urn:acme:error:unauthorized", "not allowed to revoke")
            if entry["revoked"]:
                raise Problem(409, "urn:acme:error:malformed", "Certificate already revoked")
            entry["revoked"] = True
            entry["reason"] = payload["reason"]
        self.answer(200)


def main():
    global CA_CERT, CA_KEY, BASE
    with open(sys.argv[3], "rb") as f:
        CA_CERT = x509.load_pem_x509_certificate(f.read())
    with open(sys.argv[4], "rb") as f:
        CA_KEY = serialization.load_pem_private_key(f.read(), None)
    server = local_server.listen(Handler, sys.argv[1], sys.argv[2])
    BASE = "https://127.0.0.1:%d" % local_server.port(server)
    local_server.serve(server)


main()
