#!/usr/bin/env python3
"""Writes test certificates described by a JSON list on standard input.

Each entry: {"name": file stem, "cn": .., "o": .., "ou": .., "email_attrs": [..],
"issuer": name of an earlier entry (absent: self-signed), "ca": bool,
"key": "ec256" | "ec384" | "rsa2048" | "ed25519" | "reuse:<name>", "hash": "sha256" | "sha1" | ...,
"days_from": int, "days_to": int, "aia": url, "ocsp": url, "crl": url, "ski": bool,
"aki": bool, "dns": [..], "emails": [..], "ips": [..], "policies": [oids],
"serial": int, "bc": bool (write basic constraints, default true), "ku_certsign": bool,
"printable_cn": bool (common name as PrintableString),
"issuer_cn_utf8": text (issuer name written as this one UTF8String common name)}
Files written into the folder given as the first argument: <name>.der, <name>.pem, <name>.key.
"""
import datetime
import ipaddress
import json
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.x509.oid import AuthorityInformationAccessOID, NameOID

HASHES = {"sha1": hashes.SHA1, "sha256": hashes.SHA256, "sha384": hashes.SHA384, "sha512": hashes.SHA512}


def new_key(kind, keys):
    if kind.startswith("reuse:"):
        return keys[kind[6:]]
    if kind == "ec256":
        return ec.generate_private_key(ec.SECP256R1())
    if kind == "ec384":
        return ec.generate_private_key(ec.SECP384R1())
    if kind == "rsa2048":
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    if kind == "ed25519":
        return ed25519.Ed25519PrivateKey.generate()
    raise ValueError(kind)


def name_of(e):
    attrs = []
    if e.get("c"):
        attrs.append(x509.NameAttribute(NameOID.COUNTRY_NAME, e["c"]))
    if e.get("o"):
        attrs.append(x509.NameAttribute(NameOID.ORGANIZATION_NAME, e["o"]))
    if e.get("ou"):
        attrs.append(x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, e["ou"]))
    if e.get("cn") is not None:
        if e.get("printable_cn"):
            attrs.append(x509.NameAttribute(NameOID.COMMON_NAME, e["cn"], _type=x509.name._ASN1Type.PrintableString))
        else:
            attrs.append(x509.NameAttribute(NameOID.COMMON_NAME, e["cn"]))
    for mail in e.get("email_attrs", []):
        attrs.append(x509.NameAttribute(NameOID.EMAIL_ADDRESS, mail))
    return x509.Name(attrs)


def main():
    out = sys.argv[1]
    entries = json.load(sys.stdin)
    keys, certs, names = {}, {}, {}
    now = datetime.datetime.now(datetime.timezone.utc)
    for e in entries:
        key = new_key(e.get("key", "ec256"), keys)
        keys[e["name"]] = key
        subject = name_of(e)
        issuer = e.get("issuer")
        if issuer:
            signer_key, issuer_name, issuer_cert = keys[issuer], certs[issuer].subject, certs[issuer]
            if e.get("issuer_cn_utf8"):
                issuer_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, e["issuer_cn_utf8"])])
        else:
            signer_key, issuer_name, issuer_cert = key, subject, None
        b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer_name)
             .public_key(key.public_key())
             .serial_number(e.get("serial", x509.random_serial_number()))
             .not_valid_before(now + datetime.timedelta(days=e.get("days_from", -1)))
             .not_valid_after(now + datetime.timedelta(days=e.get("days_to", 365))))
        if e.get("bc", True):
            b = b.add_extension(x509.BasicConstraints(ca=e.get("ca", False), path_length=None), critical=True)
        if e.get("ku_certsign") is not None:
            cs = e["ku_certsign"]
            b = b.add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                              data_encipherment=False, key_agreement=False, key_cert_sign=cs,
                                              crl_sign=cs, encipher_only=False, decipher_only=False), critical=True)
        if e.get("ski", True):
            b = b.add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        if e.get("aki", True) and issuer_cert is not None:
            b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(signer_key.public_key()),
                                critical=False)
        access = []
        if e.get("ocsp"):
            access.append(x509.AccessDescription(AuthorityInformationAccessOID.OCSP,
                                                 x509.UniformResourceIdentifier(e["ocsp"])))
        if e.get("aia"):
            access.append(x509.AccessDescription(AuthorityInformationAccessOID.CA_ISSUERS,
                                                 x509.UniformResourceIdentifier(e["aia"])))
        if access:
            b = b.add_extension(x509.AuthorityInformationAccess(access), critical=False)
        if e.get("crl"):
            b = b.add_extension(x509.CRLDistributionPoints([x509.DistributionPoint(
                [x509.UniformResourceIdentifier(e["crl"])], None, None, None)]), critical=False)
        sans = ([x509.DNSName(d) for d in e.get("dns", [])] + [x509.RFC822Name(m) for m in e.get("emails", [])] +
                [x509.IPAddress(ipaddress.ip_address(i)) for i in e.get("ips", [])])
        if sans:
            b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
        if e.get("policies"):
            b = b.add_extension(x509.CertificatePolicies([x509.PolicyInformation(x509.ObjectIdentifier(p), None)
                                                          for p in e["policies"]]), critical=False)
        algo = None if isinstance(signer_key, ed25519.Ed25519PrivateKey) else HASHES[e.get("hash", "sha256")]()
        cert = b.sign(signer_key, algo)
        certs[e["name"]] = cert
        base = out + "/" + e["name"]
        with open(base + ".der", "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.DER))
        with open(base + ".pem", "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        with open(base + ".key", "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))


if __name__ == "__main__":
    main()
