// The AK/SK request signature of the Huawei Cloud API gateway
// ("SDK-HMAC-SHA256").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/helper/httpclient/httpclient.h"

namespace hweiyun::core {

inline constexpr char kAlgorithm[] = "SDK-HMAC-SHA256";
inline constexpr char kHeaderXDate[] = "X-Sdk-Date";
inline constexpr char kHeaderContentSha256[] = "X-Sdk-Content-Sha256";

// A path with every segment percent-encoded (upper-case %XX, "-_.~" and
// alphanumerics kept) and a "/" appended when it has none at the end.
std::string CanonicalURI(std::string_view path);

// A raw query in canonical form: keys sorted, the values of a key sorted,
// both percent-encoded like CanonicalURI.
std::string CanonicalQuery(std::string_view raw_query);

// The canonical request: method, canonical URI, canonical query, one
// "name:value" line per signed header (names lower-case and sorted, values
// trimmed) and an empty line, the signed header names joined by ";", and
// the payload hash; one per line.
std::string CanonicalRequest(std::string_view method, std::string_view path, std::string_view raw_query,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view payload_hash);

// The lower-case, sorted header names joined by ";".
std::string SignedHeaders(const std::vector<std::pair<std::string, std::string>>& headers);

// "SDK-HMAC-SHA256", the date and the SHA-256 of the canonical request in
// lower-case hexadecimal, one per line.
std::string StringToSign(std::string_view canonical_request, std::string_view sdk_date);

// Lower-case hexadecimal HMAC-SHA256 of the string to sign under the SK.
std::string SignStringToSign(std::string_view string_to_sign, std::string_view secret);

// True for a date written as YYYYMMDDTHHMMSSZ.
bool ValidSdkDate(std::string_view date);

struct Signer {
  std::string Key;     // AK
  std::string Secret;  // SK

  // Signs req in place: sets X-Sdk-Date (unless a valid one is there),
  // rewrites the URL's query in canonical form and adds Authorization.
  base::Status Sign(httpclient::Request& req) const;
};

}  // namespace hweiyun::core
