/*
 * Recovers an SM2 private key from an enveloped key. The envelope holds a symmetric key
 * SM2-encrypted to the signing key, and a private value SM4-ECB-encrypted under that symmetric
 * key. GMPrivateKeyDecrypt base64-decodes and parses the envelope, then rebuilds the SM2
 * ciphertext in the DER layout OpenSSL reads. It decrypts that with the signing key, converted to
 * an SM2-type key, and then decrypts the private value. The value is checked against the
 * envelope's public point and returned as password-protected PEM with a hash of its public key.
 * Secret intermediates are wiped once used.
 */
#include "pkg/helper/certutil/sm2_envelope.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <optional>

#include <fmt/format.h>

#include "pkg/base/log.h"
#include "pkg/base/ossl.h"
#include "pkg/helper/certutil/der.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/crypto.h"

namespace certutil {
namespace {

constexpr size_t kCoordLen = 32;
// 65 bytes: the 0x04 prefix and two 32-byte coordinates of an uncompressed point.
constexpr size_t kPointLen = 1 + 2 * kCoordLen;

struct Envelope {
  // These views point into the bytes given to ParseEnvelope, so an Envelope must not outlive them;
  // the two key fields are copied out of their bit strings.
  std::string_view x, y, hash, cipher_sym_key;  // INTEGER contents, C3, C2
  std::string enc_public_key;
  std::string cipher_enc_private_key;
};

// Only the OID of the first element is read; further fields inside it, and anything after the
// second bit string, are not checked.
base::Result<Envelope> ParseEnvelope(std::string_view der_bytes) {
  Envelope e;
  der::Reader top(der_bytes);
  TL_ASSIGN_OR_RETURN(der::Reader outer, top.Enter());
  TL_ASSIGN_OR_RETURN(der::Reader sym_algo, outer.Enter());
  TL_RETURN_IF_ERROR(sym_algo.ReadOid());
  TL_ASSIGN_OR_RETURN(der::Reader sym_key, outer.Enter());
  TL_ASSIGN_OR_RETURN(e.x, sym_key.ReadIntegerBytes());
  TL_ASSIGN_OR_RETURN(e.y, sym_key.ReadIntegerBytes());
  TL_ASSIGN_OR_RETURN(e.hash, sym_key.ReadOctetString());
  TL_ASSIGN_OR_RETURN(e.cipher_sym_key, sym_key.ReadOctetString());
  TL_ASSIGN_OR_RETURN(der::Bits pub, outer.ReadBitString());
  e.enc_public_key = std::move(pub.bytes);
  TL_ASSIGN_OR_RETURN(der::Bits priv, outer.ReadBitString());
  e.cipher_enc_private_key = std::move(priv.bytes);
  return e;
}

// An INTEGER's content as a 32-byte big-endian number; nullopt for a negative
// number or one that does not fit.
std::optional<std::string> Coordinate(std::string_view content) {
  // Example: content 00 followed by 32 bytes passes the sign test, loses the zero and is returned
  // as is; 01 02 03 becomes 29 zero bytes then 01 02 03; 33 bytes led by a nonzero byte fail.
  if (content.empty() || (static_cast<unsigned char>(content[0]) & 0x80)) return std::nullopt;
  while (!content.empty() && content[0] == 0) content.remove_prefix(1);
  if (content.size() > kCoordLen) return std::nullopt;
  return std::string(kCoordLen - content.size(), '\0') + std::string(content);
}

base::Error OsslError(std::string_view what) {
  return base::Error(fmt::format("{}: {}", what, base::OpensslErrorText()));
}

// An SM2-type key from a private value and the uncompressed public point.
base::Result<base::EvpPkeyPtr> SM2Key(const BIGNUM* priv, std::string_view point) {
  base::OsslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
  // Group name, private value and public point together make a full key pair, so EVP_PKEY_KEYPAIR
  // below can import both halves.
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1)
    return base::Fail(OsslError("sm2 key"));
  base::OsslPtr<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(bld.get()));
  base::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* out = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return base::Fail(OsslError("sm2 key"));
  return base::EvpPkeyPtr(out);
}

