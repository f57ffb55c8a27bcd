// Calls of the Tencent Cloud API 3.0: JSON bodies POSTed to the service's
// endpoint and signed with "TC3-HMAC-SHA256" (a key derived from the secret
// key, the UTC date and the service name signs the canonical request).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/base/result.h"

namespace qcloud {

inline constexpr char kTC3Algorithm[] = "TC3-HMAC-SHA256";

// The error of an answer that carries the service's "Error" record; the
// failure's text then reads "tencentcloud: Code=<code>, Message=<message>,
// RequestId=<id>" and wraps this value.
extern const base::Error ErrTC3API;

struct TC3Call {
  std::string endpoint;  // base URL, e.g. "https://ssl.tencentcloudapi.com"
  std::string service;   // "ssl"
  std::string version;   // "2019-12-05"
  std::string action;    // "UploadCertificate"
  std::string region;    // empty: no X-TC-Region header
  std::string language;  // empty: no X-TC-Language header
  std::chrono::milliseconds timeout{60'000};
};

// The canonical request of a POST of payload with the given content type
// and host: method, "/", the empty query, the "content-type" and "host"
// header lines, the signed header names and the payload's SHA-256.
std::string TC3CanonicalRequest(std::string_view content_type, std::string_view host, std::string_view payload);

// The Authorization header value for the canonical request made at
// timestamp (seconds since the epoch) for service.
std::string TC3Authorization(std::string_view secret_id, std::string_view secret_key, std::string_view service,
                             int64_t timestamp, std::string_view canonical_request);

// POSTs params as a JSON object and returns the answer's "Response" object.
// A transport failure, a non-200 status or an answer without "Response" is
// a plain error; a "Response" holding "Error" fails with ErrTC3API.
base::Result<nlohmann::json> CallTC3(const TC3Call& call, std::string_view secret_id, std::string_view secret_key,
                                     const nlohmann::json& params);

}  // namespace qcloud
