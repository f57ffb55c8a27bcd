// Certificate import, export and upload routes of the "/api/v1" group
// (behind the login check; every one answers the JSON envelope):
//
//   GET  /cert/import  HandleImportCertFromURL  query url, from
//   POST /cert/export  HandleExportCert         form id, platform, usage, is_ca, file_path, batch, password, key_alias
//   POST /cert/upload  HandleUploadCertificate  multipart is_sm2, upload_type, cert, key, enc_cert, enc_key,
//                                               cert_file, key_file, enc_cert_file, enc_key_file, passwords, hashs
//
// Everything is stored through the keystore core and parsed by the
// certificate toolkit. Passwords, keys and fetched bodies never reach a log.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "codes/codes.h"
#include "internal/response.h"
#include "internal/server/context.h"
#include "pkg/base/result.h"
#include "pkg/helper/certutil/key.h"

namespace cert {

void HandleImportCertFromURL(server::Context& c, internal::ServiceResponse& resp);
void HandleExportCert(server::Context& c, internal::ServiceResponse& resp);
void HandleUploadCertificate(server::Context& c, internal::ServiceResponse& resp);

// The toolkit's fixed errors (compared by identity) that an upload item
// answers with a code of their own; any other error is 1165.
codes::Code mapCertutilErr2Code(const base::Error& err);

// Checks an SM2 encryption key (PEM, or a GM/T 0009 envelope in base64)
// against the signing key and the encryption certificate; sets resp.code
// (0 when consistent) and for 1234 the reason as its argument.
void toVerifyGMEncKey(internal::ServiceResponse& resp, const certutil::KeyObject* sign_key,
                      std::string_view enc_key, std::string_view enc_cert, std::string_view password);

// ---- Fetching from the order service --------------------------------------------

// Time allowed for the whole download.
inline constexpr std::chrono::seconds kImportTimeout{40};
// Largest body taken from the order service.
inline constexpr std::size_t kImportMaxBody = 4u << 20;

struct Fetched {
  long status = 0;
  std::string body;
};
// One GET of url (http or https only; TLS verified against the system's
// roots and TL_CA_FILE; no redirect followed; body capped). Error texts
// never hold the URL's user information, query or the body.
base::Result<Fetched> FetchOrderCert(const std::string& url, std::chrono::milliseconds timeout = kImportTimeout);

// "scheme://host[:port]" of a URL, for log lines; "" when it does not parse.
std::string URLForLog(std::string_view url);

}  // namespace cert
