#!/bin/sh
# Makes the certificate fixtures of cert_test.cpp with the openssl command,
# in the folder given as the only argument (replaced as a whole). Every
# certificate is written as NAME.pem and NAME.der; peers.json holds what the
# openssl command and Python's cryptography package say about each of them.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
out=$1
work="$out.tmp.$$"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

der() { openssl x509 -in "$1.pem" -outform DER -out "$1.der"; }
# selfsigned NAME KEY-ARGS... : a self-signed CA from `openssl req -x509`,
# with a new key (-newkey ... -keyout) or a given one (-key FILE).
selfsigned() {
  name=$1; shift
  openssl req -x509 -nodes -days 30 -out "$name.pem" "$@" 2>/dev/null
  der "$name"
}

# An RSA CA with a full subject, and a leaf with every extension the record reads.
selfsigned rsa_ca -newkey rsa:2048 -keyout rsa_ca.key -sha256 \
  -subj "/C=CN/ST=Guangdong/L=Shenzhen/O=Test CA Org/OU=PKI/CN=Test RSA CA/emailAddress=ca@example.com"
openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr 2>/dev/null \
  -subj "/CN=leaf.example/emailAddress=subject@example.com/street=1 Main St/postalCode=518000/serialNumber=SN42"
cat > leaf.ext <<'EXT'
subjectAltName=DNS:a.example,DNS:b.example,email:x@example.com,email:y@example.com,IP:127.0.0.1,IP:::1
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth,clientAuth,1.3.6.1.4.1.311.10.3.12
authorityInfoAccess=OCSP;URI:http://ocsp.example/,caIssuers;URI:http://ca.example/ca.crt
crlDistributionPoints=URI:http://crl.example/ca.crl
basicConstraints=CA:FALSE
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXT
openssl x509 -req -in leaf.csr -CA rsa_ca.pem -CAkey rsa_ca.key -set_serial 256 -days 30 -sha256 \
  -extfile leaf.ext -out leaf.pem 2>/dev/null
der leaf

selfsigned p256 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout p256.key -sha256 -subj "/CN=P-256 CA"
selfsigned p384 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -keyout p384.key -sha384 -subj "/CN=P-384 CA"
selfsigned p521 -newkey ec -pkeyopt ec_paramgen_curve:P-521 -keyout p521.key -sha512 -subj "/CN=P-521 CA"
selfsigned brainpool -newkey ec -pkeyopt ec_paramgen_curve:brainpoolP256r1 -keyout brainpool.key -subj "/CN=Brainpool"
selfsigned ed25519 -newkey ed25519 -keyout ed25519.key -subj "/CN=Ed25519 CA"
selfsigned sha1_ca -key rsa_ca.key -sha1 -subj "/CN=SHA-1 CA"
selfsigned pss -key rsa_ca.key -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest -subj "/CN=PSS CA"
selfsigned pss_salt20 -key rsa_ca.key -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20 -subj "/CN=PSS 20"
selfsigned pss_key -newkey rsa-pss -pkeyopt rsa_keygen_bits:2048 -keyout pss_key.key -sha256 -subj "/CN=RSA-PSS key"
selfsigned punycode -key p256.key -subj "/CN=xn--bcher-kva.example"
selfsigned bad_punycode -key p256.key -subj "/CN=xn--a-9.example"

openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsa.param 2>/dev/null
openssl genpkey -paramfile dsa.param -out dsa.key 2>/dev/null
selfsigned dsa -key dsa.key -sha256 -subj "/CN=DSA CA"

# SM2, signed with the SM2 ID the server uses, and with another ID.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out sm2.key 2>/dev/null
selfsigned sm2 -key sm2.key -sm3 -sigopt distid:1234567812345678 -subj "/CN=SM2 CA/O=SM2 Org"
selfsigned sm2_other_id -key sm2.key -sm3 -sigopt distid:1234567812345679 -subj "/CN=SM2 other ID"

# Certificates from a CSR without the CA's extensions: version 1 (no
# extensions at all) and version 3 without basic constraints.
openssl req -new -key leaf.key -subj "/CN=v1" -out v1.csr
openssl x509 -req -in v1.csr -key leaf.key -set_serial 0 -days 30 -sha256 -out v1.pem 2>/dev/null
der v1
openssl x509 -req -in v1.csr -key leaf.key -set_serial -5 -days 30 -sha256 -out negative_serial.pem 2>/dev/null
der negative_serial
printf 'keyUsage=digitalSignature\n' > ee.ext
openssl x509 -req -in v1.csr -key leaf.key -set_serial 7 -days 30 -sha256 -extfile ee.ext -out ee_v3.pem 2>/dev/null
der ee_v3

# Basic constraints without the CA flag but with a path length, and the
# decipher-only key usage (the bit in the bit string's second octet).
printf 'basicConstraints=CA:FALSE,pathlen:0\nkeyUsage=digitalSignature,keyAgreement,decipherOnly\n' > pathlen.ext
openssl x509 -req -in v1.csr -CA rsa_ca.pem -CAkey rsa_ca.key -set_serial 11 -days 30 -extfile pathlen.ext \
  -out pathlen.pem 2>/dev/null
der pathlen

# An X25519 key certified by the RSA CA.
openssl genpkey -algorithm X25519 -out x25519.key
openssl pkey -in x25519.key -pubout -out x25519.pub
openssl x509 -req -in v1.csr -CA rsa_ca.pem -CAkey rsa_ca.key -force_pubkey x25519.pub -set_serial 9 -days 30 \
  -out x25519.pem 2>/dev/null
der x25519

# Bundles and other wrappings of the leaf and the CA.
openssl crl2pkcs7 -nocrl -certfile leaf.pem -certfile rsa_ca.pem -outform DER -out bundle.p7b
openssl base64 -in leaf.der -out leaf.b64
openssl base64 -in leaf.pem -out leaf_pem.b64

# The peers' view: openssl's fingerprints, dates and SubjectPublicKeyInfo
# DER of each certificate, merged with Python's reading into peers.json.
for pem in *.pem; do
  name=${pem%.pem}
  openssl x509 -in "$pem" -noout -fingerprint -sha1 -startdate -enddate -dateopt iso_8601 > "$name.x509.txt"
  openssl x509 -in "$pem" -noout -pubkey | openssl pkey -pubin -outform DER -out "$name.spki"
done
openssl dgst -sha256 -r ./*.der > sha256.txt
python3 -W ignore "$here/cert_peer.py" . > peers.json

cd ..
rm -rf "$out"
mv "$work" "$out"
