#include "pkg/helper/sdk/qcloud/tc3.h"

#include <cctype>
#include <ctime>

#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/sign_util.h"

namespace qcloud {

const base::Error ErrTC3API = base::Error::Sentinel("tencentcloud: error answer");

namespace {

constexpr char kSignedHeaders[] = "content-type;host";
constexpr char kContentType[] = "application/json; charset=utf-8";

std::string UTCDate(int64_t timestamp) {
  std::time_t t = static_cast<std::time_t>(timestamp);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string Text(const nlohmann::json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) && obj[key].is_string() ? obj[key].get<std::string>() : std::string();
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
  const std::string payload = params.dump();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));

  httpclient::Request req;
  req.method = "POST";
  req.url = url.origin + "/";
  req.headers = {
      {"Host", url.host},
      {"Content-Type", kContentType},
      {"X-TC-Action", call.action},
      {"X-TC-Timestamp", std::to_string(now)},
      {"X-TC-Version", call.version},
  };
  if (!call.region.empty()) req.headers.emplace_back("X-TC-Region", call.region);
  if (!call.language.empty()) req.headers.emplace_back("X-TC-Language", call.language);
  req.headers.emplace_back("Authorization",
                           TC3Authorization(secret_id, secret_key, call.service, now,
                                            TC3CanonicalRequest(kContentType, url.host, payload)));
  req.body = payload;
  req.timeout = helper::ServiceTimeout(call.timeout);
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, httpclient::Do(req));
  if (resp.status != 200) return base::Fail("tencentcloud: " + helper::StatusText(resp.status));
  nlohmann::json answer = nlohmann::json::parse(resp.body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object() || !answer.contains("Response") ||
      !answer["Response"].is_object()) {
    return base::Fail("tencentcloud: the answer holds no Response object");
  }
  const nlohmann::json& response = answer["Response"];
  if (response.contains("Error")) {
    const nlohmann::json& err = response["Error"];
    return base::Fail(base::Error::WithCause("tencentcloud: Code=" + Text(err, "Code") + ", Message=" +
                                                 Text(err, "Message") + ", RequestId=" + Text(response, "RequestId"),
                                             ErrTC3API));
  }
  return response;
}

}  // namespace qcloud
