/*
 * Do sends one HTTP or HTTPS request with a libcurl easy handle driven through a multi handle,
 * looking at the caller's context every kPollMs. A Transfer shared by the header and body
 * callbacks collects the final response's headers and a body capped at max_body. Failures are
 * sorted into body-too-large, context, read-body and plain errors, with secret URL parts masked.
 * Separately, ResolveReference splits, merges, removes dot segments from and recomposes URI
 * references, and ParseHTTPDate tries the three HTTP date forms with a sticky-failure cursor.
 */
#include "pkg/helper/httpclient/httpclient.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>

#include "config/config.h"

namespace httpclient {
namespace {

// How often a running exchange looks at the caller's context.
constexpr int kPollMs = 50;

void GlobalInit() {
  static std::once_flag once;
  // call_once makes the first Do initialise libcurl exactly once, even when several threads start
  // together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Header lines arrive ending in CRLF, so CR and LF are trimmed only from the end.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Passed to both callbacks as their user pointer. headers_done records that a blank line ended a
// head; Do uses it to tell body-read failures from earlier ones.
struct Transfer {
  std::size_t max_body = 0;
  bool too_large = false;
  bool headers_done = false;
  Response resp;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // The check avoids overflow by comparing the current size with max_body - len only after
  // ensuring len ≤ max_body. For example, max 10, body 8 and a 3-byte chunk give 8 > 7, so the
  // chunk is refused. A max_body of 0 refuses any non-empty chunk.
  if (len > t->max_body || t->resp.body.size() > t->max_body - len) {
    t->too_large = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  t->resp.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx or a followed redirect): only the
    // headers of the final one are kept.
    t->resp.headers.clear();
    t->headers_done = false;
    return len;
  }
  // The blank line ends the head.
  if (Trim(line).empty()) {
    t->headers_done = true;
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->resp.headers.empty()) {
    // An obsolete folded continuation of the previous header.
    auto& value = t->resp.headers.back().second;
    value += ' ';
    value += Trim(line);
    return len;
  }
  const size_t colon = line.find(':');
  // Lines without a colon are dropped.
  if (colon == std::string_view::npos) return len;
  t->resp.headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  return len;
}

// Adds the certificates of the extra CA file to the roots libcurl loaded.
CURLcode AddExtraCAs(CURL*, void* ssl_ctx, void* file) {
  // The store already holds the roots libcurl loaded, and the file's certificates are added to it.
  // Returning CACERT_BADFILE aborts the handshake. Clearing OpenSSL's error queue keeps this
  // failure out of later calls on the thread.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_file(store, static_cast<const std::string*>(file)->c_str()) != 1) {
    ERR_clear_error();
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlMultiPtr = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using CurlUrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Parts of the URL that may hold secrets, to be kept out of error texts.
std::vector<std::string> SecretParts(CURLU* url) {
  std::vector<std::string> parts;
  for (CURLUPart p : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    char* v = nullptr;
    if (curl_url_get(url, p, &v, 0) == CURLUE_OK && v != nullptr) {
      // An empty part is skipped: Scrub would otherwise match it at every position.
      if (*v != '\0') parts.emplace_back(v);
      curl_free(v);
    }
  }
  return parts;
}

std::string Scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // The search resumes past the inserted "***", so a secret that matches inside it is not
    // replaced again.
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos)) {
      text.replace(pos, s.size(), "***");
      pos += 3;
    }
  }
  return text;
}

base::Error Wrapped(std::string text) { return base::Error("do req: " + std::move(text)); }

}  // namespace

// Matches case-insensitively and returns the first value in arrival order.
std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Response::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

base::Error ContextError(const base::Context& ctx) {
  return ctx.Cancelled() ? ErrCanceled : ErrDeadlineExceeded;
}

