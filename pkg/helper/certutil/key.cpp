/*
 * Converts keys held as OpenSSL EVP_PKEY objects, or as post-quantum keys, between DER structures
 * and PEM blocks, and summarises them as PrivateKey records. ParsePrivateKey tells PKCS#1, SEC 1
 * and PKCS#8 apart by the tag of the second DER element, then hands the bytes to OpenSSL's
 * decoder. For encoding, EC and SM2 structures are built here from the kCurves table, the padded
 * private value and a recomputed public point; OpenSSL is asked only for RSA's PKCS#1 form. A
 * password adds either legacy PEM encryption or, for SM2, a PBES2 EncryptedPrivateKeyInfo.
 * ParsePrivateKeyi combines these into one record.
 */
#include "pkg/helper/certutil/key.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <array>

#include <fmt/format.h>

#include "codes/codes.h"
#include "pkg/base/log.h"
#include "pkg/helper/certutil/algo.h"
#include "pkg/helper/certutil/der.h"
#include "pkg/helper/certutil/hex.h"
#include "pkg/helper/crypto.h"

namespace certutil {
namespace {

constexpr std::string_view kOidRSAEncryption = "1.2.840.113549.1.1.1";
constexpr std::string_view kOidECPublicKey = "1.2.840.10045.2.1";
constexpr std::string_view kOidPBES2 = "1.2.840.113549.1.5.13";
constexpr std::string_view kOidPBKDF2 = "1.2.840.113549.1.5.12";
constexpr std::string_view kOidHMACWithSHA1 = "1.2.840.113549.2.7";
constexpr std::string_view kOidAES256CBC = "2.16.840.1.101.3.4.1.42";

// Written into the PBKDF2 parameters, so a reader derives the same key.
constexpr int kPBKDF2Iterations = 2048;

struct Curve {
  int nid;
  std::string_view oid;
  size_t size;  // octets of a coordinate and of the private value
  int bits;
};

// Coordinate sizes are the bit sizes rounded up to octets. 521 bits need 66 octets, so the largest
// uncompressed point is 1 + 2*66 = 133 bytes, the buffer size ECPoint uses.
constexpr std::array<Curve, 5> kCurves = {{
    {NID_secp224r1, "1.3.132.0.33", 28, 224},
    {NID_X9_62_prime256v1, "1.2.840.10045.3.1.7", 32, 256},
    {NID_secp384r1, "1.3.132.0.34", 48, 384},
    {NID_secp521r1, "1.3.132.0.35", 66, 521},
    {NID_sm2, "1.2.156.10197.1.301", 32, 256},
}};

// The curve of an EC or SM2 key, when it is one of kCurves.
const Curve* CurveOf(const EVP_PKEY* key) {
  // An SM2 key may report as "SM2" or as "EC" on the SM2 group; both are resolved through the
  // group name.
  if (!EVP_PKEY_is_a(key, "EC") && !EVP_PKEY_is_a(key, "SM2")) return nullptr;
  char name[80];
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1) return nullptr;
  int nid = OBJ_sn2nid(name);
  // Group names are either short names known to OBJ_sn2nid or NIST names such as "P-256", which
  // EC_curve_nist2nid maps.
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  for (const auto& c : kCurves)
    if (c.nid == nid) return &c;
  return nullptr;
}

// In the current message language.
base::Error UnsupportedKeyType() { return base::Error(codes::Message("不支持的秘钥类型").Tr()); }

base::Error OpensslError(std::string_view what) {
  return base::Error(fmt::format("{}: {}", what, base::OpensslErrorText()));
}

// A BIGNUM parameter of key as a big-endian magnitude padded to size octets
// (size 0: no padding). Fails when the value does not fit.
base::Result<std::string> BnParam(const EVP_PKEY* key, const char* name, size_t size = 0) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return base::Fail(OpensslError(name));
  base::BignumPtr bn(raw);
  // Example: a 31-byte private value with size 32 gets one leading zero octet, while with size 0
  // it stays 31 bytes.
  size_t n = size ? size : static_cast<size_t>(BN_num_bytes(bn.get()));
  if (static_cast<size_t>(BN_num_bytes(bn.get())) > n)
    return base::Fail(fmt::format("{} does not fit the curve", name));
  std::string out(n, '\0');
  // n is 0 only for a zero value with no padding, and that yields an empty string.
  if (n > 0 && BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()),
                            static_cast<int>(n)) < 0)
    return base::Fail(OpensslError(name));
  return out;
}

