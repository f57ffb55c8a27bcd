"""Independent reader of what the key store writes (Python's cryptography).

  key_peer.py unseal MASTER_HEX FILE     FILE holds a stored key PEM encrypted
                                         with the master key; prints {"kind",
                                         "size", "sha1"}: sha1 is the upper-case
                                         SHA-1 of the key's unencrypted PEM
                                         text in its traditional form
  key_peer.py open MASTER_HEX NONCE_HEX SEALED_HEX
                                         prints {"plain": text} of an AES-GCM
                                         sealed value
  key_peer.py pin FILE                   prints {"pin"}: base64 SHA-256 of the
                                         SubjectPublicKeyInfo of a PEM key
"""
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def main():
    cmd = sys.argv[1]
    if cmd == "unseal":
        master = bytes.fromhex(sys.argv[2])
        key = serialization.load_pem_private_key(open(sys.argv[3], "rb").read(), password=master)
        plain = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                  serialization.NoEncryption())
        kind = "RSA" if isinstance(key, rsa.RSAPrivateKey) else "ECDSA" if isinstance(key, ec.EllipticCurvePrivateKey) else "other"
        print(json.dumps({"kind": kind, "size": key.key_size, "sha1": hashlib.sha1(plain).hexdigest().upper()}))
    elif cmd == "open":
        master, nonce, sealed = (bytes.fromhex(a) for a in sys.argv[2:5])
        print(json.dumps({"plain": AESGCM(master).decrypt(nonce, sealed, None).decode()}))
    elif cmd == "pin":
        key = serialization.load_pem_private_key(open(sys.argv[2], "rb").read(), password=None)
        spki = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        print(json.dumps({"pin": base64.b64encode(hashlib.sha256(spki).digest()).decode()}))


main()