// The signing key as an SM2-type key, which OpenSSL's SM2 decryption needs
// (an EC-type key on the SM2 curve is converted).
base::Result<base::EvpPkeyPtr> DecryptionKey(const KeyObject& key) {
  if (key.Kind() != KeyKind::kSM2) return base::Fail("sm2: the signing key is not an SM2 key");
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key.evp(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
    return base::Fail(OsslError("sm2: the signing key holds no private value"));
  // Wrapped at once so the private value is cleared and freed on every return path.
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> priv(raw, BN_clear_free);
  TL_ASSIGN_OR_RETURN(std::string spki, MarshalECPublicKey(key.evp()));
  // The point is the SubjectPublicKeyInfo's last kPointLen bytes.
  return SM2Key(priv.get(), std::string_view(spki).substr(spki.size() - kPointLen));
}

base::Result<std::string> SM2Decrypt(const KeyObject& key, const std::string& ciphertext) {
  TL_ASSIGN_OR_RETURN(base::EvpPkeyPtr pkey, DecryptionKey(key));
  base::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  // The first call, with a null output, asks only for the plaintext's maximum size; the second
  // decrypts and sets len to the real size, which the resize keeps.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, ciphertext.size()) != 1)
    return base::Fail(OsslError("sm2: decryption failed"));
  std::string out(len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in,
                       ciphertext.size()) != 1) {
    // Cleared before failing so a partial plaintext does not linger in freed memory.
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail(OsslError("sm2: decryption failed"));
  }
  out.resize(len);
  return out;
}

base::Result<std::string> SM4ECBDecrypt(std::string_view key, std::string_view data) {
  // SM4 keys are 16 bytes; any other length produced by the SM2 step is refused before OpenSSL
  // sees it.
  if (key.size() != 16) return base::Fail(fmt::format("sm4: invalid key size {}", key.size()));
  base::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // One block of slack; with padding off, whole blocks decrypt to the same length, e.g. 32 bytes
  // in gives 32 out.
  std::string out(data.size() + 16, '\0');
  int n = 0;
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), EVP_sm4_ecb(),
                          reinterpret_cast<const unsigned char*>(key.data()), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail(OsslError("sm4"));
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

// True when priv is a valid private value whose point is the given one.
bool PrivateMatchesPoint(const BIGNUM* priv, std::string_view point) {
  base::EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
  base::EcPointPtr got(group ? EC_POINT_new(group.get()) : nullptr);
  base::EcPointPtr want(group ? EC_POINT_new(group.get()) : nullptr);
  base::BnCtxPtr bn_ctx(BN_CTX_new());
  if (!got || !want || !bn_ctx) return false;
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // A valid private value lies in 1..order-1; the point must decode on the SM2 curve and equal
  // priv times the generator.
  bool ok = !BN_is_zero(priv) && BN_cmp(priv, order) < 0 &&
            EC_POINT_oct2point(group.get(), want.get(),
                               reinterpret_cast<const unsigned char*>(point.data()), point.size(),
                               bn_ctx.get()) == 1 &&
            EC_POINT_mul(group.get(), got.get(), priv, nullptr, nullptr, bn_ctx.get()) == 1 &&
            EC_POINT_cmp(group.get(), got.get(), want.get(), bn_ctx.get()) == 0;
  // Cleared because these checks can leave errors queued, which would otherwise appear in later
  // OpenSSL error text.
  ERR_clear_error();
  return ok;
}

}  // namespace

