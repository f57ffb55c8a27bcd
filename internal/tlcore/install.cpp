#include "internal/tlcore/install.h"

#include <ctime>
#include <string>
#include <vector>

#include "internal/tlcore/config.h"
#include "internal/tlcore/model.h"
#include "model/model.h"
#include "pkg/base/log.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/key_decrypt.h"
#include "pkg/helper/certutil/pkcs12.h"
#include "pkg/helper/crypto.h"
#include "pkg/helper/sign_util.h"

namespace tlcore {
namespace {

// The row status of rows in use; others are in the trash.
constexpr int64_t kNormalStatus = 1;

// The certificate row with that id; ErrCertNotFound when there is none. Ids
// of 0 and below address no row.
base::Result<model::Cert> CertByID(int64_t id) {
  if (id <= 0) return base::Fail(ErrCertNotFound);
  auto row = model::FindByID<model::Cert>(id);
  if (!row) {
    if (base::Is(row.error(), model::ErrRowNotFound)) return base::Fail(ErrCertNotFound);
    return base::Fail(row.error());
  }
  return row;
}

// The key row of a certificate; ErrKeyNotFound when it has none.
base::Result<model::Key> KeyOfCert(const model::Cert& cert) {
  if (cert.key_id <= 0) return base::Fail(ErrKeyNotFound);
  auto key = model::FindByID<model::Key>(cert.key_id);
  if (!key) {
    if (base::Is(key.error(), model::ErrRowNotFound)) return base::Fail(ErrKeyNotFound);
    return base::Fail(key.error());
  }
  return key;
}

}  // namespace

base::Time InstallTokenExpiry(const base::Time& t) {
  std::time_t sec = static_cast<std::time_t>(t.Unix());
  std::tm local{};
  ::localtime_r(&sec, &local);
  local.tm_mday += kInstallTokenDays;
  local.tm_isdst = -1;
  std::time_t later = std::mktime(&local);
  return base::Time::FromUnix(static_cast<int64_t>(later), t.Nanosecond()).Local();
}

base::Result<std::string> BindingCertToken(int64_t cert_id, std::string_view site_name, std::string_view ip_addr,
                                           std::string_view port, std::string_view host_name) {
  return BindingCertTokenAt(base::Time::Now(), cert_id, site_name, ip_addr, port, host_name);
}

base::Result<std::string> BindingCertTokenAt(const base::Time& now, int64_t cert_id, std::string_view site_name,
                                             std::string_view ip_addr, std::string_view port,
                                             std::string_view host_name) {
  TL_ASSIGN_OR_RETURN(model::Cert cert, CertByID(cert_id));
  TL_RETURN_IF_ERROR(KeyOfCert(cert));
  model::TokenCert row;
  row.token = helper::UUID();
  row.cert_id = cert.id;
  row.cert_hash = cert.hash;
  row.site_name = site_name;
  row.ip_addr = ip_addr;
  row.port = port;
  row.host_name = host_name;
  row.expired_at = InstallTokenExpiry(now);
  if (auto st = model::Create(row); !st) return base::Fail(st.error());
  return row.token;
}

base::Result<model::CertInstallInfo> GetTokenCertKey(std::string_view client_addr, std::string_view token,
                                                     int64_t cert_id) {
  return GetTokenCertKeyAt(base::Time::Now(), client_addr, token, cert_id);
}

base::Result<model::CertInstallInfo> GetTokenCertKeyAt(const base::Time& now, std::string_view client_addr,
                                                       std::string_view token, int64_t cert_id) {
  if (token.empty()) return base::Fail(ErrTokenInvaild);
  auto row = model::GetTokenCert(std::string(token));
  if (!row) {
    base::log::Error("tlcore.GetTokenCertKey.GetTokenCert: {}", row.error().message());
    return base::Fail(ErrTokenInvaild);
  }
  if (!row->expired_at.After(now)) return base::Fail(ErrTokenInvaild);
  if (cert_id != row->cert_id) return base::Fail(ErrTokenCertNotMatch);

  TL_ASSIGN_OR_RETURN(model::Cert cert, CertByID(cert_id));
  // Row ids can be used again after a deletion: the row must still hold the
  // certificate the token was bound to.
  if (cert.hash != row->cert_hash) return base::Fail(ErrTokenCertNotMatch);
  // A certificate or key moved to the trash is no longer handed out.
  if (cert.status != kNormalStatus) return base::Fail(ErrCertNotFound);
  TL_ASSIGN_OR_RETURN(model::Key key, KeyOfCert(cert));
  if (key.status != kNormalStatus) return base::Fail(ErrKeyNotFound);

  TL_ASSIGN_OR_RETURN(certutil::KeyObject obj, certutil::DecryptPrivateKey(key.private_key, TLMasterKey()));
  std::vector<certutil::X509Ref> certs = certutil::ParseCertBytes(cert.public_key);
  if (certs.empty()) return base::Fail(ErrNoAvaiableCert);
  TL_ASSIGN_OR_RETURN(std::string pfx,
                      certutil::EncodeLegacyPKCS12(obj, certs.front().get(), {}, model::CommonPFXKey()));

  model::CertInstallInfo info;
  info.cert_hash = cert.hash;
  info.site_name = row->site_name;
  info.ip_addr = row->ip_addr;
  info.port = row->port;
  info.host_name = row->host_name;
  info.cert_pfx = helper::Base64(pfx);

  // One statement, so that redemptions at the same time each count.
  const std::string addr(client_addr);
  (void)model::Exec(
      "UPDATE \"token_certs\" SET \"access_at\" = ?, \"access_count\" = COALESCE(\"access_count\", 0) + 1, "
      "\"access_info\" = CASE WHEN COALESCE(\"access_info\", '') = '' THEN ? ELSE \"access_info\" || ',' || ? END "
      "WHERE \"id\" = ?",
      {now, addr, addr, row->id});
  return info;
}

}  // namespace tlcore