bool HasPrivate(const EVP_PKEY* key) {
  BIGNUM* raw = nullptr;
  // Only probes for the private value. The BIGNUM is wiped and freed at once, and BN_clear_free
  // ignores null when there is no value.
  bool has = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) == 1;
  BN_clear_free(raw);
  if (!has) ERR_clear_error();  // a public key: not an error worth keeping
  return has;
}

// The uncompressed point 04 || x || y of an EC or SM2 key. For a private
// key the point is computed from the private value, so that a stored public
// key that does not belong to it, or one in compressed form, never shapes
// the encoding.
base::Result<std::string> ECPoint(const EVP_PKEY* key, const Curve& curve) {
  // A null group falls through to a null point, so both failures report the same error.
  base::EcGroupPtr group(EC_GROUP_new_by_curve_name(curve.nid));
  base::EcPointPtr point(group ? EC_POINT_new(group.get()) : nullptr);
  if (!point) return base::Fail(OpensslError("EC point"));
  if (HasPrivate(key)) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
      return base::Fail(OpensslError("EC private value"));
    std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> priv(raw, BN_clear_free);
    // Computes priv × G, the public point that belongs to the private value.
    if (EC_POINT_mul(group.get(), point.get(), priv.get(), nullptr, nullptr, nullptr) != 1)
      return base::Fail(OpensslError("EC public point"));
  } else {
    unsigned char buf[1 + 2 * 66];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) != 1 ||
        EC_POINT_oct2point(group.get(), point.get(), buf, len, nullptr) != 1)
      return base::Fail(OpensslError("EC public point"));
  }
  // Exactly 1 + 2*size bytes; point2oct must fill them all, otherwise the call fails.
  std::string out(1 + 2 * curve.size, '\0');
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(out.data()), out.size(),
                         nullptr) != out.size())
    return base::Fail(OpensslError("EC public point"));
  return out;
}

// An all-zero input gives an empty string.
std::string StripLeadingZeros(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  return std::string(v.substr(i));
}

// ECPrivateKey of SEC 1: version 1, the private value as given, the curve
// when curve_oid is not empty, the public point.
std::string ECPrivateKeyDER(std::string_view priv, std::string_view curve_oid,
                            std::string_view point) {
  // SEC 1 version 1; the [0] curve field is optional and the [1] public point is always present.
  std::vector<std::string> parts = {der::Integer(1), der::OctetString(priv)};
  if (!curve_oid.empty()) parts.push_back(der::Explicit(0, der::Oid(curve_oid)));
  parts.push_back(der::Explicit(1, der::BitString(point)));
  return der::Sequence(parts);
}

// PrivateKeyInfo version 0, the algorithm as given, and the inner key in an OCTET STRING.
std::string PKCS8DER(std::string_view algorithm, std::string_view key) {
  return der::Sequence({der::Integer(0), algorithm, der::OctetString(key)});
}

struct ECKeyParts {
  const Curve* curve;
  std::string priv;  // padded to the curve's size
  std::string point;
};

base::Result<ECKeyParts> ECParts(const EVP_PKEY* key) {
  const Curve* curve = CurveOf(key);
  if (curve == nullptr) return base::Fail("unsupported elliptic curve");
  ECKeyParts parts{curve, {}, {}};
  // Padded to the curve size, so a short value on P-256 still gives 32 octets.
  TL_ASSIGN_OR_RETURN(parts.priv, BnParam(key, OSSL_PKEY_PARAM_PRIV_KEY, curve->size));
  TL_ASSIGN_OR_RETURN(parts.point, ECPoint(key, *curve));
  return parts;
}

// SEC 1 as the "EC PRIVATE KEY" block holds it.
base::Result<std::string> MarshalECPrivateKey(const EVP_PKEY* key) {
  TL_ASSIGN_OR_RETURN(ECKeyParts p, ECParts(key));
  return ECPrivateKeyDER(p.priv, p.curve->oid, p.point);
}

std::string ECAlgorithm(const Curve& curve) {
  return der::Sequence({der::Oid(kOidECPublicKey), der::Oid(curve.oid)});
}

// PKCS#8 of an ECDSA key: the curve in the algorithm, none inside.
base::Result<std::string> MarshalECPKCS8(const EVP_PKEY* key) {
  TL_ASSIGN_OR_RETURN(ECKeyParts p, ECParts(key));
  // The empty OID leaves out the inner [0] curve field, since the outer algorithm already names
  // the curve.
  return PKCS8DER(ECAlgorithm(*p.curve), ECPrivateKeyDER(p.priv, "", p.point));
}