base::Result<Response> Do(const Request& req) {
  GlobalInit();
  CurlUrlPtr url(curl_url(), curl_url_cleanup);
  if (!url) return base::Fail(Wrapped("parse url: out of memory"));
  const std::string url_text(req.url);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, url_text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    // Unparsable URLs carry ErrInvalidURL as their cause.
    return base::Fail(base::Error::WithCause(std::string("do req: parse url: ") + curl_url_strerror(rc), ErrInvalidURL));
  }
  // Collected before anything else can fail, so every later error text can be scrubbed.
  const auto secrets = SecretParts(url.get());
  {
    char* scheme = nullptr;
    std::string s;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
      s = scheme;
      curl_free(scheme);
    }
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    // Unknown schemes parse (CURLU_NON_SUPPORT_SCHEME) and are refused here with the scheme named.
    // For example, "FTP" gives "ftp".
    if (s != "http" && s != "https") return base::Fail(Wrapped("unsupported protocol scheme \"" + s + "\""));
  }

  CurlPtr curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Fail(Wrapped("cannot set up the HTTP client"));
  CURL* h = curl.get();
  Transfer transfer;
  transfer.max_body = req.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // The whole exchange ends at the request's time-out or at the context's
  // deadline, whichever comes first.
  auto timeout = std::max<long long>(req.timeout.count(), 1);
  // Set when the deadline, not the request's own time-out, bounds the
  // exchange: libcurl's time-out then is the deadline's, even when it fires
  // a moment before the context's clock reaches it.
  bool deadline_bounds = false;
  // For example, a 30000 ms time-out with a deadline 200 ms away gives 200 and sets
  // deadline_bounds. A deadline already past clamps to 1 ms, since a libcurl time-out of 0 means
  // none.
  if (auto deadline = req.ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now()).count();
    deadline_bounds = left < timeout;
    timeout = std::clamp<long long>(left, 1, timeout);
  }

  SlistPtr headers(nullptr, curl_slist_free_all);
  bool has_content_type = false, has_expect = false, has_accept = false;
  for (const auto& [k, v] : req.headers) {
    // A CR or LF would end the header line early, so it is refused. The message names only the
    // part of the header name before the first bad character, never the value.
    if (k.find_first_of(":\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return base::Fail(Wrapped("invalid header field " + k.substr(0, k.find_first_of(":\r\n"))));
    }
    has_content_type |= EqualFold(k, "Content-Type");
    has_expect |= EqualFold(k, "Expect");
    has_accept |= EqualFold(k, "Accept");
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return base::Fail(Wrapped("cannot set up the HTTP client"));
    // curl_slist_append returns the list's head. Releasing first keeps reset from freeing a list
    // it is adopting again. On failure the old list stays owned.
    headers.release();
    headers.reset(next);
  }
  // libcurl would otherwise add headers the caller did not ask for.
  for (const char* extra : {has_expect ? nullptr : "Expect:", has_content_type ? nullptr : "Content-Type:",
                            has_accept ? nullptr : "Accept:"}) {
    if (extra == nullptr) continue;
    curl_slist* next = curl_slist_append(headers.get(), extra);
    if (next == nullptr) return base::Fail(Wrapped("cannot set up the HTTP client"));
    headers.release();
    headers.reset(next);
  }

  // An empty method means GET.
  std::string method = req.method.empty() ? "GET" : req.method;
  const std::string& ca_file = config::CAFile();
  // Redirects are limited to http and https. max_body also goes to MAXFILESIZE, so a declared
  // larger length is refused before any download. NOSIGNAL keeps libcurl's time-outs from using
  // signals, and FORBID_REUSE closes each connection afterwards.
  bool ok = curl_easy_setopt(h, CURLOPT_CURLU, url.get()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.max_redirects > 0 ? 1L : 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(std::max(req.max_redirects, 0))) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(req.connect_timeout.count(), 1))) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, req.insecure_skip_verify ? 0L : 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, req.insecure_skip_verify ? 0L : 2L) == CURLE_OK;
  // HEAD asks for no body.
  if (ok && method == "HEAD") {
    ok = curl_easy_setopt(h, CURLOPT_NOBODY, 1L) == CURLE_OK;
  } else if (ok && (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH")) {
    // The explicit size keeps embedded NULs. libcurl reads req.body in place, and req.body lives
    // until Do returns.
    ok = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size())) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data()) == CURLE_OK;
    // A method other than POST that has a body is sent as a POST with its name overridden, as PUT
    // and PATCH are.
    if (ok && method != "POST") ok = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
  } else if (ok) {
    // Methods without a body, such as DELETE, go out as a GET under their own name.
    ok = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    if (ok && method != "GET") ok = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
  }
  // ca_file refers to configuration that the callback reads during the handshake. The extra CAs
  // apply only while verification is on.
  if (ok && !req.insecure_skip_verify && !ca_file.empty()) {
    ok = curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, AddExtraCAs) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ca_file) == CURLE_OK;
  }
  if (!ok) return base::Fail(Wrapped("cannot set up the HTTP client"));

  // A context already done ends Do before any connection is made.
  if (req.ctx.Done()) return base::Fail(base::Error::Wrap("do req", ContextError(req.ctx)));

  // The multi interface lets the exchange look at the context between short
  // waits, so a cancellation ends it promptly.
  CurlMultiPtr multi(curl_multi_init(), curl_multi_cleanup);
  // Any setup failure here returns the same generic error.
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return base::Fail(Wrapped("cannot set up the HTTP client"));
  }
  CURLcode rc = CURLE_OK;
  bool aborted = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    // rc stays CURLE_FAILED_INIT unless a DONE message for h arrives.
    if (running == 0) {
      int left = 0;
      rc = CURLE_FAILED_INIT;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
      }
      break;
    }
    // The context is checked between waits, so a cancellation takes effect within about kPollMs.
    if (req.ctx.Done()) {
      aborted = true;
      break;
    }
    // The call waits at most kPollMs, or less when the sockets have activity.
    if (curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  // The easy handle is detached before the multi handle, declared later, is cleaned up first at
  // return.
  curl_multi_remove_handle(multi.get(), h);
  // The status of the last response whose head arrived (0: none did).
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  // The limit can be hit either by the write callback's cap or by libcurl refusing a declared
  // length. The status of any head received goes along as ReadFailure.
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return base::Fail(base::Error::WithDetail("do req: read body: body larger than " + std::to_string(req.max_body) +
                                                  " bytes",
                                              ErrBodyTooLarge, ReadFailure{status}));
  }
  // A failure once the context is done, or libcurl's time-out standing for
  // the context's deadline, is the context's doing.
  if (aborted || (rc != CURLE_OK && req.ctx.Done()) || (rc == CURLE_OPERATION_TIMEDOUT && deadline_bounds)) {
    // Cancellation is reported ahead of libcurl's own error.
    return base::Fail(base::Error::Wrap("do req", ContextError(req.ctx)));
  }
  // libcurl's detailed text is preferred over the generic one. It may quote the URL, so secrets
  // are masked.
  const std::string detail = Scrub(errbuf[0] ? errbuf : curl_easy_strerror(rc), secrets);
  // Once a head has fully arrived, these codes mean the body failed, and the status goes along as
  // ReadFailure.
  if (rc != CURLE_OK && transfer.headers_done &&
      (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_WRITE_ERROR)) {
    return base::Fail(base::Error::WithDetail("do req: read body: " + detail, ErrReadBody, ReadFailure{status}));
  }
  if (rc != CURLE_OK) return base::Fail(Wrapped(detail));

  transfer.resp.status = status;
  char* effective = nullptr;
  // After redirects this is the final URL; otherwise the requested one is used.
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    transfer.resp.url = effective;
  } else {
    transfer.resp.url = req.url;
  }
  return std::move(transfer.resp);
}

