#include <cctype>
#include <string>

#include <nlohmann/json.hpp>

#include "codes/codes.h"
#include "internal/cert/cert.h"
#include "internal/server/binding.h"
#include "internal/tlcore/ca_cert.h"
#include "internal/tlcore/cert.h"
#include "internal/tlcore/config.h"
#include "pkg/base/log.h"
#include "pkg/helper/answer.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/url.h"

namespace cert {
namespace {


// The order service's JSON answer; any other body is the chain itself.
struct importCertFromURLData {
  std::string chain_pem, enc_key, enc_cert, order_id;
};

bool DecodeImportData(const std::string& body, importCertFromURLData* out) {
  auto j = helper::ParseAnswerObject(body);
  if (!j) return false;
  std::string* fields[] = {&out->chain_pem, &out->enc_key, &out->enc_cert, &out->order_id};
  const char* names[] = {"chain_pem", "enc_key", "enc_cert", "order_id"};
  for (int i = 0; i < 4; ++i) {
    auto text = helper::GetString(*j, names[i]);
    if (!text) return false;
    *fields[i] = std::move(*text);
  }
  return true;
}

}  // namespace


std::string URLForLog(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(url.substr(0, scheme_end)) + "://" + std::string(rest);
}

base::Result<Fetched> FetchOrderCert(const std::string& url, std::chrono::milliseconds timeout) {
  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = timeout;
  req.connect_timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(10'000));
  req.max_body = kImportMaxBody;
  req.max_redirects = 0;
  TL_ASSIGN_OR_RETURN(httpclient::Response res, httpclient::Do(req));
  return Fetched{res.status, std::move(res.body)};
}

void HandleImportCertFromURL(server::Context& c, internal::ServiceResponse& resp) {
  std::string url, from;
  if (auto st = server::ShouldBindQuery(c, {server::Field("url", &url), server::Field("from", &from)}); !st) {
    base::log::Error("services.HandleImportCertFromURL.ShouldBind: {}", st.error().message());
    resp.code = codes::ParamErr;
    return;
  }
  if (from == "orvinta") {
    if (auto st = tlcore::ShowCertApplyMenu(); !st) {
      base::log::Warning("services.HandleImportCertFromURL.ShowCertApplyMenu: {}", st.error().message());
    }
  }
  auto unescaped = helper::QueryUnescape(url);
  if (!unescaped) {
    base::log::Error("services.HandleImportCertFromURL.QueryUnescape: {}", unescaped.error().message());
    resp.code = codes::DownCertURLInvaild;
    return;
  }
  // The version marker goes after whatever the address holds already.
  const std::string address = *unescaped + "?version=v2";
  auto fetched = FetchOrderCert(address);
  if (!fetched) {
    base::log::Error("services.HandleImportCertFromURL.Get: {} ({})", fetched.error().message(), URLForLog(address));
    resp.code = codes::DownLoadCertErr;
    return;
  }
  if (fetched->status != 200) {
    base::log::Error("services.HandleImportCertFromURL.Get: status {} ({})", fetched->status, URLForLog(address));
    resp.code = codes::DownLoadCertErr;
    return;
  }

  importCertFromURLData data;
  if (!DecodeImportData(fetched->body, &data)) {
    base::log::Debug("service.importCertFromURL.Unmarshal: the body is not the JSON answer, taken as PEM");
    data = importCertFromURLData{fetched->body, "", "", ""};
  }
  auto block = certutil::pem::Decode(data.chain_pem);
  if (!block) {
    base::log::Error("service.importCertFromURL.Decode: no PEM block found");
    resp.code = codes::CertKeyUploadErr;
    return;
  }
  auto parsed = certutil::ParseCertificate(block->block.bytes);
  if (!parsed) {
    base::log::Error("service.importCertFromURL.ParseCertificate: {}", parsed.error().message());
    resp.code = codes::CertKeyUploadErr;
    return;
  }
  base::Result<tlcore::SavedCert> saved;
  if (parsed->IsCA) {
    saved = tlcore::InsertCACertToDB(*parsed);
  } else if (parsed->IsSM2) {
    if (data.enc_key.empty() || data.enc_cert.empty() || data.order_id.empty()) {
      base::log::Error("service.importCertFromURL.CertKeyUploadErr: SM2 certificate without its encryption "
                       "material (order {})",
                       data.order_id);
      resp.code = codes::CertKeyUploadErr;
      return;
    }
    saved = tlcore::InsertCertToDB(*parsed, data.chain_pem, data.enc_key, data.enc_cert);
  } else {
    saved = tlcore::InsertCertToDB(*parsed, data.chain_pem, "", "");
  }
  if (!saved) {
    base::log::Error("service.importCertFromURL.InsertCertToDB: {}", saved.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  resp.data = nlohmann::ordered_json{
      {"id", saved->id},
      {"is_ca", parsed->IsCA},
      {"detail", codes::Message("{{.Msg}}成功导入证书{{.Count}}张").TrW({{"Msg", ""}, {"Count", 1}})},
  };
}

}  // namespace cert
