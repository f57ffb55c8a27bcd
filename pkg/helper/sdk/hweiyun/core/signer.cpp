/*
 * Builds the SDK-HMAC-SHA256 request signature. A request is reduced to a canonical text: method,
 * encoded path, sorted query, sorted lower-case headers and payload hash. That text is hashed into
 * the string to sign, and its HMAC under the secret goes into an Authorization header. Sign drives
 * this path and changes the request in place. It settles X-Sdk-Date first, because the date is
 * both a signed header and part of the string to sign. It adds Authorization last, so that header
 * is never signed.
 */
#include "pkg/helper/sdk/hweiyun/core/signer.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "pkg/helper/sign_util.h"

namespace hweiyun::core {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Names are lower-cased and values trimmed. The map sorts by name, and when two headers lower-case
// to the same name only the first value is kept.
std::map<std::string, std::string> LowerHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : headers) out.emplace(Lower(k), Trim(v));
  return out;
}

}  // namespace

std::string CanonicalURI(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  // Using <= lets a trailing slash yield a last empty segment, so "/v2/zones/" keeps its slash and
  // "/" gives "/" without a second one; an empty path still ends as "/" through the check below.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out += helper::PercentEncode(seg);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

std::string CanonicalQuery(std::string_view raw_query) {
  std::map<std::string, std::vector<std::string>> by_key;
  // Values of a repeated key are gathered and then sorted, while the map orders the keys, so
  // "b=2&a=z&a=y" becomes "a=y&a=z&b=2".
  for (auto& [k, v] : helper::ParseQuery(raw_query)) by_key[k].push_back(v);
  std::string out;
  for (auto& [k, values] : by_key) {
    std::sort(values.begin(), values.end());
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += helper::PercentEncode(k) + "=" + helper::PercentEncode(v);
    }
  }
  return out;
}

std::string SignedHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out;
  for (const auto& [k, v] : LowerHeaders(headers)) {
    if (!out.empty()) out += ';';
    out += k;
  }
  return out;
}

std::string CanonicalRequest(std::string_view method, std::string_view path, std::string_view raw_query,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view payload_hash) {
  std::string lines;
  // The lines come from the same sorted map as SignedHeaders, so header lines and the signed name
  // list agree in order; the "\n" after them makes the blank line.
  for (const auto& [k, v] : LowerHeaders(headers)) lines += k + ":" + v + "\n";
  return std::string(method) + "\n" + CanonicalURI(path) + "\n" + CanonicalQuery(raw_query) + "\n" + lines + "\n" +
         SignedHeaders(headers) + "\n" + std::string(payload_hash);
}

std::string StringToSign(std::string_view canonical_request, std::string_view sdk_date) {
  return std::string(kAlgorithm) + "\n" + std::string(sdk_date) + "\n" + helper::Sha256Hex(canonical_request);
}

std::string SignStringToSign(std::string_view string_to_sign, std::string_view secret) {
  return helper::HexLower(helper::HmacSha256(secret, string_to_sign));
}

bool ValidSdkDate(std::string_view d) {
  // Only the shape is checked: digits at 0-7 and 9-14, "T" at 8 and "Z" at 15, so a value such as
  // month 13 passes.
  if (d.size() != 16 || d[8] != 'T' || d[15] != 'Z') return false;
  for (std::size_t i = 0; i < 15; ++i) {
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(d[i]))) return false;
  }
  return true;
}

base::Status Signer::Sign(httpclient::Request& req) const {
  TL_ASSIGN_OR_RETURN(helper::URLParts url, helper::SplitURL(req.url));
  auto find = [&req](std::string_view name) -> std::pair<std::string, std::string>* {
    for (auto& h : req.headers) {
      if (Lower(h.first) == Lower(name)) return &h;
    }
    return nullptr;
  };
  auto* date = find(kHeaderXDate);
  if (date == nullptr) {
    req.headers.emplace_back(kHeaderXDate, helper::UTCNow("%Y%m%dT%H%M%SZ"));
  } else if (!ValidSdkDate(date->second)) {
    date->second = helper::UTCNow("%Y%m%dT%H%M%SZ");
  }
  // The header is looked up again because emplace_back may have moved the headers, and date is
  // null when the header was just added.
  std::string sdk_date = find(kHeaderXDate)->second;
  std::string payload_hash;
  if (auto* h = find(kHeaderContentSha256)) payload_hash = h->second;
  else payload_hash = helper::Sha256Hex(req.body);

  std::string query = CanonicalQuery(url.query);
  req.url = url.origin + url.path + (query.empty() ? "" : "?" + query);
  std::string canonical = CanonicalRequest(req.method, url.path, url.query, req.headers, payload_hash);
  std::string signature = SignStringToSign(StringToSign(canonical, sdk_date), Secret);
  std::string signed_headers = SignedHeaders(req.headers);
  // Appended after the signed headers were computed, so Authorization is not among them.
  req.headers.emplace_back("Authorization", std::string(kAlgorithm) + " Access=" + Key +
                                                ", SignedHeaders=" + signed_headers + ", Signature=" + signature);
  return {};
}

}  // namespace hweiyun::core