// ---- URI references (RFC 3986) ----

namespace {

struct URI {
  std::optional<std::string> scheme, authority, query, fragment;
  std::string path;
};

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

base::Status CheckChars(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) return base::Fail("invalid character in URL");
    // Both following characters must exist and be hex digits. For example, "%4" at the end or
    // "%zz" fails.
    if (c == '%' && (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))) {
      return base::Fail("invalid URL escape");
    }
  }
  return {};
}

base::Result<URI> Split(std::string_view s) {
  TL_RETURN_IF_ERROR(CheckChars(s));
  URI u;
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  size_t i = 0;
  // The scheme is a letter followed by letters, digits, "+", "-" or "." and then ":". A colon that
  // comes before any "/", "?" or "#" but does not end a valid scheme is refused. "ab_c:d" is an
  // invalid scheme and "1ab:x" a missing one, while "a/b:c" is a path.
  if (!s.empty() && std::isalpha(static_cast<unsigned char>(s[0]))) {
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i < s.size() && s[i] == ':') {
      std::string scheme(s.substr(0, i));
      std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
      u.scheme = scheme;
      s.remove_prefix(i + 1);
    } else if (i < s.size() && s[i] != '/' && s[i] != '?' && s[i] != '#' && s.find(':') < s.find_first_of("/?#")) {
      return base::Fail("invalid URL scheme");
    }
  } else if (!s.empty() && s.find(':') < s.find_first_of("/?#")) {
    return base::Fail("missing protocol scheme");
  }
  // The fragment is cut first, since "?" may appear inside a fragment.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    // The authority runs up to the next "/", and the rest is the path.
    size_t slash = s.find('/');
    u.authority = std::string(s.substr(0, slash));
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  u.path = std::string(s);
  return u;
}

