/*
 * Connects stored API keys to cloud certificate services. Each entry reads the key by id with
 * GetApiKey, then dispatches on the key's platform string to a helper adapter. Pushing supports
 * "aliyun" and "qcloud". Listing and importing act only for "aliyun"; for any other platform they
 * return an empty result, not an error. Import parses the fetched key PEM and chain PEM, stores
 * the key first and then each certificate, and collects a localised note for each item that was
 * already stored.
 */
#include "internal/tlcore/cloud_cert.h"

#include "codes/codes.h"
#include "internal/tlcore/cert.h"
#include "internal/tlcore/credential.h"
#include "internal/tlcore/key.h"
#include "pkg/base/log.h"
#include "pkg/helper/certutil/multipem.h"
#include "pkg/helper/cloud_cert.h"

namespace tlcore {

// Writes the members in a fixed order through ordered_json. The snake_case names here form the
// JSON output and do not follow the struct's field names.
void to_json(nlohmann::ordered_json& j, const CertificateOfaliyun& c) {
  j = nlohmann::ordered_json{{"id", c.ID},           {"name", c.Name},     {"start_date", c.StartDate},
                             {"end_date", c.EndDate}, {"expired", c.Expired}, {"common", c.Common},
                             {"buy_in_aliyun", c.BuyInAliyun}, {"org_name", c.OrgName}, {"sans", c.Sans}};
}

void to_json(nlohmann::ordered_json& j, const CertificateListOfaliyun& l) {
  // cert_list starts as null and is replaced by the array only when rows exist, so an empty page
  // serialises as null rather than [].
  j = nlohmann::ordered_json{{"total_count", l.TotalCount}, {"cert_list", nullptr}};
  if (!l.CertList.empty()) j["cert_list"] = l.CertList;
}

base::Result<std::string> PushCertToCloud(const dns_model::PushToCloudParams& params) {
  TL_ASSIGN_OR_RETURN(APIKey key, GetApiKey(params.KeyId));
  if (key.platform == "aliyun") return helper::AddCertToAliyun(key.fields, params);
  if (key.platform == "qcloud") return helper::AddCertToQCloud(key.fields, params);
  return base::Fail(codes::Message("暂不支持该平台").Tr());
}

base::Result<CertificateListOfaliyun> GetCertListFromCloud(int64_t api_key_id, int64_t page, int64_t page_size) {
  TL_ASSIGN_OR_RETURN(APIKey key, GetApiKey(api_key_id));
  CertificateListOfaliyun out;
  // A key for another platform gives TotalCount 0 and no rows rather than a failure; an unknown
  // key id still fails through GetApiKey.
  if (key.platform != "aliyun") return out;
  TL_ASSIGN_OR_RETURN(helper::AliyunCertPage listed, helper::GetCertListFromAliyun(key.fields, page, page_size));
  out.TotalCount = listed.total;
  // Copies each helper row by position in the struct's declaration order, so reordering the
  // members of CertificateOfaliyun would change which value lands in which field.
  for (const helper::AliyunUserCert& c : listed.certs) {
    out.CertList.push_back(
        {c.Id, c.Name, c.StartDate, c.EndDate, c.Expired, c.Common, c.BuyInAliyun, c.OrgName, c.Sans});
  }
  return out;
}

base::Result<std::vector<std::string>> ImportCloudCert(int64_t api_key_id, int64_t cloud_cert_id) {
  TL_ASSIGN_OR_RETURN(APIKey key, GetApiKey(api_key_id));
  std::vector<std::string> notes;
  if (key.platform != "aliyun") return notes;
  TL_ASSIGN_OR_RETURN(helper::AliyunCertDetail detail, helper::GetCertDetailFromAliyun(key.fields, cloud_cert_id));

  certutil::MutiPEMParseResult keys = certutil::ParseMutiCertPEM(detail.key);
  // Exactly one parsed private key is required; zero keys or several keys both fail before
  // anything is stored.
  if (keys.Keys.Success.size() != 1) return base::Fail(codes::Message("上传私钥文件格式出错！").Tr());
  // The key is saved before any certificate. A key that is already stored is not an error, only a
  // note.
  TL_ASSIGN_OR_RETURN(SavedKey saved_key, savePrivateKey(keys.Keys.Success.front(), true));
  if (saved_key.existed) notes.push_back(codes::Message("导入私钥已经存在！").Tr());

  certutil::MutiPEMParseResult certs = certutil::ParseMutiCertPEM(detail.cert);
  // Holds the error of a failed save until a later save succeeds and clears it. So the import
  // fails only when the last certificate fails. Example: A fails and B succeeds, so the call
  // succeeds; A succeeds and B fails, so it returns B's error.
  std::optional<base::Error> last_failure;
  for (const certutil::Certificate& cert : certs.Certs.Success) {
    auto saved = saveCert(cert, 0);
    if (!saved) {
      base::log::Warning("ImportCloudCert: saveCert err: {}", saved.error().message());
      last_failure = saved.error();
      continue;
    }
    last_failure.reset();
    if (saved->existed) notes.push_back(codes::Message("云平台导入的证书已存在！").Tr());
  }
  // On failure the key saved above and any certificates saved earlier stay stored, and the notes
  // are dropped.
  if (last_failure) return base::Fail(*last_failure);
  return notes;
}

}  // namespace tlcore
