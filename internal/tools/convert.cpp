/*
 * Converts a posted certificate and key between pem, pfx and jks, then writes the result into a
 * folder the caller names. HandleCertFormatConvert binds the form and, for type "upload", replaces
 * cert and key with the uploaded files' contents through parseUploadContent. It then runs
 * certutil::CertConverter with ToZip set and requires exactly one archive back, which
 * WriteFileInFolder stores through a temporary file renamed into place. ConvertErrorCode maps
 * converter errors to response codes, and a failed write becomes SystemErr.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "internal/server/binding.h"
#include "internal/tools/tools.h"
#include "pkg/base/log.h"
#include "pkg/helper/certutil/convert.h"
#include "pkg/helper/certutil/key.h"
#include "zip/zip.h"

namespace tools {

namespace {

namespace fs = std::filesystem;

// Multipart bytes of a conversion upload kept in memory; the rest goes to
// temporary files.
constexpr std::size_t kUploadMemory = 1024;

// The converter's named errors and their codes; any other error is 1167.
struct ErrorCode {
  const base::Error* err;
  codes::Code code;
};
const ErrorCode kConvertErrors[] = {
    {&certutil::ErrInvalidPassword, codes::PasswordErr},
    {&certutil::ErrCertKeyNotMatch, codes::CertKeyNotMatch},
    {&certutil::ErrNoJksAliasFound, codes::NoJksAliasFound},
    {&certutil::ErrNoPasswordForExport, codes::NoPasswordForExport},
    {&certutil::ErrCertChainNotMatch, codes::CertChainNotMatch},
};

// Returns the code of the first entry that base::Is matches, so the table's order decides the
// result when several match.
codes::Code ConvertErrorCode(const base::Error& err) {
  for (const auto& e : kConvertErrors) {
    if (base::Is(err, *e.err)) return e.code;
  }
  return codes::CertConvertErr;
}

// Reads errno when called, so it must follow the failing system call directly, before another call
// can overwrite errno.
base::Error Errno(std::string_view what, const fs::path& path) {
  return base::Error(std::string(what) + " " + path.string() + ": " + std::strerror(errno));
}

// Loops because write may take fewer bytes than asked. EINTR retries, and any other error or a
// zero-byte write returns false. Empty data returns true without calling write.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::pair<std::string, codes::Code> parseUploadContent(server::Context& c, std::string_view type,
                                                       std::string_view file_field,
                                                       std::string_view paste_field) {
  if (type == "paste") return {c.PostForm(paste_field), codes::OK};
  if (type != "upload") return {"", codes::ParamErr};
  auto form = c.Multipart(kUploadMemory);
  if (!form) {
    base::log::Error("parseUploadContent: {}", form.error().message());
    return {"", codes::FileUpFailed};
  }
  std::string content;
  // Appends every file under file_field in order; for example, two cert_file parts "A" and "B"
  // give "AB".
  for (const auto& f : (*form)->files) {
    if (f.field != file_field) continue;
    auto data = f.ReadAll();
    if (!data) {
      base::log::Error("parseUploadContent: {}", data.error().message());
      return {"", codes::FileUpFailed};
    }
    content += *data;
  }
  return {std::move(content), codes::OK};
}

base::Status WriteFileInFolder(std::string_view folder, std::string_view name, std::string_view data) {
  const std::string safe = zip::SafeNamePart(name);
  // Refuses names that reduce to nothing or to a dot entry, which would make target the folder
  // itself or its parent.
  if (safe.empty() || safe == "." || safe == "..") return base::Fail("invalid file name");
  const fs::path dir(folder);
  const fs::path target = dir / safe;
  // A new file beside the target, renamed over it once complete: a failed
  // write leaves any earlier file alone, and a link at the target's name is
  // replaced rather than followed.
  // mkstemp makes the file with mode 0600.
  std::string tmpl = (dir / ("." + safe + ".XXXXXX")).string();
  // mkstemp rewrites the trailing XXXXXX of tmpl in place, which is why tmpl is a mutable string
  // that later names the file for rename and unlink.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::Fail(Errno("create a file in", dir));
  // Keeps only the first failure. The close still runs after a failed write, so the descriptor is
  // never leaked.
  std::optional<base::Error> failure;
  // fsync runs before rename, so the data reaches the disk before the target name points at it.
  if (!WriteAll(fd, data) || ::fsync(fd) != 0) failure = Errno("write", target);
  if (::close(fd) != 0 && !failure) failure = Errno("close", target);
  // The rename is skipped after any earlier failure, and the temporary file is then unlinked.
  if (!failure && ::rename(tmpl.c_str(), target.c_str()) != 0) failure = Errno("rename to", target);
  if (!failure) return {};
  ::unlink(tmpl.c_str());
  return base::Fail(*failure);
}

void HandleCertFormatConvert(server::Context& c, internal::ServiceResponse& resp) {
  std::string src_format, dst_format, type, cert, key, decode_password, encode_password, alias, file_path;
  const std::vector<std::string> formats = {"pem", "pfx", "jks"};
  auto bound = server::ShouldBind(c, {
                                           server::Field("src_format", &src_format).Required().OneOf(formats),
                                           server::Field("dst_format", &dst_format).Required().OneOf(formats),
                                           server::Field("type", &type).Required().OneOf({"upload", "paste"}),
                                           server::Field("cert", &cert),
                                           server::Field("key", &key),
                                           server::Field("decode_password", &decode_password),
                                           server::Field("encode_password", &encode_password),
                                           server::Field("alias", &alias),
                                           server::Field("file_path", &file_path).Required(),
                                       });
  if (!bound) {
    base::log::Error("HandleCertFormatConvert bind: {}", bound.error().message());
    resp.code = codes::ParamErr;
    return;
  }

  if (type == "upload") {
    codes::Code code = codes::OK;
    // Uploaded content overwrites any cert or key bound from the form. The key is read only when
    // the cert read returned OK.
    std::tie(cert, code) = parseUploadContent(c, type, "cert_file", "cert");
    if (code == codes::OK) std::tie(key, code) = parseUploadContent(c, type, "key_file", "key");
    if (code != codes::OK) {
      resp.code = code;
      return;
    }
  }

  certutil::CertConverter converter;
  converter.SrcFormat = src_format;
  // The converter always receives the names cert.pem and key.pem, whatever src_format is.
  converter.Files = {{"cert.pem", std::move(cert)}, {"key.pem", std::move(key)}};
  converter.DecodePassword = decode_password;
  converter.DstFormat = dst_format;
  converter.EncodePassword = encode_password;
  converter.JksAlias = alias;
  converter.ToZip = true;
  auto files = converter.Convert();
  if (!files) {
    base::log::Error("HandleCertFormatConvert convert: {}", files.error().message());
    resp.code = ConvertErrorCode(files.error());
    return;
  }
  // With ToZip set, one archive is expected; any other count is reported as a conversion error.
  if (files->size() != 1) {
    base::log::Error("HandleCertFormatConvert convert: {} files instead of one archive", files->size());
    resp.code = codes::CertConvertErr;
    return;
  }
  const certutil::FileContent& archive = files->front();
  // On success resp.code is left untouched and no data is set.
  if (auto st = WriteFileInFolder(file_path, archive.FileName, archive.FileData); !st) {
    base::log::Error("HandleCertFormatConvert write: {}", st.error().message());
    resp.code = codes::SystemErr;
    return;
  }
}

}  // namespace tools
