/*
 * Fetches one issuer certificate over HTTP(S) and walks a chain of them upward.
 * GetCertFromIssuerURL builds one httpclient request from the module's limits, the caller's
 * context and the verification switch, maps client errors to messages and parses a 200 body.
 * GetCertChainFromIssuerURL calls it repeatedly, each time with the URL named by the certificate
 * it received last.
 */
#include "utils/vediv/download.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "pkg/helper/httpclient/httpclient.h"

namespace vediv {
namespace {

constexpr auto kConnectTimeout = std::chrono::milliseconds(10'000);
constexpr auto kOverallTimeout = std::chrono::milliseconds(30'000);

// Read once during static initialisation, so changing the variable later in the process has no
// effect on any download.
const bool kSkipVerify = [] {
  const char* v = std::getenv("VEDIV_SSL_SKIP_VERIFY");
  return v != nullptr && std::string_view(v) == "true";
}();

// The client's own "do req: " prefix, dropped where this module's errors name
// the stage themselves ("parse url: ...", "read body: ...").
std::string WithoutPrefix(const std::string& text) {
  constexpr std::string_view kPrefix = "do req: ";
  return text.starts_with(kPrefix) ? text.substr(kPrefix.size()) : text;
}

}  // namespace

bool SSLSkipVerify() { return kSkipVerify; }

base::Result<Certificate> GetCertFromIssuerURL(const base::Context& ctx, std::string_view url) {
  httpclient::Request req;
  req.url = std::string(url);
  req.timeout = kOverallTimeout;
  req.connect_timeout = kConnectTimeout;
  req.max_body = kMaxCertBodySize;
  req.max_redirects = kMaxRedirects;
  req.ctx = ctx;
  req.insecure_skip_verify = kSkipVerify;
  auto resp = httpclient::Do(req);
  if (!resp) {
    const base::Error& err = resp.error();
    // For these three kinds the client's leading "do req: " is dropped from the message, while the
    // original error stays attached as cause, so base::Is still matches it.
    if (base::Is(err, httpclient::ErrInvalidURL) || base::Is(err, httpclient::ErrBodyTooLarge) ||
        base::Is(err, httpclient::ErrReadBody)) {
      return base::Fail(base::Error::WithCause(WithoutPrefix(err.message()), err));
    }
    return base::Fail(err);
  }
  if (resp->status != 200) return base::Fail("down cert statuscode=" + std::to_string(resp->status));
  return ParseCertificate(resp->body);
}

std::vector<Certificate> GetCertChainFromIssuerURL(const base::Context& ctx, const Certificate& cert) {
  std::vector<Certificate> chain;
  const Certificate* last = &cert;
  for (int step = 0; step < kMaxChainDownloads; ++step) {
    const std::string url = last->GetIssuingCertificateURL();
    if (url.empty()) break;
    auto next = GetCertFromIssuerURL(ctx, url);
    if (!next) break;
    chain.push_back(std::move(*next));
    // Re-taken after every push_back, since growing the vector can move the element the previous
    // pointer named.
    last = &chain.back();
    if (last->IsRoot()) break;
  }
  return chain;
}

}  // namespace vediv
