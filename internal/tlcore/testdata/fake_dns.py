#!/usr/bin/env python3
"""A fake DNS and cloud certificate service for tests, on 127.0.0.1 over HTTPS.

Usage: fake_dns.py MODE CERT KEY
MODE is one of aliyun, qcloud, huaweicloud, cloudflare, dnspod, dnscom, godaddy
(DNS; aliyun also serves the certificate service's actions) or qcloudssl (the
Tencent Cloud SSL certificate API, API 3.0).
Prints the port on its first line. Every request is authenticated the way the
real service does it (signatures recomputed here from the published rules)
and answered in that service's form. The hosted zone is example.com.

Control routes (no authentication):
  GET  /_state            {"calls": [{method, path, query, body}], "records": [{name, type, value, ttl}]}
  POST /_next?do=error    the next service request gets the service's error answer
  POST /_next?do=hang     the next service request is never answered
  POST /_next?do=answer&status=S&skip=N
                          after N more service requests, the next one is answered with status S
                          and exactly the bytes of this request's body
  GET  /_certs            the certificates held: [{id, name, cert, key, ...}], uploads included
  POST /_certs            adds the certificate of the JSON body (name, cert, key, and the listed fields)
"""
import base64
import hashlib
import hmac
import json
import sys
import threading
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "pkg/helper/testdata"))
import local_server  # noqa: E402

MODE = sys.argv[1]
ZONE = "example.com"
CREDS = {
    "aliyun": ("LTAItestid", "ali-secret"),
    "qcloud": ("AKIDtestid", "qc-secret"),
    "huaweicloud": ("HWTESTAK", "hw-secret"),
    "cloudflare": ("user@example.com", "cf-key"),
    "dnspod": ("1234", "dp-token"),
    "dnscom": ("dc-key", "dc-secret"),
    "godaddy": ("gd-key", "gd-secret"),
    "qcloudssl": ("AKIDsslid", "ssl-secret"),
}
ID, SECRET = CREDS[MODE]

lock = threading.Lock()
calls = []
next_action = [None]
counter = [1000]
# Flat records: {"id", "name" (fully qualified, no trailing dot), "type", "value", "ttl"}.
records = []
# Certificates held by the certificate service: {"id", "name", "cert", "key", and the listed fields}.
certs = []
if MODE == "huaweicloud":
    # A set whose name merely contains the asked name (the service matches names loosely).
    records.append({"id": "decoy", "name": "x._acme-challenge.example.com", "type": "TXT",
                    "value": '"decoy"', "ttl": 300})
if MODE == "godaddy":
    records.append({"id": "keep", "name": "_acme-challenge.example.com", "type": "TXT",
                    "value": "keep-me", "ttl": 3600})


def new_id():
    counter[0] += 1
    return str(counter[0])


def quote(s):
    return urllib.parse.quote(s, safe="~")


def sha256_hex(b):
    return hashlib.sha256(b).hexdigest()


class Refused(Exception):
    def __init__(self, code, body, headers=()):
        self.code, self.body, self.headers = code, body, headers


