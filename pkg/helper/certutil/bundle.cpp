/*
 * Packs a list of optional named files into one zip archive built in memory, each entry either
 * encrypted with the password or stored plain, and builds the bilingual readme placed beside
 * exported keystores.
 */
#include "pkg/helper/certutil/bundle.h"

#include <fmt/format.h>

#include "zip/zip.h"

namespace certutil {
namespace {

// Prefixes the cause's message with the operation and the file name while keeping the cause
// attached.
base::Error WithName(std::string_view what, std::string_view name, const base::Error& cause) {
  return base::Error::WithCause(fmt::format("{} {}: {}", what, name, cause.message()), cause);
}

}  // namespace

base::Result<FileContent> ToZipFile(const FileContents& files, std::string_view name,
                                    std::string_view password) {
  std::string archive;
  zip::Writer w(&archive);
  for (const auto& file : files) {
    // Absent entries are skipped, so they leave neither a gap nor an empty entry in the archive.
    if (!file) continue;
    // An empty password gives a plain archive; the choice is the same for every entry because
    // password does not change inside the loop.
    if (!password.empty()) {
      auto entry = w.Encrypt(file->FileName, password, zip::kStandardEncryption);
      if (!entry) return base::Fail(WithName("encrypt file", file->FileName, entry.error()));
      if (auto st = (*entry)->Write(file->FileData); !st) return base::Fail("write en zip package", st.error());
    } else {
      auto entry = w.Create(file->FileName);
      if (!entry) return base::Fail(WithName("create file", file->FileName, entry.error()));
      if (auto st = (*entry)->Write(file->FileData); !st) {
        return base::Fail(WithName("write file", file->FileName, st.error()));
      }
    }
  }
  // The archive is returned only after Close succeeds; a Close failure is passed on unchanged.
  TL_RETURN_IF_ERROR(w.Close());
  return FileContent{std::string(name), std::move(archive)};
}

FileContent generateReadmeFile(std::string_view folder, std::string_view alias) {
  // alias_line is inserted through {0} after each language's text, so with an empty alias both
  // sections end without an alias line.
  std::string alias_line = alias.empty() ? "" : fmt::format(" Alias: {}\n", alias);
  std::string text = fmt::format(
      "注意:\n"
      " 此密钥库文件受您在导出时设置的密码保护，使用时请输入该密码。\n"
      "{0}"
      "\n"
      "Note:\n"
      " This keystore file is protected by the password you set for the export; enter it when you use the file.\n"
      "{0}",
      alias_line);
  return FileContent{std::string(folder) + "readme.txt", std::move(text)};
}

}  // namespace certutil
