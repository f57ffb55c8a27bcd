#include <optional>
#include <string_view>

#include "codes/codes.h"
#include "internal/tlcore/key.h"
#include "pkg/base/log.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/match.h"
#include "pkg/helper/certutil/multipem.h"
#include "pkg/helper/certutil/pem.h"

namespace tlcore {
namespace {

base::Error Localised(const char* id) { return base::Error(codes::Message(id).Tr()); }

}  // namespace

base::Result<bool> MatchPrivateKeyAndCert(std::string_view cert_upload, std::string_view key_upload) {
  certutil::MutiPEMParseResult keys = certutil::ParseMutiCertPEM(key_upload);
  if (keys.Keys.Success.size() != 1) return base::Fail(Localised("上传私钥文件格式错误！"));
  std::optional<certutil::pem::Decoded> block = certutil::pem::Decode(cert_upload);
  if (!block) return base::Fail(Localised("上传证书文件格式错误！"));
  auto cert = certutil::ParseCertificate(block->block.bytes);
  if (!cert) {
    base::log::Error("tlcore.key.ParseCertificate err :{}", cert.error().message());
    return base::Fail(Localised("上传证书格式不支持！"));
  }
  const certutil::PrivateKey& key = keys.Keys.Success.front();
  if (cert->IsSM2) return certutil::SM2MatchCertAndPrivateKey(cert->Raw.SM2.get(), key.SM2Key);
  return certutil::MatchCertAndPrivateKey(cert->Raw.X509.get(), key.Key);
}

}  // namespace tlcore
