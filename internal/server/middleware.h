// The engine's request steps: access log, panic recovery, the Host and
// Origin guard, and the development request logger.
//
// None of them writes a secret: the value of every query or form field whose
// name contains "pass", "key", "secret" or "token" (any letter case) is
// replaced by "***" before a line is written.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/server/context.h"
#include "pkg/base/result.h"

namespace server {

inline constexpr char kSecretMask[] = "***";

// A line-oriented output shared by request tasks: standard output, standard
// error or a log file opened for appending.
class LogSink {
 public:
  // Does not own out.
  explicit LogSink(std::FILE* out) : out_(out), owned_(false) {}
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Opens path for appending, creating it with owner-only permissions.
  static base::Result<std::shared_ptr<LogSink>> OpenFile(const std::string& path);

  // Writes text and a line break as one write.
  void WriteLine(std::string_view text);

 private:
  LogSink(std::FILE* out, bool owned) : out_(out), owned_(owned) {}
  std::mutex mu_;
  std::FILE* out_;
  bool owned_;
};

// True when a field of this name holds a secret.
bool IsSecretName(std::string_view name);
// The query text with the values of secret fields masked; other text is
// kept as it was sent.
std::string MaskQuery(std::string_view raw_query);
// The request target (path and query) with secret query values masked.
std::string MaskedTarget(const Context& c);

// One line per request after it was answered: time, status, duration,
// client address, method and masked target, the target clipped to
// kAccessLogTargetBytes (base::log::Clip).
inline constexpr std::size_t kAccessLogTargetBytes = 512;
HandlerFunc AccessLog(std::shared_ptr<LogSink> out);

// Answers HTTP 500 without a body when a later step or the handler throws,
// and writes what was thrown, with the method and path, to out.
HandlerFunc Recovery(std::shared_ptr<LogSink> out);

// Refuses (HTTP 403) a request whose Host is not a loopback name or address
// nor the listen host, whose Origin or Referer is an http or https URL on a
// host other than loopback, whose Origin is the opaque "null" (what a
// browser sends for a sandboxed frame, a data: or a file: page) unless
// allow_null_origin, or that a browser made for another site's page
// (Sec-Fetch-Site "cross-site" with Sec-Fetch-Mode other than "cors" or
// Sec-Fetch-Dest other than "empty": an image, a form, a navigation), so that
// web pages and rebound DNS names cannot drive the API. Requests without
// these headers (the desktop client's HTTP library, command-line tools) and
// cors-mode fetches from a loopback origin or an app's own scheme pass. A
// desktop interface loaded from local files sends "null" too and cannot be
// told apart from a web page by its headers: allow_null_origin
// (TL_ALLOW_NULL_ORIGIN) is for that interface alone.
HandlerFunc HostGuard(std::string listen_host, bool allow_null_origin = false);
// The same check as a body gate (Engine::UseBodyGate): true when HostGuard
// lets the request pass.
bool SiteAllowed(const Context& c, std::string_view listen_host, bool allow_null_origin = false);
// The checks on their own.
bool IsLoopbackHost(std::string_view host);
bool HostAllowed(std::string_view host_header, std::string_view listen_host);
bool OriginAllowed(std::string_view origin, bool allow_null_origin = false);
bool FetchAllowed(std::string_view referer, std::string_view fetch_site, std::string_view fetch_mode,
                  std::string_view fetch_dest);

// The development request logger: when active, writes at debug level
// "request: <target>, post: map[name:[value] ...]" with the URL-encoded body
// fields in name order, secrets masked. Never stops a request.
HandlerFunc RequestLogger(bool active);

}  // namespace server
