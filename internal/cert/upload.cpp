#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codes/codes.h"
#include "internal/cert/cert.h"
#include "internal/server/binding.h"
#include "internal/tlcore/cert.h"
#include "pkg/base/log.h"
#include "pkg/helper/certstore/certstore.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/convert.h"
#include "pkg/helper/certutil/key_decrypt.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/certutil/sm2_envelope.h"

namespace cert {
namespace {

// Bytes of uploaded files kept in memory; the rest spills to temporary files.
constexpr std::size_t kUploadMemory = 8u << 20;

struct uploadResult {
  int64_t code = 0;
  std::string name;
  std::string error;
};

nlohmann::ordered_json ResultList(const std::vector<uploadResult>& items) {
  if (items.empty()) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : items) out.push_back({{"code", r.code}, {"name", r.name}, {"error", r.error}});
  return out;
}

struct Bundle {
  std::string name;
  certutil::CertKeyPair pair;
};

std::string WithoutBOM(std::string text) {
  if (text.starts_with(internal::UTF8_BOM)) text.erase(0, internal::UTF8_BOM.size());
  return text;
}

// The whole content of an uploaded file, its byte-order mark removed.
std::optional<std::string> ReadUpload(const server::FormFile& f) {
  auto data = f.ReadAll();
  if (!data) {
    base::log::Error("HandleUploadCertificate.readFileData: {}", data.error().message());
    return std::nullopt;
  }
  return WithoutBOM(std::move(*data));
}

bool IsPEM(std::string_view data) { return data.size() > 9 && data.starts_with("-----BEGIN"); }

bool IsPfx(std::string_view data) {
  certutil::PfxPdu pdu;
  return certutil::unmarshal(data, &pdu).has_value();
}

bool IsJks(std::string_view data) { return data.size() >= 4 && data.substr(0, 4) == "\xFE\xED\xFE\xED"; }

// One uploaded file by its format: PEM, PKCS#12, JKS, else raw DER.
base::Result<certutil::CertKeyPair> ParseFile(const std::string& name, const std::string& data,
                                              const std::string& password) {
  certutil::CertConverter conv;
  conv.Files.push_back({name, data});
  conv.DecodePassword = password;
  if (IsPEM(data)) {
    conv.SrcFormat = "pem";
    return conv.ParsePem();
  }
  if (IsPfx(data)) {
    conv.SrcFormat = "pfx";
    return conv.ParsePfx();
  }
  if (IsJks(data)) {
    conv.SrcFormat = "jks";
    return conv.ParseJks();
  }
  return conv.ParseRaw();
}

// The SM2 signing key of a parsed bundle, or null.
const certutil::KeyObject* SM2SignKey(const certutil::CertKeyPair& pair) {
  if (!pair.Key || !pair.Key->IsSM2 || pair.Key->SM2Key.empty()) return nullptr;
  return &pair.Key->SM2Key;
}

const server::FormFile* FirstFile(server::Context& c, std::string_view field) {
  auto files = c.FormFiles(field);
  return files.empty() ? nullptr : files.front();
}

std::string Password(const std::map<std::string, std::string>& passwords, const std::string& name) {
  auto it = passwords.find(name);
  return it == passwords.end() ? "" : it->second;
}

}  // namespace

codes::Code mapCertutilErr2Code(const base::Error& err) {
  static const std::vector<std::pair<const base::Error*, codes::Code>> table = {
      {&certutil::ErrInvalidPassword, codes::PasswordErr},
      {&certutil::ErrCertKeyNotMatch, codes::CertKeyNotMatch},
      {&certutil::ErrNoJksAliasFound, codes::NoJksAliasFound},
      {&certutil::ErrNoPasswordForExport, codes::NoPasswordForExport},
      {&certutil::ErrCertChainNotMatch, codes::CertChainNotMatch},
  };
  for (const auto& [e, code] : table) {
    // The error itself, not one that wraps it.
    if (err.Is(*e) && !(err.cause() != nullptr && err.cause()->Is(*e))) return code;
  }
  return codes::CertParseErr;
}

