/*
 * Serves the token list, the certificates of one token slot and the writing of certificate-and-key
 * material to a token, and builds the localized summary of an import. Uploaded files and pasted
 * text go to tlcore::ImportTokenCertFiles in one call; an identity from the user's store is
 * written bundle by bundle with tlcore::ImportTokenCert until one succeeds. Errors reach the log
 * along with a code from codes.
 */
#include "internal/services/token.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codes/codes.h"
#include "internal/server/binding.h"
#include "internal/tlcore/token.h"
#include "pkg/base/log.h"
#include "pkg/helper/certstore/certstore.h"
#include "pkg/helper/certutil/pem.h"

namespace services {
namespace {

// The file part of a multipart upload kept in memory; the rest spills to disk.
constexpr std::size_t kUploadMemory = 1 << 20;

// Every leading UTF-8 BOM is removed, not only the first, so data starting with two BOMs reaches
// the importer at its first real byte; BOMs later in the data stay.
std::string StripBOMs(std::string data) {
  std::size_t at = 0;
  while (data.compare(at, internal::UTF8_BOM.size(), internal::UTF8_BOM) == 0) at += internal::UTF8_BOM.size();
  return data.substr(at);
}

}  // namespace

model::ImportOut fmtMutiOut(const model::ImportCertAndKeyResponse& detail) {
  struct Part {
    std::size_t count;
    const char* separator;
    const char* id;
  };
  // Parts render in this fixed order; each template gets the text built so far, with its
  // separator, as Msg and the list size as Count.
  const Part parts[] = {
      {detail.Cert.size(), "", "{{.Msg}}成功导入证书{{.Count}}张"},
      {detail.Key.size(), "，", "{{.Msg}}成功导入私钥{{.Count}}张"},
      {detail.CertExist.size(), "；", "{{.Msg}} {{.Count}}张证书已存在"},
      {detail.KeyExist.size(), "，", "{{.Msg}} {{.Count}}张私钥已存在"},
      {detail.CertFail.size(), "；", "{{.Msg}} {{.Count}}张证书导入失败"},
      {detail.KeyFail.size(), "，", "{{.Msg}} {{.Count}}张私钥导入失败"},
      {detail.NeedPassword.size(), "，", "{{.Msg}} {{.Count}}张私钥/证书需要输入密码"},
  };
  model::ImportOut out;
  for (const auto& p : parts) {
    if (p.count == 0) continue;
    // The first non-empty part gets an empty Msg with no separator, so two certificates and one
    // key give "成功导入证书2张", then "成功导入证书2张，成功导入私钥1张". Templates with a space before the count keep
    // that space, so a summary of existing keys alone starts with it.
    std::string msg = out.Msg.empty() ? out.Msg : out.Msg + p.separator;
    out.Msg = codes::Message(p.id).TrW({{"Msg", msg}, {"Count", std::to_string(p.count)}});
  }
  // An empty summary answers the not-found text instead of the empty text the loop leaves.
  if (detail.Empty()) out.Msg = codes::Message("未发现可用的证书或私钥文件").Tr();
  out.NeedPassword = !detail.NeedPassword.empty();
  out.Detail = detail;
  return out;
}

void HandleGetTokenList(server::Context& c, internal::ServiceResponse& resp) {
  auto tokens = tlcore::GetTokenList();
  if (!tokens) {
    base::log::Error("GetTokenList: {}", tokens.error().message());
    resp.code = codes::ListTokenErr;
    return;
  }
  resp.data = nlohmann::ordered_json::array();
  for (const auto& t : *tokens) resp.data.push_back(t);
}

void HandleGetTokenCertList(server::Context& c, internal::ServiceResponse& resp) {
  const std::string text = c.Query("slot_id");
  if (text.empty()) {
    resp.code = codes::ParamErr;
    return;
  }
  auto slot = server::ParseInt(text);
  if (!slot) {
    base::log::Error("services.HandleTokenCertsList.Atoi: {}", slot.error().message());
    resp.code = codes::ParamErr;
    return;
  }
  auto certs = tlcore::GetTokenCertList(*slot);
  if (!certs) {
    base::log::Error("services.HandleTokenCertsList.GetTokenCertList: {}", certs.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  // A slot with no certificates leaves data unset, so it answers null, not the [] of the list
  // routes.
  if (certs->empty()) return;  // no token in that slot: data null
  resp.data = nlohmann::ordered_json::array();
  for (const auto& cert : *certs) resp.data.push_back(cert);
}

void HandleUploadTokenCert(server::Context& c, internal::ServiceResponse& resp) {
  const std::string upload_type = c.PostForm("upload_type");
  const std::string slot_text = c.PostForm("token_slotid");
  const std::string label = c.PostForm("token_label");
  const std::string pin = c.PostForm("token_passwd");
  const std::string password = c.PostForm("cert_file_passwd");
  // Slot and PIN are required; the label and the file password may be empty.
  if (slot_text.empty() || pin.empty()) {
    resp.code = codes::ParamErr;
    return;
  }
  auto slot = server::ParseInt(slot_text);
  if (!slot) {
    resp.code = codes::ParamErr;
    return;
  }

  std::vector<tlcore::CertFile> files;
  if (upload_type == "file") {
    // The form is parsed with at most 1048576 bytes (1 << 20) of file data held in memory before
    // FormFiles reads cert_file; any parse or read failure stops the whole upload with
    // FileUpFailed.
    auto form = c.Multipart(kUploadMemory);
    if (!form) {
      base::log::Error("Import cert upload file err: {}", form.error().message());
      resp.code = codes::FileUpFailed;
      return;
    }
    for (const server::FormFile* f : c.FormFiles("cert_file")) {
      auto data = f->ReadAll();
      if (!data) {
        base::log::Error("Import cert upload read file err: {}", data.error().message());
        resp.code = codes::FileUpFailed;
        return;
      }
      files.push_back({f->filename, StripBOMs(std::move(*data))});
    }
  } else if (upload_type == "paste") {
    // Pasted text becomes one unnamed file and keeps any BOM.
    files.push_back({"", c.PostForm("cert")});
  } else if (upload_type == "system") {
    if (c.PostForm("cert").empty()) {
      resp.code = codes::ParamErr;
      return;
    }
    // The identity of the user's store with that fingerprint, written with
    // its key; the first bundle written answers.
    auto pairs = certstore::ExportSysPFXCerts({c.PostForm("cert")});
    if (!pairs) {
      base::log::Error("HandleUploadTokenCert.ExportSysPFXCerts: {}", pairs.error().message());
      resp.code = codes::GetSysCertErr;
      return;
    }
    model::ImportCertAndKeyResponse summary;
    // A pair with no certificate, or whose key PEM does not decode, counts as a failed
    // certificate, named by its common name or "" when the certificate is missing.
    for (const auto& pair : *pairs) {
      const std::string name = pair.Cert ? pair.Cert->Subject.CommonName : "";
      auto block = pair.Key ? certutil::pem::Decode(pair.Key->PEM) : std::nullopt;
      if (!block || !pair.Cert) {
        summary.CertFail.push_back(name);
        continue;
      }
      auto st = tlcore::ImportTokenCert(label, pin, *slot, pair.Cert->Raw.Raw, block->block.bytes);
      if (!st) {
        base::log::Error("HandleUploadTokenCert.ImportTokenCert: {}", st.error().message());
        summary.CertFail.push_back(name);
        continue;
      }
      // The first bundle written ends the route, with a summary of that name and any earlier
      // failures. When none is written, those failures are dropped and GetSysCertErr answers
      // without data.
      summary.Cert.push_back(name);
      resp.data = fmtMutiOut(summary);
      return;
    }
    resp.code = codes::GetSysCertErr;
    return;
  } else {
    resp.code = codes::ParamErr;
    return;
  }

  model::ImportCertAndKeyResponse summary = tlcore::ImportTokenCertFiles(files, password, label, pin, *slot);
  // Material that needs a password counts as a failure; when keys alone were written, written is
  // true and the code stays 0.
  const bool failed = !summary.CertFail.empty() || !summary.KeyFail.empty() || !summary.NeedPassword.empty();
  const bool written = !summary.Cert.empty() || !summary.Key.empty();
  resp.data = fmtMutiOut(summary);
  // Nothing written because of failures is not a success.
  if (!written && failed) resp.code = codes::GetSysCertErr;
}

}  // namespace services
