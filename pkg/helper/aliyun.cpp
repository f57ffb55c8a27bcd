/*
 * Signs and sends calls to Aliyun RPC actions with the ACS3-HMAC-SHA256 scheme and decodes their
 * JSON answers. AliyunCall and AliyunPostForm both go through Call. Call builds the x-acs-*
 * headers, passes them first to Acs3CanonicalRequest and then to Acs3Authorization, and sends the
 * request with those same headers. Both signing functions must get the same header map, because
 * each builds the SignedHeaders list from it on its own. Answers are read with ParseAnswerObject,
 * and every failure becomes a message that starts with "aliyun:".
 */
#include "pkg/helper/aliyun.h"

#include "pkg/helper/answer.h"
#include "pkg/helper/crypto.h"
#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/sign_util.h"

namespace helper {

// std::map walks its keys in byte order, so the query and the header lines come out sorted with no
// explicit sort. Header names must already be lower-case for that order to be the one the scheme
// expects. The path is always "/". An empty query leaves an empty line, so a GET with no
// parameters starts "GET\n/\n\n".
std::string Acs3CanonicalRequest(std::string_view method, const std::map<std::string, std::string>& query,
                                 const std::map<std::string, std::string>& signed_headers,
                                 std::string_view payload_hash) {
  std::string q, lines, names;
  for (const auto& [k, v] : query) q += (q.empty() ? "" : "&") + PercentEncode(k) + "=" + PercentEncode(v);
  for (const auto& [k, v] : signed_headers) {
    lines += k + ":" + v + "\n";
    names += (names.empty() ? "" : ";") + k;
  }
  return std::string(method) + "\n/\n" + q + "\n" + lines + "\n" + names + "\n" + std::string(payload_hash);
}

std::string Acs3Authorization(std::string_view access_key_id, std::string_view access_key_secret,
                              std::string_view canonical_request,
                              const std::map<std::string, std::string>& signed_headers) {
  std::string names;
  for (const auto& [k, v] : signed_headers) names += (names.empty() ? "" : ";") + k;
  // The string to sign is the algorithm name, a newline, then the lower-case hex SHA-256 of the
  // canonical request. The secret itself is the HMAC key.
  std::string to_sign = std::string(kAcs3Algorithm) + "\n" + Sha256Hex(canonical_request);
  return std::string(kAcs3Algorithm) + " Credential=" + std::string(access_key_id) + ",SignedHeaders=" + names +
         ",Signature=" + HexLower(HmacSha256(access_key_secret, to_sign));
}

namespace {

// One signed call; with form, the parameters are the form-encoded body.
base::Result<nlohmann::json> Call(std::string_view method, bool form, std::string_view endpoint,
                                  std::string_view access_key_id, std::string_view access_key_secret,
                                  std::string_view action, std::string_view version,
                                  const std::map<std::string, std::string>& params) {
  TL_ASSIGN_OR_RETURN(URLParts url, SplitURL(endpoint));
  std::string encoded;
  for (const auto& [k, v] : params) {
    encoded += (encoded.empty() ? "" : "&") + PercentEncode(k) + "=" + PercentEncode(v);
  }
  // A GET signs and sends an empty body, so its payload hash is the SHA-256 of "". Its parameters
  // travel in the query instead.
  const std::string body = form ? encoded : std::string();
  const std::string payload_hash = Sha256Hex(body);
  // The date and a fresh nonce make each call's signature different. Every key is lower-case, so
  // the map's order is the order the canonical request needs.
  std::map<std::string, std::string> headers = {
      {"host", url.host},
      {"x-acs-action", std::string(action)},
      {"x-acs-version", std::string(version)},
      {"x-acs-date", UTCNow("%Y-%m-%dT%H:%M:%SZ")},
      {"x-acs-signature-nonce", UUID()},
      {"x-acs-content-sha256", payload_hash},
  };
  // This is added before signing, so content-type is one of the signed headers of a form POST.
  if (form) headers.emplace("content-type", "application/x-www-form-urlencoded");
  static const std::map<std::string, std::string> kNoQuery;
  // A form POST has an empty canonical query, which matches a URL that carries no query.
  std::string canonical = Acs3CanonicalRequest(method, form ? kNoQuery : params, headers, payload_hash);

  httpclient::Request req;
  req.method = std::string(method);
  // The query sent here is the same encoded string that went into the canonical request, so the
  // signed query and the sent query agree.
  req.url = url.origin + "/" + (form || encoded.empty() ? "" : "?" + encoded);
  for (const auto& [k, v] : headers) req.headers.emplace_back(k, v);
  // Authorization and Accept are appended after signing, so they are not among the signed headers.
  req.headers.emplace_back("Authorization", Acs3Authorization(access_key_id, access_key_secret, canonical, headers));
  req.headers.emplace_back("Accept", "application/json");
  if (form) req.body = body;
  req.timeout = ServiceTimeout(kAliyunTimeout);
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, httpclient::Do(req));
  auto answer = ParseAnswerObject(resp.body);
  // The status is checked before the parse result. An error answer whose body is not a JSON object
  // therefore still gives a message built from the status alone. For example, a 503 with an HTML
  // body gives "aliyun: HTTP503:  (HTTP 503, RequestId )".
  if (resp.status != 200) {
    // An error answer's members are quoted whatever their type.
    auto text = [&answer](const char* key) {
      const nlohmann::json* v = answer ? Member(*answer, key) : nullptr;
      return v != nullptr ? Brief(*v) : std::string();
    };
    std::string code = text("Code");
    if (code.empty()) code = "HTTP" + std::to_string(resp.status);
    return base::Fail("aliyun: " + code + ": " + text("Message") + " (HTTP " + std::to_string(resp.status) +
                      ", RequestId " + text("RequestId") + ")");
  }
  // On a 200, a body that is not a JSON object is reported as an unexpected answer, with the
  // parser's error kept as the cause.
  if (!answer) return base::Fail(AliyunUnexpected(answer.error()));
  return answer;
}

}  // namespace

base::Error AliyunUnexpected(const base::Error& why) {
  return base::Error::WithCause("aliyun: " + UnexpectedAnswer(200, why).message(), why);
}

base::Result<nlohmann::json> AliyunCall(std::string_view endpoint, std::string_view access_key_id,
                                        std::string_view access_key_secret, std::string_view action,
                                        std::string_view version, const std::map<std::string, std::string>& params) {
  return Call("GET", false, endpoint, access_key_id, access_key_secret, action, version, params);
}

base::Result<nlohmann::json> AliyunPostForm(std::string_view endpoint, std::string_view access_key_id,
                                            std::string_view access_key_secret, std::string_view action,
                                            std::string_view version,
                                            const std::map<std::string, std::string>& params) {
  return Call("POST", true, endpoint, access_key_id, access_key_secret, action, version, params);
}

}  // namespace helper