void toVerifyGMEncKey(internal::ServiceResponse& resp, const certutil::KeyObject* sign_key, std::string_view enc_key,
                      std::string_view enc_cert, std::string_view password) {
  resp.code = codes::OK;
  if (sign_key == nullptr || sign_key->empty()) {
    resp.code = codes::NoGMKeyFound;
    return;
  }
  if (enc_key.empty()) return;
  auto fail1234 = [&](const std::string& reason) {
    resp.code = codes::GMKeyDecryptFailed;
    resp.args = {reason};
  };
  std::string key_sha1;
  if (IsPEM(enc_key)) {
    auto block = certutil::pem::Decode(enc_key);
    if (!block) {
      base::log::Error("toVerifyGMEncKey.Decode: no PEM block");
      resp.code = codes::CertParseErr;
      return;
    }
    base::Result<certutil::KeyObject> key;
    if (block->block.type.find("ENCRYPTED") == std::string::npos) {
      key = certutil::ParsePrivateKey(block->block.bytes);
      if (key && key->Kind() != certutil::KeyKind::kSM2) key = base::Fail("not an SM2 private key");
      if (!key) return fail1234(key.error().message());
    } else {
      key = certutil::DecryptGMPrivateKeyPEM(enc_key, password);
      if (!key) {
        resp.code = codes::PasswordErr;
        return;
      }
    }
    auto record = certutil::ParsePrivateKeyi(*key);
    if (!record) return fail1234(record.error().message());
    key_sha1 = record->PubKeySHA1;
  } else {
    auto opened = certutil::GMPrivateKeyDecrypt(*sign_key, enc_key, password);
    if (!opened) return fail1234(opened.error().message());
    key_sha1 = opened->PubKeySHA1;
  }
  if (enc_cert.empty()) return;
  auto block = certutil::pem::Decode(enc_cert);
  if (!block) {
    base::log::Error("toVerifyGMEncKey.Decode: no PEM block in the encryption certificate");
    resp.code = codes::CertParseErr;
    return;
  }
  auto cert = certutil::ParseCertificate(block->block.bytes);
  if (!cert) {
    base::log::Error("toVerifyGMEncKey.ParseCertificate: {}", cert.error().message());
    resp.code = codes::CertParseErr;
    return;
  }
  if (cert->PubKeySHA1 != key_sha1) {
    base::log::Error("toVerifyGMEncKey.PubKeySHA1 not match: {} != {}", cert->PubKeySHA1, key_sha1);
    resp.code = codes::EncCertKeyNotMatch;
  }
}

