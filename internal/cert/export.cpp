#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "codes/codes.h"
#include "internal/cert/cert.h"
#include "internal/server/binding.h"
#include "internal/tlcore/cert_export.h"
#include "internal/tlcore/model.h"
#include "pkg/base/log.h"

namespace cert {
namespace {

// The file name of a certificate's PEM: its common name with every "/"
// (and any control character, which no file name should carry) made "_",
// then ".pem"; always one name inside the folder.
std::string PEMFileName(std::string_view common_name) {
  std::string name;
  for (char ch : common_name) {
    const auto u = static_cast<unsigned char>(ch);
    name += (ch == '/' || u < 0x20 || u == 0x7f) ? '_' : ch;
  }
  return name + ".pem";
}

std::string Errno(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Writes data as folder/name with mode: a new file beside the target,
// renamed over it once complete, so a failed write leaves an earlier file
// alone and a link at the target's name is replaced, never followed.
base::Status WriteFileInFolder(const std::string& folder, const std::string& name, std::string_view data,
                               mode_t mode) {
  const std::filesystem::path target = std::filesystem::path(folder) / name;
  std::string tmpl = (std::filesystem::path(folder) / ("." + name + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::Fail(Errno("create a file in", folder));
  std::string failure;
  for (std::size_t off = 0; failure.empty() && off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failure = Errno("write", target.string());
    else off += static_cast<std::size_t>(n);
  }
  if (failure.empty() && ::fchmod(fd, mode) != 0) failure = Errno("chmod", target.string());
  if (failure.empty() && ::fsync(fd) != 0) failure = Errno("sync", target.string());
  if (::close(fd) != 0 && failure.empty()) failure = Errno("close", target.string());
  if (failure.empty() && ::rename(tmpl.c_str(), target.c_str()) != 0) failure = Errno("rename to", target.string());
  if (failure.empty()) return {};
  ::unlink(tmpl.c_str());
  return base::Fail(failure);
}

}  // namespace

void HandleExportCert(server::Context& c, internal::ServiceResponse& resp) {
  int64_t id = 0;
  std::string platform, usage, file_path, password, key_alias;
  bool is_ca = false, batch = false;
  auto bound = server::ShouldBind(c, {
                                           server::Field("id", &id).Required().Min(1),
                                           server::Field("platform", &platform)
                                               .OneOf({"", "none", "nginx", "apache", "iis", "tomcat", "all"}),
                                           server::Field("usage", &usage),
                                           server::Field("is_ca", &is_ca),
                                           server::Field("file_path", &file_path),
                                           server::Field("batch", &batch),
                                           server::Field("password", &password),
                                           server::Field("key_alias", &key_alias),
                                       });
  if (!bound) {
    base::log::Error("HandleExportCert.ShouldBind: {}", bound.error().message());
    resp.code = codes::ParamErr;
    return;
  }
  if (batch) platform = "all";
  if (platform != "none" && file_path.empty()) {
    resp.code = codes::ParamEmpty;
    return;
  }
  base::log::Debug("HandleExportCert: req:{{id:{} platform:{} usage:{} is_ca:{} file_path:{} batch:{} key_alias:{}}}", id,
                   platform, usage, is_ca, file_path, batch, key_alias);

  if (!platform.empty()) {
    tlcore::PlatformExportInfo info;
    info.CertID = id;
    info.Platform = platform;
    info.Password = password;
    info.Usage = usage;
    info.JksAlias = key_alias;
    info.IsCA = is_ca;
    info.Folder = file_path;
    if (auto st = tlcore::ExportPlatformCert(info); !st) {
      base::log::Error("HandleExportCert.ExportPlatformCert: {}", st.error().message());
      if (base::Is(st.error(), tlcore::ErrNoAvaiableCert)) {
        resp.code = codes::GetCertErr;
      } else if (base::Is(st.error(), tlcore::ErrIISNoPrivateKey)) {
        resp.code = codes::IISNoPrivateKey;
      } else {
        resp.code = codes::SystemErr;
      }
      return;
    }
    if (platform == "none") {
      nlohmann::ordered_json data{{"chain", info.FullChainPEM}, {"key", info.KeyPEM}, {"pkcs8_key", info.PKCS8KeyPEM}};
      if (!info.SM2EncKey.empty()) data["enc_key"] = info.SM2EncKey;
      if (!info.SM2EncCert.empty()) data["enc_cert"] = info.SM2EncCert;
      resp.data = std::move(data);
    }
    return;
  }

  auto only = tlcore::ExportCertOnly(id, "", usage, is_ca);
  if (!only) {
    base::log::Error("Export cert err: {}", only.error().message());
    resp.code = base::Is(only.error(), tlcore::ErrNoAvaiableCert) ? codes::GetCertErr : codes::ExportCertKeyErr;
    return;
  }
  if (auto st = WriteFileInFolder(file_path, PEMFileName(only->common_name), only->pem, 0644); !st) {
    base::log::Error("HandleExportCert.ExportCertOnly: {}", st.error().message());
    resp.code = codes::GetCertErr;
    return;
  }
}

}  // namespace cert