// SM2 PKCS#8: the private value without leading zero octets and the curve
// inside too.
base::Result<std::string> MarshalSM2PKCS8(const EVP_PKEY* key) {
  TL_ASSIGN_OR_RETURN(ECKeyParts p, ECParts(key));
  return PKCS8DER(ECAlgorithm(*p.curve),
                  ECPrivateKeyDER(StripLeadingZeros(p.priv), p.curve->oid, p.point));
}

base::Result<std::string> MarshalPKCS1PrivateKey(const EVP_PKEY* key) {
  // OpenSSL's PKCS#1 is the standard DER of the key's values.
  OSSL_ENCODER_CTX* raw = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER",
                                                        "type-specific", nullptr);
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(raw,
                                                                         OSSL_ENCODER_CTX_free);
  unsigned char* data = nullptr;
  size_t len = 0;
  // Having no encoder for the key's type counts as a failure, not as empty output.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 ||
      OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1)
    return base::Fail(OpensslError("encode PKCS#1 private key"));
  std::string out(reinterpret_cast<char*>(data), len);
  // Wiped before freeing because it holds private values.
  OPENSSL_clear_free(data, len);
  return out;
}

base::Result<std::string> MarshalPKCS1PublicKey(const EVP_PKEY* key) {
  // Unpadded magnitudes, since BnParam is called with size 0.
  TL_ASSIGN_OR_RETURN(std::string n, BnParam(key, OSSL_PKEY_PARAM_RSA_N));
  TL_ASSIGN_OR_RETURN(std::string e, BnParam(key, OSSL_PKEY_PARAM_RSA_E));
  return der::Sequence({der::UnsignedInteger(n), der::UnsignedInteger(e)});
}

base::Result<std::string> MarshalRSAPublicKeyInfo(const EVP_PKEY* key) {
  TL_ASSIGN_OR_RETURN(std::string pkcs1, MarshalPKCS1PublicKey(key));
  return der::Sequence({der::Sequence({der::Oid(kOidRSAEncryption), der::Null()}),
                        der::BitString(pkcs1)});
}

base::Result<std::string> AES256CBCEncrypt(std::string_view key, std::string_view iv,
                                           std::string_view plain) {
  base::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // CBC padding adds 1 to 16 bytes, so plain + 16 is always enough: 48 bytes in give 64 out, and
  // the string is cut to the real length below.
  std::string out(plain.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1)
    return base::Fail(OpensslError("AES-256-CBC"));
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// Legacy PEM encryption: AES-256-CBC under the key that OpenSSL's MD5-based
// derivation gives for the password and the IV's first 8 octets.
base::Result<pem::Block> LegacyEncrypt(pem::Block block, std::string_view password) {
  std::string iv = helper::GenerateRandomKey(16);
  unsigned char key[32];
  // The IV doubles as the salt, of which EVP_BytesToKey reads the first 8 bytes. It runs one
  // iteration and must yield the full 32-byte AES key.
  if (EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), reinterpret_cast<const unsigned char*>(iv.data()),
                     reinterpret_cast<const unsigned char*>(password.data()),
                     static_cast<int>(password.size()), 1, key, nullptr) != 32)
    return base::Fail(OpensslError("derive PEM key"));
  auto encrypted = AES256CBCEncrypt({reinterpret_cast<char*>(key), sizeof key}, iv, block.bytes);
  OPENSSL_cleanse(key, sizeof key);
  if (!encrypted) return base::Fail(encrypted.error());
  block.bytes = std::move(*encrypted);
  // The DEK-Info header carries the IV in lower-case hex, which a reader needs to derive the same
  // key again.
  block.headers = {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-256-CBC," + HexEncode(iv)}};
  return block;
}