void HandleUploadCertificate(server::Context& c, internal::ServiceResponse& resp) {
  bool is_sm2 = false;
  std::string upload_type, hashs, cert_text, key_text, enc_cert, enc_key, passwords_text;
  if (auto form = c.Multipart(kUploadMemory); !form && c.IsMultipart()) {
    base::log::Error("HandleUploadCertificate.ShouldBind: {}", form.error().message());
    resp.code = codes::ParamErr;
    return;
  }
  auto bound = server::ShouldBind(c, {
                                           server::Field("is_sm2", &is_sm2),
                                           server::Field("upload_type", &upload_type)
                                               .Required()
                                               .OneOf({"upload", "paste", "system"}),
                                           server::Field("hashs", &hashs),
                                           server::Field("cert", &cert_text),
                                           server::Field("key", &key_text),
                                           server::Field("enc_cert", &enc_cert),
                                           server::Field("enc_key", &enc_key),
                                           server::Field("passwords", &passwords_text),
                                       });
  if (!bound) {
    base::log::Error("HandleUploadCertificate.ShouldBind: {}", bound.error().message());
    resp.code = codes::ParamErr;
    return;
  }
  const std::vector<const server::FormFile*> cert_files = c.FormFiles("cert_file");
  if ((upload_type == "upload" && cert_files.empty()) || (upload_type == "paste" && cert_text.empty()) ||
      (upload_type == "system" && hashs.empty())) {
    resp.code = codes::ParamErr;
    return;
  }
  cert_text = WithoutBOM(std::move(cert_text));
  key_text = WithoutBOM(std::move(key_text));
  enc_cert = WithoutBOM(std::move(enc_cert));
  enc_key = WithoutBOM(std::move(enc_key));
  base::log::Debug("req.Cert: {}", cert_text);
  base::log::Debug("req.Key: {} bytes", key_text.size());
  base::log::Debug("req.EncCert: {}", enc_cert);
  base::log::Debug("req.EncKey: {} bytes", enc_key.size());

  std::map<std::string, std::string> passwords;
  if (!passwords_text.empty()) {
    auto j = nlohmann::json::parse(passwords_text, nullptr, false);
    bool ok = !j.is_discarded() && j.is_object();
    for (auto it = ok ? j.begin() : j.end(); ok && it != j.end(); ++it) {
      if (!it->is_string()) {
        ok = false;
        break;
      }
      passwords[it.key()] = it->get<std::string>();
    }
    if (!ok) {
      base::log::Error("HandleUploadCertificate: passwords is not a JSON object of texts");
      resp.code = codes::ParamErr;
      return;
    }
  }

  std::vector<Bundle> bundles;
  std::vector<uploadResult> failed;
  if (upload_type == "paste") {
    certutil::CertConverter conv;
    conv.SrcFormat = "pem";
    conv.Files.push_back({"", cert_text});
    if (!key_text.empty()) conv.Files.push_back({"", key_text});
    conv.DecodePassword = Password(passwords, "");
    auto pair = conv.ParsePem();
    if (!pair) {
      base::log::Error("HandleUploadCertificate.Convert: {}", pair.error().message());
      codes::Code code = mapCertutilErr2Code(pair.error());
      failed.push_back({code.value(), "", code == codes::CertParseErr ? pair.error().message() : code.String()});
    } else {
      if (is_sm2 && !pair->IsSM2) {
        resp.code = codes::UploadCertNotSM2;
        return;
      }
      pair->SM2EncCert = enc_cert;
      if (!enc_key.empty()) {
        if (key_text.empty() || !pair->Key) {
          resp.code = codes::NoSignKeyFound;
          return;
        }
        toVerifyGMEncKey(resp, SM2SignKey(*pair), enc_key, enc_cert, Password(passwords, ""));
        if (resp.code != codes::OK) return;
        pair->SM2EncKey = enc_key;
      }
      bundles.push_back({"", std::move(*pair)});
    }
  } else if (upload_type == "upload" && is_sm2) {
    const server::FormFile* cert_file = cert_files.front();
    const server::FormFile* key_file = FirstFile(c, "key_file");
    certutil::CertConverter conv;
    conv.SrcFormat = "pem";
    auto cert_data = ReadUpload(*cert_file);
    if (!cert_data) {
      resp.code = codes::FileUpFailed;
      return;
    }
    conv.Files.push_back({cert_file->filename, std::move(*cert_data)});
    if (key_file != nullptr) {
      auto key_data = ReadUpload(*key_file);
      if (!key_data) {
        resp.code = codes::FileUpFailed;
        return;
      }
      conv.Files.push_back({key_file->filename, std::move(*key_data)});
    }
    const std::string key_password = key_file ? Password(passwords, key_file->filename) : "";
    conv.DecodePassword = key_password;
    auto pair = conv.ParsePem();
    if (!pair) {
      base::log::Error("HandleUploadCertificate.Convert: {}", pair.error().message());
      if (base::Is(pair.error(), certutil::ErrInvalidPassword)) {
        failed.push_back({codes::CertParseErr.value(), key_file ? key_file->filename : "", codes::PasswordErr.String()});
      } else {
        failed.push_back({codes::CertParseErr.value(), "", pair.error().message()});
      }
    } else {
      if (!pair->IsSM2) {
        resp.code = codes::UploadCertNotSM2;
        return;
      }
      if (const server::FormFile* f = FirstFile(c, "enc_cert_file")) {
        auto data = ReadUpload(*f);
        if (!data) {
          resp.code = codes::FileUpFailed;
          return;
        }
        pair->SM2EncCert = std::move(*data);
      }
      if (const server::FormFile* f = FirstFile(c, "enc_key_file")) {
        if (key_file == nullptr) {
          resp.code = codes::NoSignKeyFound;
          return;
        }
        auto data = ReadUpload(*f);
        if (!data) {
          resp.code = codes::FileUpFailed;
          return;
        }
        pair->SM2EncKey = std::move(*data);
        if (!pair->Key) {
          resp.code = codes::NoSignKeyFound;
          return;
        }
        toVerifyGMEncKey(resp, SM2SignKey(*pair), pair->SM2EncKey, pair->SM2EncCert, key_password);
        if (resp.code != codes::OK) return;
      }
      bundles.push_back({cert_file->filename, std::move(*pair)});
    }
  } else if (upload_type == "upload") {
    // Every file is read before anything is parsed or stored.
    std::vector<std::string> contents;
    for (const server::FormFile* f : cert_files) {
      auto data = ReadUpload(*f);
      if (!data) {
        resp.code = codes::FileUpFailed;
        return;
      }
      contents.push_back(std::move(*data));
    }
    for (std::size_t i = 0; i < cert_files.size(); ++i) {
      const std::string& name = cert_files[i]->filename;
      auto pair = ParseFile(name, contents[i], Password(passwords, name));
      if (!pair) {
        base::log::Error("HandleUploadCertificate.Parse: {}", pair.error().message());
        failed.push_back({mapCertutilErr2Code(pair.error()).value(), name, pair.error().message()});
        continue;
      }
      bundles.push_back({name, std::move(*pair)});
    }
  }
  if (upload_type == "system") {
    // The identities of the user's store whose certificate fingerprints are
    // listed; no match leaves nothing and answers 1000 below.
    std::vector<std::string> fingerprints;
    for (std::size_t at = 0;;) {
      const std::size_t sep = hashs.find('#', at);
      fingerprints.push_back(hashs.substr(at, sep == std::string::npos ? std::string::npos : sep - at));
      if (sep == std::string::npos) break;
      at = sep + 1;
    }
    auto pairs = certstore::ExportSysPFXCerts(fingerprints);
    if (!pairs) {
      base::log::Error("HandleUploadCertificate.ExportSysPFXCerts: {}", pairs.error().message());
      resp.code = codes::SystemErr;
      resp.error = pairs.error().message();
      return;
    }
    for (auto& pair : *pairs) {
      std::string name = pair.Cert ? pair.Cert->Subject.CommonName : "";
      bundles.push_back({std::move(name), std::move(pair)});
    }
  }

  if (bundles.empty() && failed.empty()) {
    resp.code = codes::ParamErr;
    return;
  }
  std::vector<uploadResult> success, exist;
  for (const Bundle& b : bundles) {
    auto stored = tlcore::InsertCertKeyToDB(b.pair);
    if (!stored) {
      base::log::Error("HandleUploadCertificate.InsertCertKeyToDB: {}", stored.error().message());
      resp.code = codes::SystemErr;
      resp.error = stored.error().message();
      return;
    }
    (*stored ? exist : success).push_back({0, b.name, ""});
  }
  resp.data = nlohmann::ordered_json{
      {"success", ResultList(success)}, {"failed", ResultList(failed)}, {"exist", ResultList(exist)}};
}

}  // namespace cert
