// Signed calls of the Alibaba Cloud RPC APIs (the "ACS3-HMAC-SHA256"
// signature): the action's parameters travel in the query, the action,
// version, date, nonce and payload hash in x-acs-* headers.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.h"

namespace helper {

inline constexpr char kAcs3Algorithm[] = "ACS3-HMAC-SHA256";
inline constexpr std::chrono::milliseconds kAliyunTimeout{30'000};

// The canonical request: method, "/", the sorted RFC 3986 query, one
// "name:value" line per signed header (lower-case, sorted), the signed
// header names joined by ";", the payload hash; one per line.
std::string Acs3CanonicalRequest(std::string_view method, const std::map<std::string, std::string>& query,
                                 const std::map<std::string, std::string>& signed_headers,
                                 std::string_view payload_hash);

// The Authorization header value for a canonical request.
std::string Acs3Authorization(std::string_view access_key_id, std::string_view access_key_secret,
                              std::string_view canonical_request, const std::map<std::string, std::string>& signed_headers);

// Calls action (API version) at the endpoint with the parameters. A non-200
// answer fails with "aliyun: <Code>: <Message> (HTTP <status>, RequestId
// <id>)"; the decoded answer otherwise, an object read with the shared
// reader of outside answers (helper::ParseAnswer).
base::Result<nlohmann::json> AliyunCall(std::string_view endpoint, std::string_view access_key_id,
                                        std::string_view access_key_secret, std::string_view action,
                                        std::string_view version, const std::map<std::string, std::string>& params);

// As AliyunCall, but a POST whose parameters travel form-encoded in the
// signed body rather than in the query, so that long or secret values (a
// private key) never appear in a URL.
base::Result<nlohmann::json> AliyunPostForm(std::string_view endpoint, std::string_view access_key_id,
                                            std::string_view access_key_secret, std::string_view action,
                                            std::string_view version,
                                            const std::map<std::string, std::string>& params);

// "aliyun: unexpected answer (HTTP 200): <why>": the error of an answer
// whose members do not have the expected types.
base::Error AliyunUnexpected(const base::Error& why);

}  // namespace helper