// EncryptedPrivateKeyInfo with PBES2: PBKDF2-HMAC-SHA1 (8-octet salt, 2048
// iterations, the PRF written out) and AES-256-CBC.
base::Result<std::string> EncryptPKCS8(std::string_view pkcs8, std::string_view password) {
  // A fresh 8-byte salt and 16-byte IV are drawn on every call, so the output differs each time.
  std::string salt = helper::GenerateRandomKey(8);
  std::string iv = helper::GenerateRandomKey(16);
  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), kPBKDF2Iterations, EVP_sha1(), sizeof key,
                        key) != 1)
    return base::Fail(OpensslError("PBKDF2"));
  auto encrypted = AES256CBCEncrypt({reinterpret_cast<char*>(key), sizeof key}, iv, pkcs8);
  OPENSSL_cleanse(key, sizeof key);
  if (!encrypted) return base::Fail(encrypted.error());
  // PBKDF2 parameters: the salt, the iteration count and the HMAC-SHA1 PRF with NULL parameters.
  std::string kdf = der::Sequence(
      {der::Oid(kOidPBKDF2),
       der::Sequence({der::OctetString(salt), der::Integer(kPBKDF2Iterations),
                      der::Sequence({der::Oid(kOidHMACWithSHA1), der::Null()})})});
  std::string scheme = der::Sequence({der::Oid(kOidAES256CBC), der::OctetString(iv)});
  return der::Sequence({der::Sequence({der::Oid(kOidPBES2), der::Sequence({kdf, scheme})}),
                        der::OctetString(*encrypted)});
}

// Decodes all of data as a private key of the given structure ("type-specific"
// or "PrivateKeyInfo") and key type (nullptr: any).
base::EvpPkeyPtr DecodeKey(std::string_view data, const char* structure, const char* type) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* raw = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, type,
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr);
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> ctx(raw,
                                                                         OSSL_DECODER_CTX_free);
  if (!ctx) return nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t left = data.size();
  int ok = OSSL_DECODER_from_data(ctx.get(), &p, &left);
  // Ownership is taken before the checks, so a key that was decoded but rejected is still freed.
  base::EvpPkeyPtr key(pkey);
  // Decoder attempts can leave errors queued even on success, so the queue is cleared here.
  ERR_clear_error();
  // Trailing bytes after the key make the whole input count as not a key.
  if (ok != 1 || left != 0) return nullptr;
  return key;
}

}  // namespace

KeyKind KindOf(const EVP_PKEY* key) {
  if (key == nullptr) return KeyKind::kNone;
  if (EVP_PKEY_is_a(key, "RSA")) return KeyKind::kRSA;
  // A key on the SM2 curve is kSM2 even when OpenSSL types it as EC; curves outside kCurves fall
  // to kOther.
  if (const Curve* c = CurveOf(key)) return c->nid == NID_sm2 ? KeyKind::kSM2 : KeyKind::kECDSA;
  return KeyKind::kOther;
}

KeyObject::KeyObject(base::EvpPkeyPtr key) : evp_(key.release(), EVP_PKEY_free) {}

KeyObject::KeyObject(PQCPrivateKey key) : pqc_(std::move(key)) {}

KeyKind KeyObject::Kind() const {
  // A post-quantum key takes precedence over evp_.
  if (pqc_) return KeyKind::kMLDSA;
  return KindOf(evp_.get());
}

// SubjectPublicKeyInfo: id-ecPublicKey with the named curve, then the uncompressed point as a BIT
// STRING.
base::Result<std::string> MarshalECPublicKey(const EVP_PKEY* key) {
  const Curve* curve = CurveOf(key);
  if (curve == nullptr) return base::Fail("unsupported elliptic curve");
  TL_ASSIGN_OR_RETURN(std::string point, ECPoint(key, *curve));
  return der::Sequence({ECAlgorithm(*curve), der::BitString(point)});
}

// For example, code and 256 give AlgoName(code) followed by ":256".
std::string GenPrivateKeyInfo(int code, int size) {
  return fmt::format("{}:{}", AlgoName(code), size);
}

// Returns a default value on any encoding failure. Strength is the RSA modulus bits or the curve's
// bits from kCurves, and the hash is over the public key DER.
KeyTypeAndStrength GetPrivateKeyTypeAndStrength(const KeyObject& key) {
  switch (key.Kind()) {
    case KeyKind::kRSA: {
      auto spki = MarshalRSAPublicKeyInfo(key.evp());
      if (!spki) return {};
      return {AlgoRSA, EVP_PKEY_get_bits(key.evp()), helper::HashString(*spki)};
    }
    case KeyKind::kECDSA: {
      auto spki = MarshalECPublicKey(key.evp());
      if (!spki) return {};
      // CurveOf cannot be null here, because MarshalECPublicKey has already succeeded with it.
      return {AlgoECDSA, CurveOf(key.evp())->bits, helper::HashString(*spki)};
    }
    case KeyKind::kSM2: {
      auto spki = MarshalECPublicKey(key.evp());
      if (!spki) {
        base::log::Error("GetPrivateKeyTypeAndStrength.MarshalSm2PublicKey: {}",
                         spki.error().message());
        return {};
      }
      return {AlgoSM2, CurveOf(key.evp())->bits, helper::HashString(*spki)};
    }
    case KeyKind::kMLDSA:
      return {AlgoMLDSA, key.pqc()->KeyStrength(), helper::HashString(key.pqc()->PublicKey.der)};
    default:
      return {};
  }
}

