// The conversion tools of the API: stand-alone utilities that never touch the
// keystore's contents. All three routes sit behind the login check.
//
//   POST /tools/cert_convert         HandleCertFormatConvert
//        form src_format, dst_format ("pem", "pfx", "jks"), type ("upload",
//        "paste"), cert, key, decode_password, encode_password, alias,
//        file_path; files cert_file, key_file
//        Converts a certificate with its key and writes the result as one zip
//        archive into the folder file_path. No data.
//   POST /tools/pub_priv_match       HandleMachCertAndKey
//        form cert_pem, key_pem; files cert_url, key_url; query from
//        Data: whether the key belongs to the certificate.
//   POST /tools/gm_key_decrypt       HandleGMPrivateKeyDecrypt
//   POST /tools/cfca_gm_key_decrypt  (the same handler)
//        form type ("paste", "upload"), sign_key (PEM), enc_key (base64
//        envelope); files sign_key_file, enc_key_file
//        Data: {"private_key": the SM2 encryption key as PKCS#8 PEM}.
//
// Keys, passwords and uploaded material are never logged.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "codes/codes.h"
#include "internal/response.h"
#include "internal/server/context.h"
#include "pkg/base/result.h"

namespace tools {

void HandleCertFormatConvert(server::Context& c, internal::ServiceResponse& resp);
void HandleMachCertAndKey(server::Context& c, internal::ServiceResponse& resp);
void HandleGMPrivateKeyDecrypt(server::Context& c, internal::ServiceResponse& resp);

// The material of one part of a conversion request. type "paste": the form
// text of paste_field. type "upload": the files posted under file_field, in
// the order posted, concatenated (none: empty); a request that is not a
// multipart form, or a file that cannot be read, gives code 1103. Any other
// type gives code 1000.
std::pair<std::string, codes::Code> parseUploadContent(server::Context& c, std::string_view type,
                                                       std::string_view file_field,
                                                       std::string_view paste_field);

// Writes data as the file name inside folder, replacing a file of that name,
// with mode 0600 (the archive may hold an unencrypted key). The name is made
// one plain path component first ("/", "\", ".." and control characters
// replaced), so the file never lands outside folder. The file appears whole
// or not at all.
base::Status WriteFileInFolder(std::string_view folder, std::string_view name, std::string_view data);

}  // namespace tools
