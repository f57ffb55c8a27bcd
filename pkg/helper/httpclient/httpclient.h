// The outbound HTTP client: one place for every request the server makes to
// an outside service (ACME servers, DNS and cloud APIs, issuer downloads...).
//
// Each request runs on a client of its own (no connection is reused) with a
// whole-exchange time-out, a connect time-out, the caller's context for
// cancellation and an overall deadline, a cap on the response body, and http
// and https only (also on redirects). TLS server verification is always on,
// trusting the system's roots plus the extra CAs of the TL_CA_FILE setting
// (config::CAFile()).
//
// Error texts start with "do req: " and never hold the request or response
// body, header values, or the userinfo, query or fragment of the URL, so that
// they may be logged. Fixed errors below let callers tell the kinds apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace httpclient {

// The caller's context was cancelled, or its deadline passed.
inline const base::Error ErrCanceled = base::Error::Sentinel("context canceled");
inline const base::Error ErrDeadlineExceeded = base::Error::Sentinel("context deadline exceeded");
// The URL of the request does not parse.
inline const base::Error ErrInvalidURL = base::Error::Sentinel("invalid URL");
// The response body is larger than the request's max_body.
inline const base::Error ErrBodyTooLarge = base::Error::Sentinel("response body too large");
// The connection failed while the response body was being read.
inline const base::Error ErrReadBody = base::Error::Sentinel("read body failed");

// Carried by the ErrBodyTooLarge and ErrReadBody failures (found with
// err.As<ReadFailure>()): what had arrived before the body failed.
struct ReadFailure {
  long status = 0;  // the HTTP status of the response
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;   // sent in this order
  std::string body;                                            // sent when non-empty (or method needs one)
  std::chrono::milliseconds timeout{30'000};                   // whole exchange
  std::chrono::milliseconds connect_timeout{10'000};
  std::size_t max_body = 8u << 20;                             // a larger answer is an error
  int max_redirects = 0;                                       // 0: a 3xx is returned as it is
  base::Context ctx;                                           // cancellation and overall deadline
  // Switches TLS server verification off. Only the issuer download sets it,
  // and only when its documented process-wide opt-out was given at start;
  // nothing else may.
  bool insecure_skip_verify = false;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;   // in order; repeated headers kept
  std::string body;
  std::string url;                                             // the URL finally answered (after redirects)
  std::optional<std::string> Header(std::string_view name) const;       // first value, case-insensitive
  std::vector<std::string> HeaderValues(std::string_view name) const;   // every value, in order
};

// Performs one request with a client of its own. http and https only (also
// on redirects). Errors: "do req: parse url: ..." (ErrInvalidURL),
// "do req: unsupported protocol scheme %q", "do req: context canceled"
// (ErrCanceled), "do req: context deadline exceeded" (ErrDeadlineExceeded,
// when the context's deadline ended the exchange), "do req: read body: ..."
// (ErrBodyTooLarge or ErrReadBody, with the response's status as a
// ReadFailure), and "do req: <transport error>" (DNS,
// connect, TLS, time-out, refused redirect, too many redirects).
base::Result<Response> Do(const Request& req);

// The error of a context that is done: ErrCanceled after a cancellation,
// ErrDeadlineExceeded after its deadline. Only meaningful when ctx.Done().
base::Error ContextError(const base::Context& ctx);

// Resolves a URI reference (e.g. a relative Location) against an absolute
// base URL (RFC 3986, section 5). A base without scheme, or a reference or
// base with control characters, blanks or bad percent escapes, fails.
base::Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

// Parses an HTTP-date in the three forms of RFC 7231: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years from 69 are 19xx,
// below 69 20xx) and asctime ("Sun Nov  6 08:49:37 1994"). Dates before
// 1900 answer 1900-01-01, dates after 2200 answer 2200-01-01.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

}  // namespace httpclient
