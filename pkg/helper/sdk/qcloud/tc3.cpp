/*
 * Builds Tencent Cloud API 3.0 requests, signs them and reads their answers. CallTC3 serialises
 * the parameters once, takes one timestamp, and feeds the same host, content type, payload and
 * time into both the sent headers and TC3CanonicalRequest and TC3Authorization, so the signed
 * request and the sent one agree. The answer's "Response" object is returned, or, when it carries
 * an "Error" record, an error that wraps ErrTC3API.
 */
#include "pkg/helper/sdk/qcloud/tc3.h"

#include <cctype>
#include <ctime>

#include "pkg/helper/answer.h"
#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/sign_util.h"

namespace qcloud {

// A refusal by the service wraps this value, so it can be told apart from transport, status or
// decode failures.
const base::Error ErrTC3API = base::Error::Sentinel("tencentcloud: error answer");

namespace {

// Must list, in this order and in lower case, exactly the header lines written into the canonical
// request.
constexpr char kSignedHeaders[] = "content-type;host";
constexpr char kContentType[] = "application/json; charset=utf-8";

// The date is taken in UTC, so one timestamp gives one credential scope on every machine; the
// buffer holds "YYYY-MM-DD" and its terminator.
std::string UTCDate(int64_t timestamp) {
  std::time_t t = static_cast<std::time_t>(timestamp);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

std::string TC3CanonicalRequest(std::string_view content_type, std::string_view host, std::string_view payload) {
  return "POST\n/\n\ncontent-type:" + std::string(content_type) + "\nhost:" + std::string(host) + "\n\n" +
         kSignedHeaders + "\n" + helper::Sha256Hex(payload);
}

std::string TC3Authorization(std::string_view secret_id, std::string_view secret_key, std::string_view service,
                             int64_t timestamp, std::string_view canonical_request) {
  const std::string date = UTCDate(timestamp);
  const std::string scope = date + "/" + std::string(service) + "/tc3_request";
  const std::string to_sign = std::string(kTC3Algorithm) + "\n" + std::to_string(timestamp) + "\n" + scope + "\n" +
                              helper::Sha256Hex(canonical_request);
  // Each HMAC output keys the next step (date, then service, then "tc3_request"), so calls made on
  // either side of midnight UTC sign with different keys.
  std::string key = helper::HmacSha256("TC3" + std::string(secret_key), date);
  key = helper::HmacSha256(key, service);
  key = helper::HmacSha256(key, "tc3_request");
  return std::string(kTC3Algorithm) + " Credential=" + std::string(secret_id) + "/" + scope +
         ", SignedHeaders=" + kSignedHeaders + ", Signature=" + helper::HexLower(helper::HmacSha256(key, to_sign));
}

base::Result<nlohmann::json> CallTC3(const TC3Call& call, std::string_view secret_id, std::string_view secret_key,
                                     const nlohmann::json& params) {
  TL_ASSIGN_OR_RETURN(helper::URLParts url, helper::SplitURL(call.endpoint));
  // Signed header values are in lower case.
  for (char& ch : url.host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The body is dumped once, and this same string is both sent and hashed, so the hash covers
  // exactly the sent bytes.
  const std::string payload = params.dump();
  // One timestamp feeds both X-TC-Timestamp and the signature, so the two always match.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));

  httpclient::Request req;
  req.method = "POST";
  // The path is "/" to match the canonical URI.
  req.url = url.origin + "/";
  req.headers = {
      {"Host", url.host},
      {"Content-Type", kContentType},
      {"X-TC-Action", call.action},
      {"X-TC-Timestamp", std::to_string(now)},
      {"X-TC-Version", call.version},
  };
  // Region and language headers are not in kSignedHeaders, so adding them leaves the signature
  // unchanged.
  if (!call.region.empty()) req.headers.emplace_back("X-TC-Region", call.region);
  if (!call.language.empty()) req.headers.emplace_back("X-TC-Language", call.language);
  req.headers.emplace_back("Authorization",
                           TC3Authorization(secret_id, secret_key, call.service, now,
                                            TC3CanonicalRequest(kContentType, url.host, payload)));
  req.body = payload;
  req.timeout = helper::ServiceTimeout(call.timeout);
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, httpclient::Do(req));
  // Only a 200 answer is read; an Error record inside an answer with any other status is not
  // decoded.
  if (resp.status != 200) return base::Fail("tencentcloud: " + helper::StatusText(resp.status));
  using nlohmann::json;
  bool refused = false;
  std::string code, message, request_id;
  auto response = [&]() -> base::Result<json> {
    TL_ASSIGN_OR_RETURN(json doc, helper::ParseAnswerObject(resp.body));
    TL_ASSIGN_OR_RETURN(const json* r, helper::GetObject(doc, "Response"));
    if (r == nullptr) return base::Fail("json: the answer holds no Response object");
    // RequestId is read before Error so that a refusal's text can include it.
    TL_ASSIGN_OR_RETURN(request_id, helper::GetString(*r, "RequestId"));
    TL_ASSIGN_OR_RETURN(const json* err, helper::GetObject(*r, "Error"));
    if (err != nullptr) {
      refused = true;
      TL_ASSIGN_OR_RETURN(code, helper::GetString(*err, "Code"));
      TL_ASSIGN_OR_RETURN(message, helper::GetString(*err, "Message"));
    }
    // doc is local, so its Response member can be moved out.
    return std::move(doc["Response"]);
  }();
  if (!response) return base::Fail("tencentcloud: " + helper::UnexpectedAnswer(resp.status, response.error()).message());
  if (refused) {
    // Each field passes through helper::ClipText before entering the text.
    return base::Fail(base::Error::WithCause("tencentcloud: Code=" + helper::ClipText(code) + ", Message=" +
                                                 helper::ClipText(message) + ", RequestId=" + helper::ClipText(request_id),
                                             ErrTC3API));
  }
  return response;
}

}  // namespace qcloud