base::Result<GMEnvelopedKey> GMPrivateKeyDecrypt(const KeyObject& sign_key,
                                                 std::string_view envelope,
                                                 std::string_view password) {
  auto der_bytes = pem::Base64Decode(envelope);
  if (!der_bytes) {
    // Failures of the decode, parse and decrypt steps are logged with a step label before being
    // returned; later failures are only returned.
    base::log::Error("GMPrivateKeyDecrypt.DecodeString: {}", der_bytes.error().message());
    return base::Fail(der_bytes.error());
  }
  auto env = ParseEnvelope(*der_bytes);
  if (!env) {
    base::log::Error("GMPrivateKeyDecrypt.Unmarshal: {}", env.error().message());
    return base::Fail(env.error());
  }
  // Both size checks run before any decryption so the substr calls below stay in range: 65 bytes
  // for the public key, two SM4 blocks for the encrypted private value.
  if (env->enc_public_key.size() < kPointLen)
    return base::Fail(fmt::format("enveloped key: the encryption public key holds {} bytes, "
                                  "65 expected",
                                  env->enc_public_key.size()));
  if (env->cipher_enc_private_key.size() < 2 * 16)
    return base::Fail(fmt::format("enveloped key: the encrypted private key holds {} bytes, "
                                  "32 expected",
                                  env->cipher_enc_private_key.size()));
  // The point 04 || x || y; the first byte of the field is not looked at.
  const std::string point = "\x04" + env->enc_public_key.substr(1, 2 * kCoordLen);

  // The symmetric key: SM2 ciphertext C1 C3 C2, with C3 cut or zero-filled to
  // 32 bytes, in the DER form OpenSSL reads.
  auto x = Coordinate(env->x);
  auto y = Coordinate(env->y);
  // Example: a 20-byte hash keeps its 20 bytes and gains 12 zero bytes; a 40-byte one is cut to
  // its first 32.
  std::string c3(env->hash.substr(0, kCoordLen));
  c3.resize(kCoordLen, '\0');
  // The coordinates are re-encoded as unsigned INTEGERs of their padded values, in the C1 C3 C2
  // order described above; a negative or oversized coordinate skips decryption.
  base::Result<std::string> sym_key =
      x && y ? SM2Decrypt(sign_key, der::Sequence({der::UnsignedInteger(*x),
                                                   der::UnsignedInteger(*y), der::OctetString(c3),
                                                   der::OctetString(env->cipher_sym_key)}))
             : base::Fail("sm2: invalid ciphertext point");
  if (!sym_key) {
    base::log::Error("GMPrivateKeyDecrypt.Decrypt: {}", sym_key.error().message());
    return base::Fail(sym_key.error());
  }
  // Only the first two 16-byte blocks are decrypted, giving the 32-byte private value; the
  // symmetric key is wiped right after, whether or not this worked.
  auto d_bytes = SM4ECBDecrypt(*sym_key, std::string_view(env->cipher_enc_private_key).substr(0, 32));
  OPENSSL_cleanse(sym_key->data(), sym_key->size());
  if (!d_bytes) return base::Fail(d_bytes.error());
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> d(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(d_bytes->data()),
                static_cast<int>(d_bytes->size()), nullptr),
      BN_clear_free);
  // The byte copy is wiped once the number is built; the number itself is cleared when freed.
  OPENSSL_cleanse(d_bytes->data(), d_bytes->size());
  if (!d) return base::Fail(OsslError("sm2 private value"));
  // Rejects a value that is zero, too large, or not the secret of the envelope's point, so a
  // decryption that yielded the wrong value stops here.
  if (!PrivateMatchesPoint(d.get(), point))
    return base::Fail(
        "enveloped key: the decrypted private key does not belong to the encryption public key");

  TL_ASSIGN_OR_RETURN(base::EvpPkeyPtr pkey, SM2Key(d.get(), point));
  KeyObject key(std::move(pkey));
  TL_ASSIGN_OR_RETURN(std::string spki, MarshalECPublicKey(key.evp()));
  TL_ASSIGN_OR_RETURN(std::string pem_text, PrivateKeyToPEM(key, password, true));
  // The hash is taken over the new key's SubjectPublicKeyInfo DER, not over the PEM text.
  return GMEnvelopedKey{std::move(pem_text), helper::HashString(spki)};
}

}  // namespace certutil
