"""Independent maker and reader of a keystore's configs row and recovery code.

  keystore_peer.py write DB PASSWORD TIP   inserts a configs row, prints
                                           {"master_key": hex, "code": text}
  keystore_peer.py read DB PASSWORD CODE   prints {"master_key": hex,
                                           "recovered": hex} from the row
                                           (CODE with or without separators)

Settings are the defaults of the recovery wrapping key and nonce.
"""
import json
import os
import sqlite3
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

WRAP_KEY = bytes.fromhex("7c0e4f92d51b8a6e03f7c29d84be1a56")
WRAP_NONCE = bytes.fromhex("5d2a9f063e7b41c8e0a35f6d")


def pad(data, n):
    p = n - len(data) % n
    return data + bytes([p]) * p


def code_text(raw):
    digits = raw.hex().upper()
    lines = [digits[i:i + 16] for i in range(0, len(digits), 16)]
    return "\n".join("-".join(line[j:j + 4] for j in range(0, 16, 4)) for line in lines)


def write(db, password, tip):
    mk = os.urandom(32)
    nonce = os.urandom(12)
    sealed = AESGCM(pad(password.encode(), 32)).encrypt(nonce, mk, None)
    rk = os.urandom(16)
    nonce2 = os.urandom(12)
    copy = AESGCM(pad(rk, 32)).encrypt(nonce2, mk, None)
    code = AESGCM(pad(WRAP_KEY, 16)).encrypt(WRAP_NONCE, rk, None)
    con = sqlite3.connect(db)
    con.execute(
        "INSERT INTO configs (version, uuid, encrypted_master_key, encrypted_cycle_key, salt,"
        " password_tip, show_cert_apply_menu, encrypt_recover_key, encrypt_recover_salt)"
        " VALUES (5, 'peer-uuid', CAST(? AS TEXT), '', CAST(? AS TEXT), ?, 0,"
        " CAST(? AS TEXT), CAST(? AS TEXT))",
        (sealed, nonce, tip, copy, nonce2))
    con.commit()
    print(json.dumps({"master_key": mk.hex(), "code": code_text(code)}))


def read(db, password, code):
    con = sqlite3.connect(db)
    con.text_factory = bytes
    row = con.execute(
        "SELECT encrypted_master_key, salt, encrypt_recover_key, encrypt_recover_salt,"
        " length(CAST(encrypted_master_key AS BLOB)), length(CAST(salt AS BLOB))"
        " FROM configs").fetchone()
    sealed, nonce, copy, nonce2, sealed_len, nonce_len = row
    assert sealed_len == 48 and nonce_len == 12, (sealed_len, nonce_len)
    mk = AESGCM(pad(password.encode(), 32)).decrypt(nonce, sealed, None)
    out = {"master_key": mk.hex(), "recovered": ""}
    if code:
        digits = code.replace("-", "").replace("\n", "")
        rk = AESGCM(pad(WRAP_KEY, 16)).decrypt(WRAP_NONCE, bytes.fromhex(digits), None)
        out["recovered"] = AESGCM(pad(rk, 32)).decrypt(nonce2, copy, None).hex()
    print(json.dumps(out))


if __name__ == "__main__":
    {"write": write, "read": read}[sys.argv[1]](*sys.argv[2:])
