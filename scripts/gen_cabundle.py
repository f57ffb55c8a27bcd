#!/usr/bin/env python3
"""Writes the built-in CA bundle from the root certificates of Debian's
ca-certificates package and our brand table.

    python3 scripts/gen_cabundle.py [--roots DIR] [--version YYYYMMDDhhmmss]

Reads every *.crt of DIR (default /usr/share/ca-certificates/mozilla), looks
each certificate's SHA-1 up in resources/cabundle/brands.tsv and writes
resources/cabundle/ca_bundle.pem:

    ## CacheVersion: <14-digit stamp>
    ## <brand name>; <brand group>; <certificate name>
    -----BEGIN CERTIFICATE-----
    ...

The certificate name is the subject's common name (the last one), else its
first organization, else its first organizational unit. A root missing from
the table is named "Other; Other" and reported on standard error.
"""
import argparse
import datetime
import glob
import hashlib
import os
import sys
import warnings

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.x509.oid import NameOID

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = os.path.join(ROOT, "resources", "cabundle", "brands.tsv")
OUTPUT = os.path.join(ROOT, "resources", "cabundle", "ca_bundle.pem")


def cert_name(cert):
    def values(oid):
        return [a.value for a in cert.subject.get_attributes_for_oid(oid)]
    cn = values(NameOID.COMMON_NAME)
    if cn and cn[-1]:
        return cn[-1]
    o = values(NameOID.ORGANIZATION_NAME)
    if o and o[0]:
        return o[0]
    ou = values(NameOID.ORGANIZATIONAL_UNIT_NAME)
    return ou[0] if ou else ""


def read_table():
    table = {}
    with open(TABLE, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            sha1, name, group = line.rstrip("\n").split("\t")[:3]
            if ";" in name + group:
                sys.exit(f"brands.tsv: ';' in a brand name or group: {line!r}")
            table[sha1] = (name, group)
    return table


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--roots", default="/usr/share/ca-certificates/mozilla")
    parser.add_argument("--version", default=datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d%H%M%S"))
    args = parser.parse_args()
    if len(args.version) != 14 or not args.version.isdigit():
        sys.exit("--version must be 14 digits")
    warnings.simplefilter("ignore")  # a few old roots carry serials that newer rules dislike
    table = read_table()
    out = [f"## CacheVersion: {args.version}\n"]
    files = sorted(glob.glob(os.path.join(args.roots, "*.crt")))
    if not files:
        sys.exit(f"no certificates in {args.roots}")
    for path in files:
        with open(path, "rb") as f:
            cert = x509.load_pem_x509_certificate(f.read())
        der = cert.public_bytes(serialization.Encoding.DER)
        sha1 = hashlib.sha1(der).hexdigest().upper()
        name = cert_name(cert)
        if "\n" in name or name != name.strip():
            sys.exit(f"{path}: certificate name {name!r} cannot stand in a header")
        if sha1 not in table:
            print(f"{os.path.basename(path)} ({sha1}) is not in brands.tsv: named Other", file=sys.stderr)
        brand, group = table.get(sha1, ("Other", "Other"))
        out.append(f"## {brand}; {group}; {name}\n")
        out.append(cert.public_bytes(serialization.Encoding.PEM).decode("ascii"))
    with open(OUTPUT, "w", encoding="utf-8", newline="\n") as f:
        f.writelines(out)
    print(f"wrote {len(files)} certificates to {OUTPUT}")


if __name__ == "__main__":
    main()
