#include <openssl/decoder.h>
#include <openssl/err.h>

#include <memory>
#include <string>

#include "internal/server/binding.h"
#include "internal/tools/tools.h"
#include "pkg/base/log.h"
#include "pkg/base/ossl.h"
#include "pkg/helper/certutil/key.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/certutil/sm2_envelope.h"

namespace tools {

namespace {

// An SM2 PKCS#8 private key: any other kind PKCS#8 may hold is refused.
base::Result<certutil::KeyObject> ParseSM2PKCS8(std::string_view der) {
  TL_ASSIGN_OR_RETURN(certutil::KeyObject key, certutil::ParsePrivateKey(der));
  if (key.Kind() != certutil::KeyKind::kSM2) return base::Fail("not an SM2 private key");
  return key;
}

// An SM2 elliptic-curve private-key structure (SEC 1 ECPrivateKey naming the
// SM2 curve), all of der.
base::Result<certutil::KeyObject> ParseSM2ECPrivateKey(std::string_view der) {
  EVP_PKEY* pkey = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr),
      OSSL_DECODER_CTX_free);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  const bool decoded = ctx && OSSL_DECODER_from_data(ctx.get(), &p, &left) == 1 && left == 0;
  base::EvpPkeyPtr key(pkey);
  ERR_clear_error();
  if (!decoded || certutil::KindOf(key.get()) != certutil::KeyKind::kSM2) {
    return base::Fail("x509: failed to parse SM2 private key");
  }
  return certutil::KeyObject(std::move(key));
}

// The signing key of the first PEM block of text; the block's type is not
// looked at. The error is the reason given to the caller.
base::Result<certutil::KeyObject> ParseSignKey(std::string_view text) {
  auto block = certutil::pem::Decode(text);
  if (!block) return base::Fail("failed to decode sign key");
  if (auto key = ParseSM2PKCS8(block->block.bytes)) return key;
  return ParseSM2ECPrivateKey(block->block.bytes);
}

// The whole first file posted under field; false when there is none or it
// cannot be read.
bool ReadUpload(server::Context& c, std::string_view field, std::string* out) {
  auto files = c.FormFiles(field);
  if (files.empty()) {
    base::log::Error("HandleGMPrivateKeyDecrypt: no file {}", field);
    return false;
  }
  auto data = files.front()->ReadAll();
  if (!data) {
    base::log::Error("HandleGMPrivateKeyDecrypt read {}: {}", field, data.error().message());
    return false;
  }
  *out = std::move(*data);
  return true;
}

void Fail1234(internal::ServiceResponse& resp, const base::Error& reason) {
  resp.code = codes::GMKeyDecryptFailed;
  resp.args = {reason.message()};
}

}  // namespace

void HandleGMPrivateKeyDecrypt(server::Context& c, internal::ServiceResponse& resp) {
  std::string type, sign_key, enc_key;
  auto bound = server::ShouldBind(c, {
                                           server::Field("type", &type).Required().OneOf({"paste", "upload"}),
                                           server::Field("sign_key", &sign_key),
                                           server::Field("enc_key", &enc_key),
                                       });
  if (!bound) {
    base::log::Error("HandleGMPrivateKeyDecrypt bind: {}", bound.error().message());
    resp.code = codes::ParamErr;
    return;
  }
  if (type == "upload" && !(ReadUpload(c, "sign_key_file", &sign_key) && ReadUpload(c, "enc_key_file", &enc_key))) {
    resp.code = codes::FileUpFailed;
    return;
  }

  auto key = ParseSignKey(sign_key);
  if (!key) {
    base::log::Error("HandleGMPrivateKeyDecrypt sign key: {}", key.error().message());
    Fail1234(resp, key.error());
    return;
  }
  auto opened = certutil::GMPrivateKeyDecrypt(*key, enc_key, "");
  if (!opened) {
    base::log::Error("HandleGMPrivateKeyDecrypt: {}", opened.error().message());
    Fail1234(resp, opened.error());
    return;
  }
  resp.data = nlohmann::ordered_json{{"private_key", opened->PEM}};
}

}  // namespace tools
