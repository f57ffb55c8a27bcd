#!/usr/bin/python3
"""Checks JWS bodies and JWK thumbprints with jwcrypto, independently of the client.

Reads a JSON list on standard input; each case has "body" (the flattened JWS
text), "pem" (the signer's public key), "payload", "thumbprint" (ours) and
"alg", "nonce", "url" and either "kid" or nothing (then the header must carry
the key's JWK). Writes one line per case: "ok" or what is wrong.
"""
import json
import sys

from jwcrypto import jwk, jws
from jwcrypto.common import base64url_decode


def check(case):
    key = jwk.JWK.from_pem(case["pem"].encode())
    if key.thumbprint() != case["thumbprint"]:
        return "thumbprint %s, jwcrypto says %s" % (case["thumbprint"], key.thumbprint())
    body = json.loads(case["body"])
    if list(body.keys()) != ["protected", "payload", "signature"]:
        return "members %r" % list(body.keys())
    for v in body.values():
        if "=" in v:
            return "padding in %r" % v
    header = json.loads(base64url_decode(body["protected"]))
    want = ["alg", "kid" if case.get("kid") else "jwk", "nonce", "url"]
    if list(header.keys()) != want:
        return "header members %r" % list(header.keys())
    if header["alg"] != case["alg"] or header["nonce"] != case["nonce"] or header["url"] != case["url"]:
        return "header values %r" % header
    if case.get("kid"):
        if header["kid"] != case["kid"]:
            return "kid %r" % header["kid"]
    else:
        carried = jwk.JWK(**header["jwk"])
        if carried.thumbprint() != key.thumbprint():
            return "header JWK is another key"
    token = jws.JWS()
    token.deserialize(case["body"])
    try:
        token.verify(key, alg=case["alg"])
    except Exception as e:  # noqa: BLE001 - any failure is the answer
        return "signature does not verify: %r" % e
    if token.payload.decode() != case["payload"]:
        return "payload %r" % token.payload
    return "ok"


for c in json.load(sys.stdin):
    print(check(c))
