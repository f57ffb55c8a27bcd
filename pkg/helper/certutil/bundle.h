// Named files of a server bundle and their packing into one zip archive.
//
// The format converter (convert.h) returns what it writes as a list of
// FileContent, relative paths with "/" between folder and name; ToZipFile
// packs such a list into one archive, encrypted with the traditional PKWARE
// cipher when a password is given. Everything here works on its arguments
// only and may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace certutil {

// One named file body.
struct FileContent {
  std::string FileName;  // relative path inside the bundle, "/" between folders
  std::string FileData;
};

// A list of files in which entries may be absent; ToZipFile skips those.
using FileContents = std::vector<std::optional<FileContent>>;

// The archive of the present files in order, named name. With a password
// every entry is deflated and encrypted (traditional PKWARE encryption);
// without one the archive is plain, each entry deflated with the current
// local time. Errors: "encrypt file <name>: ..." or "write en zip package:
// ..." for an encrypted archive, "create file <name>: ..." or "write file
// <name>: ..." for a plain one.
base::Result<FileContent> ToZipFile(const FileContents& files, std::string_view name,
                                    std::string_view password);

// folder + "readme.txt": a note in Chinese ("注意:") and the same in English
// ("Note:") that the keystore beside it is protected by the password given
// for the export (never the password itself), each with the line
// " Alias: <alias>" when alias is not empty. UTF-8 text.
FileContent generateReadmeFile(std::string_view folder, std::string_view alias);

}  // namespace certutil