base::Result<KeyObject> ParsePrivateKey(std::string_view der) {
  // OpenSSL's decoders take their structure names as hints only, so the form
  // is told from the DER first: all three are a SEQUENCE that starts with an
  // INTEGER, followed by an INTEGER (PKCS#1), an OCTET STRING (SEC 1) or the
  // AlgorithmIdentifier SEQUENCE (PKCS#8).
  uint8_t second = 0;
  // For example, PKCS#8 is SEQUENCE { INTEGER 0, SEQUENCE ..., ... }, so second becomes the
  // SEQUENCE tag. Input that is not such a SEQUENCE leaves second at zero and reaches the default
  // case.
  if (auto whole = der::ParseOne(der); whole && whole->tag == der::kSequence) {
    der::Reader body(whole->content);
    // A SEQUENCE holding only the INTEGER leaves second at zero.
    if (body.Next(der::kInteger) && !body.empty()) {
      if (auto next = body.Next()) second = next->tag;
    }
  }
  base::EvpPkeyPtr key;
  switch (second) {
    case der::kInteger:
      key = DecodeKey(der, "type-specific", "RSA");
      if (KindOf(key.get()) == KeyKind::kRSA) return KeyObject(std::move(key));
      break;
    case der::kOctetString:
      key = DecodeKey(der, "type-specific", "EC");
      // Only non-SM2 curves are accepted in SEC 1 form here; an SM2 key decoded this way reports
      // kSM2 and falls through to failure.
      if (KindOf(key.get()) == KeyKind::kECDSA) return KeyObject(std::move(key));
      break;
    case der::kSequence: {
      // RSA, the NIST curves and the SM2 curve, and the two Edwards and
      // Montgomery kinds a PKCS#8 reader commonly knows.
      key = DecodeKey(der, "PrivateKeyInfo", nullptr);
      KeyKind kind = KindOf(key.get());
      // Ed25519 and X25519 keys are accepted even though KindOf gives kOther for them.
      if (kind == KeyKind::kRSA || kind == KeyKind::kECDSA || kind == KeyKind::kSM2 ||
          (key && (EVP_PKEY_is_a(key.get(), "ED25519") || EVP_PKEY_is_a(key.get(), "X25519"))))
        return KeyObject(std::move(key));
      break;
    }
    default:
      break;
  }
  return base::Fail("unsupported private key format");
}

base::Result<pem::Block> PrivateKeyToBlock(const KeyObject& key, std::string_view password,
                                           bool pkcs8) {
  pem::Block block;
  switch (key.Kind()) {
    case KeyKind::kRSA: {
      TL_ASSIGN_OR_RETURN(std::string pkcs1, MarshalPKCS1PrivateKey(key.evp()));
      if (pkcs8) {
        block = {"PRIVATE KEY", {},
                 PKCS8DER(der::Sequence({der::Oid(kOidRSAEncryption), der::Null()}), pkcs1)};
        // pkcs1 has been copied into the PKCS#8 DER, so the copy left behind is wiped.
        OPENSSL_cleanse(pkcs1.data(), pkcs1.size());
      } else {
        block = {"RSA PRIVATE KEY", {}, std::move(pkcs1)};
      }
      break;
    }
    case KeyKind::kECDSA: {
      if (pkcs8) {
        TL_ASSIGN_OR_RETURN(std::string der, MarshalECPKCS8(key.evp()));
        block = {"PRIVATE KEY", {}, std::move(der)};
      } else {
        TL_ASSIGN_OR_RETURN(std::string der, MarshalECPrivateKey(key.evp()));
        block = {"EC PRIVATE KEY", {}, std::move(der)};
      }
      break;
    }
    case KeyKind::kSM2: {
      // SM2 is always PKCS#8 whatever pkcs8 says. With a password it becomes a PBES2
      // EncryptedPrivateKeyInfo instead of using legacy PEM encryption, and the plain DER is wiped
      // after encrypting.
      TL_ASSIGN_OR_RETURN(std::string der, MarshalSM2PKCS8(key.evp()));
      if (password.empty()) return pem::Block{"PRIVATE KEY", {}, std::move(der)};
      auto encrypted = EncryptPKCS8(der, password);
      OPENSSL_cleanse(der.data(), der.size());
      if (!encrypted) return base::Fail(encrypted.error());
      return pem::Block{"ENCRYPTED PRIVATE KEY", {}, std::move(*encrypted)};
    }
    case KeyKind::kMLDSA:
      // The label is the key's Algo followed by " PRIVATE KEY", and the bytes are the stored
      // private key unchanged.
      block = {key.pqc()->Algo + " PRIVATE KEY", {}, key.pqc()->PrivateKey};
      break;
    default:
      return base::Fail(UnsupportedKeyType());
  }
  if (password.empty()) return block;
  // Every kind except SM2 takes legacy PEM encryption when a password is given, which adds
  // Proc-Type and DEK-Info headers.
  return LegacyEncrypt(std::move(block), password);
}

