#include "utils/vediv/download.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "config/config.h"

namespace vediv {
namespace {

constexpr long kConnectTimeoutMs = 10'000;
constexpr long kOverallTimeoutMs = 30'000;

const bool kSkipVerify = [] {
  const char* v = std::getenv("VEDIV_SSL_SKIP_VERIFY");
  return v != nullptr && std::string_view(v) == "true";
}();

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const base::Context* ctx = nullptr;
  std::string body;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body.size() + len > kMaxCertBodySize) {
    t->too_large = true;
    return 0;  // makes libcurl end the transfer with a write error
  }
  t->body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// Adds the certificates of the extra CA file to the roots libcurl loaded.
CURLcode AddExtraCAs(CURL*, void* ssl_ctx, void* file) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_file(store, static_cast<const std::string*>(file)->c_str()) != 1) {
    ERR_clear_error();
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlUrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

}  // namespace

bool SSLSkipVerify() { return kSkipVerify; }

base::Result<Certificate> GetCertFromIssuerURL(const base::Context& ctx, std::string_view url) {
  GlobalInit();
  const std::string url_text(url);
  CurlUrlPtr parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return base::Fail("parse url: out of memory");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url_text.c_str(), 0); rc != CURLUE_OK) {
    return base::Fail(std::string("parse url: ") + curl_url_strerror(rc));
  }

  CurlPtr curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Fail("new request: out of memory");
  Transfer transfer;
  transfer.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};
  long timeout = kOverallTimeoutMs;
  if (auto deadline = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now()).count();
    timeout = std::clamp<long>(static_cast<long>(left), 1, kOverallTimeoutMs);
  }
  const std::string& ca_file = config::CAFile();
  CURL* h = curl.get();
  bool ok = curl_easy_setopt(h, CURLOPT_CURLU, parsed.get()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxCertBodySize)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK;
  if (ok && kSkipVerify) {
    ok = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L) == CURLE_OK;
  } else if (ok && !ca_file.empty()) {
    ok = curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, AddExtraCAs) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ca_file) == CURLE_OK;
  }
  if (!ok) return base::Fail("new request: cannot set up the HTTP client");

  if (ctx.Done()) return base::Fail(ctx.Cancelled() ? "do req: context canceled" : "do req: context deadline exceeded");
  const CURLcode rc = curl_easy_perform(h);
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return base::Fail("read body: body larger than " + std::to_string(kMaxCertBodySize) + " bytes");
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    return base::Fail(ctx.Cancelled() ? "do req: context canceled" : "do req: context deadline exceeded");
  }
  if (rc == CURLE_WRITE_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE) {
    return base::Fail(std::string("read body: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  if (rc != CURLE_OK) return base::Fail(std::string("do req: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return base::Fail("down cert statuscode=" + std::to_string(status));
  return ParseCertificate(transfer.body);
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
    last = &chain.back();
    if (last->IsRoot()) break;
  }
  return chain;
}

}  // namespace vediv
