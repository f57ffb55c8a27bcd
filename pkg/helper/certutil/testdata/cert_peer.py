"""Prints one JSON object with what the peers say about each certificate
fixture NAME.der in the folder given as argument, in the record's terms:
openssl's SHA-1 fingerprint and dates (NAME.x509.txt) and SHA-256 digest
(sha256.txt), the SHA-1 and pin of openssl's SubjectPublicKeyInfo DER
(NAME.spki), and the decimal serial, issuer name hash and key identifier
hashes as the Python cryptography package reads the certificate."""
import base64
import hashlib
import json
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import dsa


def sha1(data):
    return hashlib.sha1(data).hexdigest().upper()


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


folder = sys.argv[1]
sha256 = {}
for line in read(os.path.join(folder, "sha256.txt")).splitlines():
    digest, name = line.split(" ", 1)
    sha256[os.path.basename(name.lstrip("*"))[: -len(".der")]] = digest.upper()

peers = {}
for file in sorted(os.listdir(folder)):
    if not file.endswith(".der"):
        continue
    name = file[: -len(".der")]
    cert = x509.load_der_x509_certificate(read(os.path.join(folder, file), "rb"))

    def ext(cls):
        try:
            return cert.extensions.get_extension_for_class(cls).value
        except x509.ExtensionNotFound:
            return None

    info = {}
    for line in read(os.path.join(folder, name + ".x509.txt")).splitlines():
        key, value = line.split("=", 1)
        info[key] = value
    spki = read(os.path.join(folder, name + ".spki"), "rb")
    peer = {
        "sha1": info["sha1 Fingerprint"].replace(":", ""),
        "sha256": sha256[name],
        "not_before": info["notBefore"].replace(" ", "T"),
        "not_after": info["notAfter"].replace(" ", "T"),
        "pub_key_sha1": sha1(spki),
        "pub_sha256_pin": base64.b64encode(hashlib.sha256(spki).digest()).decode(),
        "serial_number": str(cert.serial_number),
        "issuer_hash": sha1(cert.issuer.public_bytes()),
    }
    try:
        ski = ext(x509.SubjectKeyIdentifier)
        aki = ext(x509.AuthorityKeyIdentifier)
        peer["subject_key_id"] = sha1(ski.key_identifier if ski else b"")
        peer["authority_key_id"] = sha1(aki.key_identifier if aki and aki.key_identifier else b"")
    except ValueError:
        pass  # extensions this package refuses to read (path length without the CA flag)
    if name == "dsa":
        key = cert.public_key()
        assert isinstance(key, dsa.DSAPublicKey)
        peer["dsa_y_bits"] = key.public_numbers().y.bit_length()
    peers[name] = peer
print(json.dumps(peers, indent=1))