base::Result<std::string> PrivateKeyToPEM(const KeyObject& key, std::string_view password,
                                          bool pkcs8) {
  TL_ASSIGN_OR_RETURN(pem::Block block, PrivateKeyToBlock(key, password, pkcs8));
  return pem::Encode(block);
}

base::Result<pem::Block> PublickKeyToPEMBlock(const EVP_PKEY* key) {
  // RSA gives a bare PKCS#1 RSAPublicKey, while EC and SM2 give a SubjectPublicKeyInfo under
  // different labels.
  switch (KindOf(key)) {
    case KeyKind::kRSA: {
      TL_ASSIGN_OR_RETURN(std::string der, MarshalPKCS1PublicKey(key));
      return pem::Block{"RSA PUBLIC KEY", {}, std::move(der)};
    }
    case KeyKind::kECDSA: {
      TL_ASSIGN_OR_RETURN(std::string der, MarshalECPublicKey(key));
      return pem::Block{"EC PUBLIC KEY", {}, std::move(der)};
    }
    case KeyKind::kSM2: {
      TL_ASSIGN_OR_RETURN(std::string der, MarshalECPublicKey(key));
      return pem::Block{"PUBLIC KEY", {}, std::move(der)};
    }
    default:
      return base::Fail("unsupport public key format");
  }
}

base::Result<PrivateKey> ParsePrivateKeyi(const KeyObject& key) {
  KeyKind kind = key.Kind();
  if (kind != KeyKind::kRSA && kind != KeyKind::kECDSA && kind != KeyKind::kSM2 &&
      kind != KeyKind::kMLDSA)
    return base::Fail(UnsupportedKeyType());

  PrivateKey rec;
  // A failed summary leaves default type, length and hash in the record instead of failing.
  KeyTypeAndStrength ts = GetPrivateKeyTypeAndStrength(key);
  rec.Type = ts.type;
  rec.Len = ts.len;
  rec.PubKeySHA1 = std::move(ts.pub_sha1);
  rec.Info = GenPrivateKeyInfo(rec.Type, rec.Len);

  // The record's own form is the unencrypted block without PKCS#8.
  TL_ASSIGN_OR_RETURN(pem::Block block, PrivateKeyToBlock(key, {}, false));
  // SM2 keys go into SM2Key and all others into Key; the encode methods below choose by IsSM2.
  if (kind == KeyKind::kSM2) {
    rec.IsSM2 = true;
    rec.SM2Key = key;
  } else {
    rec.IsPQC = kind == KeyKind::kMLDSA;
    rec.Key = key;
  }
  rec.PEM = pem::EncodeToMemory(block);
  // The block's DER is moved into KeyRaw only after the PEM text has been built from it.
  rec.KeyRaw = std::move(block.bytes);
  rec.Hash = helper::HashString(rec.PEM);
  return rec;
}

base::Result<std::string> PrivateKey::EncodeToPEM(std::string_view password) const {
  // Non-PKCS#8 form, although an SM2 key still comes out as PKCS#8.
  return PrivateKeyToPEM(IsSM2 ? SM2Key : Key, password, false);
}

base::Result<std::string> PrivateKey::EncodeToPKCS8PEM(std::string_view password) const {
  return PrivateKeyToPEM(IsSM2 ? SM2Key : Key, password, true);
}

base::Result<std::string> PrivateKey::EncodePublicKey() const {
  // Uses the same choice of key as EncodeToPEM.
  TL_ASSIGN_OR_RETURN(pem::Block block, PublickKeyToPEMBlock((IsSM2 ? SM2Key : Key).evp()));
  return pem::Encode(block);
}

}  // namespace certutil