// Applies the RFC 3986 steps in order. For example, "/a/b/../c/./d" gives "/a/c/d": "/a" and "/b"
// are copied, "/../" drops "/b", "/c" is copied, "/./" becomes "/", and "/d" is copied.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Removing two characters keeps the leading "/" for the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in == "/.." ? std::string_view("/") : in.substr(3);
      // Drops out's last segment together with its "/".
      size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Copies one segment with its leading "/", if any, up to the next "/".
      size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// A base with an authority but an empty path merges under "/". Otherwise the base path is kept up
// to its last "/": base "/a/b" and ref "c" give "/a/c".
std::string Merge(const URI& base, const std::string& ref_path) {
  if (base.authority && base.path.empty()) return "/" + ref_path;
  size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return ref_path;
  return base.path.substr(0, slash + 1) + ref_path;
}

std::string Recompose(const URI& u) {
  std::string out;
  if (u.scheme) out += *u.scheme + ":";
  if (u.authority) out += "//" + *u.authority;
  out += u.path;
  if (u.query) out += "?" + *u.query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

}  // namespace

base::Result<std::string> ResolveReference(std::string_view base_text, std::string_view ref_text) {
  TL_ASSIGN_OR_WRAP(URI base, Split(base_text), "parse base URL");
  if (!base.scheme) return base::Fail("parse base URL: not an absolute URL");
  TL_ASSIGN_OR_WRAP(URI ref, Split(ref_text), "parse URL reference");
  URI t;
  if (ref.scheme) {
    // An absolute reference is taken whole, except that its dot segments are removed.
    t = ref;
    t.path = RemoveDotSegments(ref.path);
  } else {
    if (ref.authority) {
      t.authority = ref.authority;
      t.path = RemoveDotSegments(ref.path);
      t.query = ref.query;
    } else {
      if (ref.path.empty()) {
        t.path = base.path;
        // An empty path keeps the base query unless the reference brings its own.
        t.query = ref.query ? ref.query : base.query;
      } else {
        t.path = RemoveDotSegments(ref.path.starts_with('/') ? ref.path : Merge(base, ref.path));
        t.query = ref.query;
      }
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  // The fragment always comes from the reference.
  t.fragment = ref.fragment;
  return Recompose(t);
}

// ---- HTTP dates (RFC 7231, section 7.1.1.1) ----

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

// A small cursor over the text: each step consumes exactly what it names.
struct Scan {
  std::string_view s;
  // Once ok is false every later step does nothing, so one test at the end checks a whole format.
  bool ok = true;
  void Lit(std::string_view lit) {
    if (ok && s.starts_with(lit)) s.remove_prefix(lit.size());
    else ok = false;
  }
  // Reads exactly n digits and returns their value.
  int Digits(size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!ok || s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) {
        ok = false;
        return 0;
      }
      v = v * 10 + (s.front() - '0');
      s.remove_prefix(1);
    }
    return v;
  }
  template <size_t N>
  int OneOf(const std::array<std::string_view, N>& names) {
    // Returns the 0-based index of the first name that prefixes the text; months are therefore 0
    // to 11.
    for (size_t i = 0; ok && i < N; ++i) {
      if (s.starts_with(names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
};

std::optional<std::chrono::system_clock::time_point> Make(int y, int mon, int d, int h, int mi, int sec) {
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mon + 1)), day(static_cast<unsigned>(d))};
  // ymd.ok() refuses days such as 31 Feb, and a seconds value of 60 allows a leap second. Negative
  // values cannot occur, since they come from Digits.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // Four-digit years reach beyond what a clock of nanoseconds holds (1677 to
  // 2262); such dates are held at the ends of a range that any difference
  // with the present still fits in.
  constexpr sys_seconds kEarliest = sys_days(1900y / January / 1);
  constexpr sys_seconds kLatest = sys_days(2200y / January / 1);
  const sys_seconds at = std::clamp(sys_seconds(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(sec),
                                    kEarliest, kLatest);
  // Converts to the clock's own duration.
  return time_point_cast<system_clock::duration>(at);
}

}  // namespace

// Tries the three forms in order, each with a fresh cursor over the whole text. The text must be
// consumed entirely and every name matched exactly, including case.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  {
    Scan c{text};
    c.OneOf(kDays);
    c.Lit(", ");
    int d = c.Digits(2);
    c.Lit(" ");
    int mon = c.OneOf(kMonths);
    c.Lit(" ");
    int y = c.Digits(4);
    c.Lit(" ");
    int h = c.Digits(2);
    c.Lit(":");
    int mi = c.Digits(2);
    c.Lit(":");
    int sec = c.Digits(2);
    c.Lit(" GMT");
    if (c.ok && c.s.empty()) return Make(y, mon, d, h, mi, sec);
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  {
    Scan c{text};
    c.OneOf(kLongDays);
    c.Lit(", ");
    int d = c.Digits(2);
    c.Lit("-");
    int mon = c.OneOf(kMonths);
    c.Lit("-");
    int y = c.Digits(2);
    c.Lit(" ");
    int h = c.Digits(2);
    c.Lit(":");
    int mi = c.Digits(2);
    c.Lit(":");
    int sec = c.Digits(2);
    c.Lit(" GMT");
    // Two-digit years 69 to 99 fall in the 1900s and 00 to 68 in the 2000s. For example, "94"
    // gives 1994 and "05" gives 2005.
    if (c.ok && c.s.empty()) return Make(y >= 69 ? 1900 + y : 2000 + y, mon, d, h, mi, sec);
  }
  // asctime: Sun Nov  6 08:49:37 1994
  {
    Scan c{text};
    c.OneOf(kDays);
    c.Lit(" ");
    int mon = c.OneOf(kMonths);
    c.Lit(" ");
    int d = 0;
    // A one-digit day is padded with a space: "Nov  6", whereas a two-digit day reads "Nov 16".
    if (c.ok && c.s.starts_with(' ')) {
      c.Lit(" ");
      d = c.Digits(1);
    } else {
      d = c.Digits(2);
    }
    c.Lit(" ");
    int h = c.Digits(2);
    c.Lit(":");
    int mi = c.Digits(2);
    c.Lit(":");
    int sec = c.Digits(2);
    c.Lit(" ");
    int y = c.Digits(4);
    if (c.ok && c.s.empty()) return Make(y, mon, d, h, mi, sec);
  }
  return std::nullopt;
}

}  // namespace httpclient