class Handler(local_server.QuietHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, code, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.reply(code, data, [("Content-Type", ctype)])

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if url.path == "/_state":
            with lock:
                return self.answer(200, {"calls": calls, "records": records})
        if url.path == "/_certs":
            with lock:
                if self.command == "POST":
                    c = json.loads(body)
                    c["id"] = int(new_id())
                    certs.append(c)
                    return self.answer(200, {"id": c["id"]})
                return self.answer(200, certs)
        if url.path == "/_next":
            q = dict(urllib.parse.parse_qsl(url.query))
            next_action[0] = q.get("do")
            if next_action[0] == "answer":
                next_action[0] = {"skip": int(q.get("skip", "0")), "status": int(q.get("status", "200")),
                                  "body": body}
            return self.answer(200, {})
        query = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        with lock:
            calls.append({"method": self.command, "path": url.path, "query": dict(query),
                          "body": body.decode("utf-8", "replace"),
                          "headers": {k.lower(): v for k, v in self.headers.items()}})
            action, next_action[0] = next_action[0], None
            if isinstance(action, dict) and action["skip"] > 0:
                action["skip"] -= 1
                action, next_action[0] = None, action
        if isinstance(action, dict):
            return self.answer(action["status"], action["body"])
        if action == "hang":
            time.sleep(30)
            return
        try:
            code, out = getattr(self, "serve_" + MODE)(url, query, body, action == "error")
        except Refused as r:
            code, out = r.code, r.body
        self.answer(code, out)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any

    # ---- Alibaba Cloud: ACS3-HMAC-SHA256 ----
    def serve_aliyun(self, url, query, body, fail):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("ACS3-HMAC-SHA256 "):
            raise Refused(400, {"Code": "MissingAuthorization", "Message": "no signature"})
        parts = dict(p.split("=", 1) for p in auth[len("ACS3-HMAC-SHA256 "):].split(","))
        if parts.get("Credential") != ID:
            raise Refused(404, {"Code": "InvalidAccessKeyId.NotFound", "Message": "Specified access key is not found.",
                                "RequestId": "r1"})
        signed = parts["SignedHeaders"].split(";")
        for must in ("host", "x-acs-action", "x-acs-version", "x-acs-date", "x-acs-signature-nonce",
                     "x-acs-content-sha256"):
            if must not in signed:
                raise Refused(400, {"Code": "IncompleteSignature", "Message": must + " not signed"})
        if self.headers.get("x-acs-content-sha256") != sha256_hex(body):
            raise Refused(400, {"Code": "InvalidPayloadHash", "Message": "payload hash"})
        cq = "&".join(quote(k) + "=" + quote(v) for k, v in sorted(query))
        ch = "".join(h + ":" + self.headers.get(h, "").strip() + "\n" for h in sorted(signed))
        creq = "\n".join([self.command, url.path or "/", cq, ch, ";".join(sorted(signed)), sha256_hex(body)])
        sts = "ACS3-HMAC-SHA256\n" + sha256_hex(creq.encode())
        want = hmac.new(SECRET.encode(), sts.encode(), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(want, parts.get("Signature", "")):
            raise Refused(400, {"Code": "SignatureDoesNotMatch",
                                "Message": "Specified signature does not match our calculation.", "RequestId": "r2"})
        if fail:
            raise Refused(403, {"Code": "Forbidden.RAM", "Message": "User not authorized to operate on the "
                                "specified resource, or this API doesn't support RAM.", "RequestId": "r3"})
        q = dict(query)
        if body and (self.headers.get("Content-Type") or "").startswith("application/x-www-form-urlencoded"):
            if "content-type" not in signed:
                raise Refused(400, {"Code": "IncompleteSignature", "Message": "content-type not signed"})
            q.update(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))
        action, version = self.headers["x-acs-action"], self.headers["x-acs-version"]
        if version == "2018-07-13":
            return self.serve_aliyun_cas(action, q)
        if action == "QueryDomainList" and version == "2018-01-29":
            hosted = q.get("DomainName") == ZONE and q.get("PageSize") == "999" and q.get("PageNum") == "1"
            return 200, {"RequestId": "r", "TotalItemNum": int(hosted),
                         "Data": {"Domain": [{"DomainName": ZONE}] if hosted else []}}
        if action == "AddDomainRecord" and version == "2015-01-09":
            if q.get("DomainName") != ZONE:
                raise Refused(400, {"Code": "InvalidDomainName.NoExist", "Message": "no such domain"})
            rid = new_id()
            with lock:
                records.append({"id": rid, "name": q["RR"] + "." + ZONE, "type": q["Type"], "value": q["Value"],
                                "ttl": 600})
            return 200, {"RequestId": "r", "RecordId": rid}
        if action == "DeleteDomainRecord" and version == "2015-01-09":
            with lock:
                found = [r for r in records if r["id"] == q.get("RecordId")]
                if not found:
                    raise Refused(400, {"Code": "DomainRecordNotBelongToUser", "Message": "no such record"})
                records.remove(found[0])
            return 200, {"RequestId": "r", "RecordId": q["RecordId"]}
        raise Refused(404, {"Code": "InvalidAction.NotFound", "Message": action})

    # ---- Alibaba Cloud certificate service (signature checked above) ----
    def serve_aliyun_cas(self, action, q):
        if action == "CreateUserCertificate" and self.command == "POST":
            for must in ("Name", "Cert", "Key"):
                if not q.get(must):
                    raise Refused(400, {"Code": "MissingParameter", "Message": must + " is mandatory",
                                        "RequestId": "r4"})
            with lock:
                if any(c["name"] == q["Name"] for c in certs):
                    raise Refused(400, {"Code": "NameRepeat", "Message": "the name exists", "RequestId": "r5"})
                cid = int(new_id())
                certs.append({"id": cid, "name": q["Name"], "cert": q["Cert"], "key": q["Key"]})
            return 200, {"RequestId": "r", "CertId": cid}
        if action == "DescribeUserCertificateList":
            page, size = int(q["CurrentPage"]), int(q["ShowSize"])
            with lock:
                chosen = certs[(page - 1) * size:page * size] if page > 0 and size > 0 else []
                listed = [{"Id": c["id"], "Name": c["name"], "StartDate": c.get("start", ""),
                           "EndDate": c.get("end", ""), "Expired": c.get("expired", False),
                           "Common": c.get("common", ""), "BuyInAliyun": c.get("buy", False),
                           "OrgName": c.get("org", ""), "Sans": c.get("sans", ""), "Fingerprint": "",
                           "Issuer": "", "Province": "", "City": "", "Country": "", "SourceType": "upload"}
                          for c in chosen]
                return 200, {"RequestId": "r", "TotalCount": len(certs), "CurrentPage": page, "ShowSize": size,
                             "CertificateList": listed}
        if action == "DescribeUserCertificateDetail":
            with lock:
                found = [c for c in certs if str(c["id"]) == q.get("CertId")]
            if not found:
                raise Refused(400, {"Code": "NotFound", "Message": "no such certificate", "RequestId": "r6"})
            c = found[0]
            return 200, {"RequestId": "r", "Id": c["id"], "Name": c["name"], "Cert": c["cert"], "Key": c["key"],
                         "Common": c.get("common", ""), "Expired": c.get("expired", False)}
        raise Refused(404, {"Code": "InvalidAction.NotFound", "Message": action})

    # ---- Tencent Cloud API 3.0 (SSL): TC3-HMAC-SHA256 ----
    def serve_qcloudssl(self, url, query, body, fail):
        def err(code, message):
            raise Refused(200, {"Response": {"Error": {"Code": code, "Message": message}, "RequestId": "q1"}})
        if self.command != "POST" or url.path != "/" or query:
            err("InvalidParameter", "POST / only")
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("TC3-HMAC-SHA256 "):
            err("AuthFailure.SignatureFailure", "no signature")
        parts = dict(p.strip().split("=", 1) for p in auth[len("TC3-HMAC-SHA256 "):].split(","))
        cred = parts.get("Credential", "").split("/")
        ts = self.headers.get("X-TC-Timestamp", "0")
        if len(cred) != 4 or cred[0] != ID:
            err("AuthFailure.SecretIdNotFound", "The SecretId is not found")
        if abs(int(ts) - time.time()) > 300:
            err("AuthFailure.SignatureExpire", "Signature expired")
        date = time.strftime("%Y-%m-%d", time.gmtime(int(ts)))
        if cred[1:] != [date, "ssl", "tc3_request"]:
            err("AuthFailure.InvalidAuthorization", "credential scope")
        signed = parts.get("SignedHeaders", "").split(";")
        if "content-type" not in signed or "host" not in signed or signed != sorted(signed):
            err("AuthFailure.InvalidAuthorization", "signed headers")
        ch = "".join(h + ":" + self.headers.get(h, "").strip().lower() + "\n" for h in signed)
        creq = "\n".join(["POST", "/", "", ch, ";".join(signed), sha256_hex(body)])
        sts = "\n".join(["TC3-HMAC-SHA256", ts, date + "/ssl/tc3_request", sha256_hex(creq.encode())])
        k = hmac.new(("TC3" + SECRET).encode(), date.encode(), hashlib.sha256).digest()
        k = hmac.new(k, b"ssl", hashlib.sha256).digest()
        k = hmac.new(k, b"tc3_request", hashlib.sha256).digest()
        want = hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(want, parts.get("Signature", "")):
            err("AuthFailure.SignatureFailure", "The provided credentials could not be validated.")
        if (self.headers.get("X-TC-Action"), self.headers.get("X-TC-Version")) != ("UploadCertificate",
                                                                                     "2019-12-05"):
            err("InvalidAction", "action or version")
        if self.headers.get("X-TC-Language") != "zh-CN" or "X-TC-Region" in self.headers:
            err("InvalidParameter", "language or region")
        if fail:
            err("FailedOperation.CertificateParseError", "certificate parse error")
        b = json.loads(body)
        if not b.get("CertificatePublicKey") or not b.get("CertificatePrivateKey"):
            err("MissingParameter", "CertificatePublicKey and CertificatePrivateKey are required")
        with lock:
            cid = "Tk" + new_id() + "xQ"
            certs.append({"id": cid, "name": b.get("Alias", ""), "cert": b["CertificatePublicKey"],
                          "key": b["CertificatePrivateKey"]})
        return 200, {"Response": {"CertificateId": cid, "RequestId": "q2"}}

    # ---- Tencent Cloud CNS v2: HMAC-SHA1 over the raw sorted parameters ----
    def serve_qcloud(self, url, query, body, fail):
        if url.path != "/v2/index.php" or self.command != "GET":
            raise Refused(404, {"code": 4000, "codeDesc": "InvalidPath", "message": url.path})
        q = dict(query)
        sig = q.pop("Signature", "")
        for must in ("Action", "Nonce", "SecretId", "Timestamp"):
            if must not in q:
                raise Refused(200, {"code": 4000, "codeDesc": "MissingParameter", "message": must})
        if abs(int(q["Timestamp"]) - time.time()) > 300:
            raise Refused(200, {"code": 4500, "codeDesc": "RequestExpired", "message": "timestamp"})
        if q["SecretId"] != ID:
            raise Refused(200, {"code": 4100, "codeDesc": "SecretidNotExit", "message": "secretid not exists"})
        text = "GET" + self.headers["Host"] + url.path + "?" + "&".join(
            sorted(k.replace("_", ".") + "=" + v for k, v in q.items()))
        want = base64.b64encode(hmac.new(SECRET.encode(), text.encode(), hashlib.sha1).digest()).decode()
        if not hmac.compare_digest(want, sig):
            raise Refused(200, {"code": 4100, "codeDesc": "AuthFailure.SignatureFailure",
                                "message": "signature verification failed"})
        if fail:
            raise Refused(200, {"code": 5000, "codeDesc": "ResourceOpFailed", "message": "internal error"})
        ok = {"code": 0, "message": "", "codeDesc": "Success"}
        a = q["Action"]
        if a == "DomainList":
            return 200, dict(ok, data={"info": {"domain_total": 1}, "domains": [
                {"id": 7, "name": ZONE, "owner": "o", "records": "3", "created_on": "", "updated_on": ""}]})
        if q.get("domain") != ZONE:
            raise Refused(200, {"code": 4000, "codeDesc": "InvalidParameter", "message": "domain"})
        if a == "RecordCreate":
            if "ttl" in q or q.get("recordLine") != "默认":
                raise Refused(200, {"code": 4000, "codeDesc": "InvalidParameter", "message": "line/ttl"})
            name = q["subDomain"] + "." + ZONE
            with lock:
                if any(r["name"] == name and r["value"] == q["value"] for r in records):
                    raise Refused(200, {"code": 4000, "codeDesc": "RecordCreate.RecordExist", "message": "exists"})
                rid = new_id()
                records.append({"id": rid, "name": name, "type": q["recordType"], "value": q["value"], "ttl": 600})
            return 200, dict(ok, data={"record": {"id": rid, "name": q["subDomain"], "status": "enabled"}})
        if a == "RecordDelete":
            with lock:
                found = [r for r in records if r["id"] == q.get("recordId")]
                if not found:
                    raise Refused(200, {"code": 4000, "codeDesc": "InvalidParameter", "message": "no record"})
                records.remove(found[0])
            return 200, ok
        if a == "RecordList":
            with lock:
                listed = [{"id": int(r["id"]), "name": r["name"][:-len(ZONE) - 1], "value": r["value"],
                           "type": r["type"], "line": "默认", "updated_on": ""} for r in records]
            return 200, dict(ok, data={"domain": {"id": "7", "name": ZONE, "ttl": 600, "dnspod_ns": []},
                                       "info": {"sub_domains": str(len(listed)), "record_total": str(len(listed))},
                                       "records": listed})
        raise Refused(200, {"code": 4000, "codeDesc": "InvalidAction", "message": a})

    # ---- Huawei Cloud: SDK-HMAC-SHA256 ----
    def serve_huaweicloud(self, url, query, body, fail):
        auth = self.headers.get("Authorization", "")
        deny = (401, {"error_msg": "Incorrect IAM authentication information", "error_code": "APIGW.0301"})
        if not auth.startswith("SDK-HMAC-SHA256 "):
            raise Refused(*deny)
        parts = dict(p.strip().split("=", 1) for p in auth[len("SDK-HMAC-SHA256 "):].split(","))
        signed = parts.get("SignedHeaders", "").split(";")
        if parts.get("Access") != ID or "x-sdk-date" not in signed:
            raise Refused(*deny)
        if self.headers.get("Content-Type") != "application/json;charset=utf8":
            raise Refused(400, {"code": "DNS.0001", "message": "content type"})
        curi = "/".join(quote(urllib.parse.unquote(s)) for s in url.path.split("/"))
        if not curi.endswith("/"):
            curi += "/"
        cq = "&".join(quote(k) + "=" + quote(v) for k, v in sorted(query))
        ch = "".join(h + ":" + self.headers.get(h, "").strip() + "\n" for h in signed)
        creq = "\n".join([self.command, curi, cq, ch, ";".join(signed), sha256_hex(body)])
        sts = "SDK-HMAC-SHA256\n" + self.headers["X-Sdk-Date"] + "\n" + sha256_hex(creq.encode())
        want = hmac.new(SECRET.encode(), sts.encode(), hashlib.sha256).hexdigest()
        if signed != sorted(signed) or not hmac.compare_digest(want, parts.get("Signature", "")):
            raise Refused(*deny)
        if fail:
            raise Refused(500, {"code": "DNS.0005", "message": "Internal error"})
        p = url.path.rstrip("/").split("/")
        body_json = json.loads(body) if body else {}
        if self.command == "GET" and url.path == "/v2/zones":
            return 200, {"zones": [{"id": "other", "name": "example.org.", "record_num": 2},
                                   {"id": "zone1", "name": ZONE + ".", "record_num": 4}]}
        if self.command == "GET" and url.path == "/v2/recordsets":
            q = dict(query)
            with lock:
                sets = {}
                for r in records:
                    if q.get("name", "") in r["name"] and r["type"] == q.get("type", r["type"]):
                        s = sets.setdefault(r["id"], {"id": r["id"], "name": r["name"] + ".", "type": r["type"],
                                                      "ttl": r["ttl"], "records": []})
                        s["records"].append(r["value"])
            return 200, {"recordsets": list(sets.values()), "metadata": {"total_count": len(sets)}}
        if len(p) >= 5 and p[1:3] == ["v2", "zones"] and p[4] == "recordsets":
            if p[3] != "zone1":
                raise Refused(404, {"error_code": "DNS.0101", "error_msg": "zone not found"})
            if self.command == "POST" and len(p) == 5:
                if body_json.get("description", None) != "" or not isinstance(body_json.get("ttl"), int):
                    raise Refused(400, {"code": "DNS.0303", "message": "bad body"})
                name = body_json["name"].rstrip(".")
                with lock:
                    if any(r["name"] == name and r["type"] == body_json["type"] for r in records):
                        raise Refused(400, {"code": "DNS.0312", "message": "Duplicate records exist"})
                    rid = "rs" + new_id()
                    for v in body_json["records"]:
                        records.append({"id": rid, "name": name, "type": body_json["type"], "value": v,
                                        "ttl": body_json["ttl"]})
                return 202, {"id": rid, "name": name + "."}
            if len(p) == 6 and self.command in ("PUT", "DELETE"):
                with lock:
                    old = [r for r in records if r["id"] == p[5]]
                    if not old:
                        raise Refused(404, {"error_code": "DNS.0304", "error_msg": "recordset not found"})
                    for r in old:
                        records.remove(r)
                    if self.command == "PUT":
                        for v in body_json["records"]:
                            records.append(dict(old[0], value=v, ttl=body_json["ttl"]))
                return 202, {"id": p[5], "name": old[0]["name"] + "."}
        raise Refused(404, {"error_code": "APIGW.0101", "error_msg": "The API does not exist"})

    # ---- Cloudflare v4: global API key ----
    def serve_cloudflare(self, url, query, body, fail):
        def err(code, status, message):
            raise Refused(status, {"success": False, "errors": [{"code": code, "message": message}],
                                   "messages": [], "result": None})
        if self.headers.get("X-Auth-Email") != ID or self.headers.get("X-Auth-Key") != SECRET:
            err(9103, 403, "Unknown X-Auth-Key or X-Auth-Email")
        prefix = "/client/v4"
        if not url.path.startswith(prefix):
            err(7000, 404, "No route for that URI")
        p = url.path[len(prefix):].split("/")
        if fail:
            err(1004, 400, "DNS Validation Error")
        if self.command == "GET" and p == ["", "zones"]:
            q = dict(query)
            zones = [{"id": "cfzone", "name": ZONE}] if q.get("name") == ZONE else []
            return 200, {"success": True, "errors": [], "messages": [], "result": zones}
        if len(p) >= 4 and p[1] == "zones" and p[3] == "dns_records":
            if p[2] != "cfzone":
                err(7003, 404, "Could not route to /zones, perhaps your object identifier is invalid?")
            if self.command == "POST" and len(p) == 4:
                b = json.loads(body)
                name = b["name"] if b["name"].endswith(ZONE) else b["name"] + "." + ZONE
                rid = hashlib.md5(new_id().encode()).hexdigest()
                with lock:
                    records.append({"id": rid, "name": name, "type": b["type"], "value": b["content"],
                                    "ttl": b["ttl"]})
                return 200, {"success": True, "errors": [], "messages": [], "result": {"id": rid, "name": name}}
            if self.command == "DELETE" and len(p) == 5:
                with lock:
                    found = [r for r in records if r["id"] == p[4]]
                    if not found:
                        err(81044, 404, "Record does not exist.")
                    records.remove(found[0])
                return 200, {"success": True, "errors": [], "messages": [], "result": {"id": p[4]}}
        err(7000, 404, "No route for that URI")

    # ---- DNSPod: login token in the form ----
    def serve_dnspod(self, url, query, body, fail):
        f = dict(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))
        if self.command != "POST" or f.get("format") != "json" or not self.headers.get("User-Agent"):
            raise Refused(400, b"bad request")
        if f.get("login_token") != ID + "," + SECRET:
            raise Refused(200, {"status": {"code": "-1", "message": "Login fail, please check login info."}})
        if fail:
            raise Refused(200, {"status": {"code": "-8", "message": "Login fail too many times"}})
        ok = {"code": "1", "message": "Action completed successful"}
        a = url.path.lstrip("/")
        if a == "Domain.List":
            return 200, {"status": ok, "domains": [{"id": 5, "name": "example.org"}, {"id": 99, "name": ZONE}]}
        if f.get("domain_id") != "99":
            raise Refused(200, {"status": {"code": "6", "message": "Domain id invalid"}})
        if a == "Record.Create":
            if f.get("record_line") != "默认":
                raise Refused(200, {"status": {"code": "21", "message": "line"}})
            rid = new_id()
            with lock:
                records.append({"id": rid, "name": f["sub_domain"] + "." + ZONE, "type": f["record_type"],
                                "value": f["value"], "ttl": int(f["ttl"])})
            return 200, {"status": ok, "record": {"id": rid, "name": f["sub_domain"], "status": "enabled"}}
        if a == "Record.Remove":
            with lock:
                found = [r for r in records if r["id"] == f.get("record_id")]
                if not found:
                    raise Refused(200, {"status": {"code": "8", "message": "Record id invalid"}})
                records.remove(found[0])
            return 200, {"status": ok}
        raise Refused(404, b"not found")

    # ---- dnscom: MD5 over the sorted form and the secret ----
    def serve_dnscom(self, url, query, body, fail):
        q = dict(query)
        got = q.pop("hash", "")
        if q.get("apiKey") != ID:
            raise Refused(200, {"code": 10001, "message": "apiKey错误", "data": None})
        if abs(int(q.get("timestamp", "0")) - time.time()) > 300:
            raise Refused(200, {"code": 10002, "message": "timestamp expired", "data": None})
        text = urllib.parse.urlencode(sorted(q.items())) + SECRET
        if not hmac.compare_digest(hashlib.md5(text.encode()).hexdigest(), got):
            raise Refused(200, {"code": 10003, "message": "hash校验失败", "data": None})
        if fail:
            raise Refused(500, b"oops", )
        if url.path == "/api/domain/getsingle":
            if q.get("domainID") != ZONE:
                raise Refused(200, {"code": 20001, "message": "域名不存在", "data": None})
            return 200, {"code": 0, "message": "success", "data": {"domainID": 321, "domains": ZONE}}
        if q.get("domainID") != "321":
            raise Refused(200, {"code": 20001, "message": "域名不存在", "data": None})
        if url.path == "/api/record/create":
            rid = new_id()
            with lock:
                records.append({"id": rid, "name": q["host"] + "." + ZONE, "type": q["type"], "value": q["value"],
                                "ttl": int(q["TTL"])})
            return 200, {"code": 0, "message": "success", "data": {"recordID": int(rid)}}
        if url.path == "/api/record/remove":
            with lock:
                found = [r for r in records if r["id"] == q.get("recordID")]
                if not found:
                    raise Refused(200, {"code": 20002, "message": "记录不存在", "data": None})
                records.remove(found[0])
            return 200, {"code": 0, "message": "success", "data": {}}
        raise Refused(404, b"not found")

    # ---- GoDaddy: sso-key; a PUT replaces the whole record set ----
    def serve_godaddy(self, url, query, body, fail):
        if self.headers.get("Authorization") != "sso-key " + ID + ":" + SECRET:
            raise Refused(401, {"code": "UNABLE_TO_AUTHENTICATE",
                                "message": "Unauthorized : Could not authenticate API key/secret"})
        p = url.path.split("/")
        if len(p) != 7 or p[1:3] != ["v1", "domains"] or p[4] != "records":
            raise Refused(404, {"code": "NOT_FOUND", "message": "route"})
        if p[3] != ZONE:
            raise Refused(404, {"code": "UNKNOWN_DOMAIN", "message": "The given domain is not registered"})
        if fail:
            raise Refused(422, {"code": "INVALID_BODY", "message": "Request body doesn't fulfill schema"})
        rtype, name = p[5], urllib.parse.unquote(p[6])
        fqdn = ZONE if name == "@" else name + "." + ZONE
        with lock:
            current = [r for r in records if r["name"] == fqdn and r["type"] == rtype]
            if self.command == "GET":
                return 200, [{"data": r["value"], "name": name, "ttl": r["ttl"], "type": r["type"]} for r in current]
            if self.command == "PUT":
                new = json.loads(body)
                if not isinstance(new, list) or any(r.get("ttl", 600) < 600 for r in new):
                    raise Refused(422, {"code": "INVALID_BODY", "message": "ttl"})
                for r in current:
                    records.remove(r)
                for r in new:
                    records.append({"id": new_id(), "name": fqdn, "type": r["type"], "value": r["data"],
                                    "ttl": r.get("ttl", 3600)})
                return 200, b""
            if self.command == "DELETE":
                if not current:
                    raise Refused(404, {"code": "NOT_FOUND", "message": "no records"})
                for r in current:
                    records.remove(r)
                return 204, b""
        raise Refused(405, b"")


def main():
    local_server.serve(local_server.listen(Handler, sys.argv[2], sys.argv[3]))


if __name__ == "__main__":
    main()
