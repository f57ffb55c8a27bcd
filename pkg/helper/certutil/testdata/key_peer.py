"""An independent peer for the key tests: builds SM2 PKCS#8 keys, decrypts
encrypted key PEMs and verifies ML-DSA signatures without the code under test.

  key_peer.py sm2pkcs8 SCALAR_HEX...          -> PEM of each SM2 PKCS#8 key
  key_peer.py decrypt PASSWORD_HEX FILE...    -> per file one line: the hex of
                                                 the decrypted DER, or "error"
  key_peer.py mldsa-verify PUB_HEX MSG_HEX SIG_HEX  -> "ok" or exit 1
"""
import base64
import hashlib
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# The SM2 curve (GB/T 32918.5).
P = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF
A = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC
GX = 0x32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7
GY = 0xBC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0


def ec_add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    (x1, y1), (x2, y2) = p1, p2
    if x1 == x2 and (y1 + y2) % P == 0:
        return None
    if p1 == p2:
        lam = (3 * x1 * x1 + A) * pow(2 * y1, -1, P) % P
    else:
        lam = (y2 - y1) * pow(x2 - x1, -1, P) % P
    x3 = (lam * lam - x1 - x2) % P
    return x3, (lam * (x1 - x3) - y1) % P


def ec_mul(k, point):
    result = None
    while k:
        if k & 1:
            result = ec_add(result, point)
        point = ec_add(point, point)
        k >>= 1
    return result


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def der_int(v):
    return tlv(0x02, v.to_bytes(v.bit_length() // 8 + 1, "big"))


def der_oid(dotted):
    arcs = [int(a) for a in dotted.split(".")]
    out = bytes([40 * arcs[0] + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.insert(0, 0x80 | (arc & 0x7F))
            arc >>= 7
        out += bytes(chunk)
    return tlv(0x06, out)


def pem(kind, der):
    b64 = base64.b64encode(der).decode()
    lines = [b64[i:i + 64] for i in range(0, len(b64), 64)]
    return "-----BEGIN %s-----\n%s\n-----END %s-----\n" % (kind, "\n".join(lines), kind)


def sm2_pkcs8(scalar):
    x, y = ec_mul(scalar, (GX, GY))
    point = b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big")
    curve = der_oid("1.2.156.10197.1.301")
    priv = scalar.to_bytes((scalar.bit_length() + 7) // 8, "big")
    inner = tlv(0x30, der_int(1) + tlv(0x04, priv) + tlv(0xA0, curve) +
                tlv(0xA1, tlv(0x03, b"\x00" + point)))
    alg = tlv(0x30, der_oid("1.2.840.10045.2.1") + curve)
    return tlv(0x30, der_int(0) + alg + tlv(0x04, inner))


def parse(data):
    """One DER element: (tag, content, rest)."""
    tag, n = data[0], data[1]
    pos = 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(data[2:2 + k], "big")
        pos += k
    return tag, data[pos:pos + n], data[pos + n:]


def children(content):
    out = []
    while content:
        tag, c, content = parse(content)
        out.append((tag, c))
    return out


def aes_cbc_decrypt(key, iv, data):
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = dec.update(data) + dec.finalize()
    unpad = padding.PKCS7(128).unpadder()
    return unpad.update(padded) + unpad.finalize()


def decrypt(text, password):
    lines = text.strip().split("\n")
    kind = lines[0][len("-----BEGIN "):-5]
    headers = {}
    body = []
    for line in lines[1:-1]:
        if ": " in line:
            name, value = line.split(": ", 1)
            headers[name] = value
        elif line:
            body.append(line)
    data = base64.b64decode("".join(body))
    if "DEK-Info" in headers:
        assert headers["Proc-Type"] == "4,ENCRYPTED"
        cipher, iv_hex = headers["DEK-Info"].split(",")
        assert cipher == "AES-256-CBC" and iv_hex == iv_hex.lower() and len(iv_hex) == 32
        iv = bytes.fromhex(iv_hex)
        d1 = hashlib.md5(password + iv[:8]).digest()
        d2 = hashlib.md5(d1 + password + iv[:8]).digest()
        return aes_cbc_decrypt(d1 + d2, iv, data)
    assert kind == "ENCRYPTED PRIVATE KEY" and not headers
    _, epki, rest = parse(data)
    assert not rest
    (_, alg), (_, encrypted) = children(epki)
    (_, pbes2_oid), (_, params) = children(alg)
    assert pbes2_oid == der_oid("1.2.840.113549.1.5.13")[2:]
    (_, kdf), (_, scheme) = children(params)
    (_, kdf_oid), (_, kdf_params) = children(kdf)
    assert kdf_oid == der_oid("1.2.840.113549.1.5.12")[2:]
    (_, salt), (_, iterations), (_, prf) = children(kdf_params)
    assert children(prf) == [(0x06, der_oid("1.2.840.113549.2.7")[2:]), (0x05, b"")]
    assert len(salt) == 8 and int.from_bytes(iterations, "big") == 2048
    (_, scheme_oid), (_, iv) = children(scheme)
    assert scheme_oid == der_oid("2.16.840.1.101.3.4.1.42")[2:] and len(iv) == 16
    key = hashlib.pbkdf2_hmac("sha1", password, salt, 2048, 32)
    return aes_cbc_decrypt(key, iv, encrypted)


def mldsa_verify(pub, msg, sig):
    from cryptography.hazmat.primitives.serialization import load_der_public_key
    load_der_public_key(pub).verify(sig, msg)


def main():
    cmd = sys.argv[1]
    if cmd == "sm2pkcs8":
        for scalar in sys.argv[2:]:
            sys.stdout.write(pem("PRIVATE KEY", sm2_pkcs8(int(scalar, 16))))
    elif cmd == "decrypt":
        password = bytes.fromhex(sys.argv[2])
        for name in sys.argv[3:]:
            with open(name) as f:
                try:
                    print(decrypt(f.read(), password).hex())
                except ValueError:
                    print("error")
    elif cmd == "mldsa-verify":
        mldsa_verify(*(bytes.fromhex(a) for a in sys.argv[2:5]))
        sys.stdout.write("ok")
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
