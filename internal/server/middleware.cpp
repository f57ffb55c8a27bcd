#include "internal/server/middleware.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "pkg/base/log.h"

namespace server {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string Now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
  return buf;
}

// The host part of a Host header or URL authority: "[::1]:80" → "::1",
// "example.com:80" → "example.com".
std::string HostOnly(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::string(authority);
    return std::string(authority.substr(1, close - 1));
  }
  std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  return std::string(authority);
}

// Whether a URL or origin names no foreign web host: an http or https URL on
// a loopback host, or anything that is not an http or https URL (an app's
// own scheme).
bool LoopbackOrNotWeb(std::string_view url) {
  const std::string lower = Lower(url);
  std::string_view rest;
  if (lower.starts_with("http://")) {
    rest = url.substr(7);
  } else if (lower.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return true;
  }
  // The authority ends at the path, query or fragment; a user part before
  // "@" names no host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return IsLoopbackHost(HostOnly(rest));
}

}  // namespace

LogSink::~LogSink() {
  if (owned_ && out_ != nullptr) std::fclose(out_);
}

base::Result<std::shared_ptr<LogSink>> LogSink::OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail("open " + path + ": " + std::strerror(errno));
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    ::close(fd);
    return base::Fail("open " + path + ": " + std::strerror(errno));
  }
  return std::shared_ptr<LogSink>(new LogSink(f, true));
}

void LogSink::WriteLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

bool IsSecretName(std::string_view name) {
  const std::string lower = Lower(name);
  for (std::string_view word : {"pass", "key", "secret", "token"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string MaskQuery(std::string_view raw_query) {
  std::string out;
  std::size_t start = 0;
  while (start <= raw_query.size()) {
    std::size_t amp = raw_query.find('&', start);
    if (amp == std::string_view::npos) amp = raw_query.size();
    std::string_view pair = raw_query.substr(start, amp - start);
    if (start > 0) out.push_back('&');
    std::size_t eq = pair.find('=');
    std::string_view raw_name = pair.substr(0, eq);
    // Decide on the decoded name, so that "pass%77ord" is caught too.
    const Values decoded = ParseURLEncoded(std::string(raw_name) + "=").values;
    const std::string name = decoded.empty() ? std::string(raw_name) : decoded.begin()->first;
    // "url" carries download addresses whose user information or query may
    // hold credentials (the certificate import).
    if (eq != std::string_view::npos && (IsSecretName(name) || IsSecretName(raw_name) || name == "url")) {
      out.append(raw_name).append("=").append(kSecretMask);
    } else {
      out.append(pair);
    }
    start = amp + 1;
  }
  return out;
}

std::string MaskedTarget(const Context& c) {
  std::string_view target = c.Target();
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  return std::string(target.substr(0, q + 1)) + MaskQuery(target.substr(q + 1));
}

HandlerFunc AccessLog(std::shared_ptr<LogSink> out) {
  return [out = std::move(out)](Context& c) {
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    out->WriteLine(base::log::EscapeControl(fmt::format("[TL] {} | {:3d} | {:>12.6f}ms | {:>15} | {:<7} \"{}\"", Now(),
                                                         c.StatusCode(), took.count(), c.RemoteAddr(), c.Method(),
                                                         base::log::Clip(MaskedTarget(c), kAccessLogTargetBytes))));
  };
}

HandlerFunc Recovery(std::shared_ptr<LogSink> out) {
  return [out = std::move(out)](Context& c) {
    std::string what;
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    out->WriteLine(fmt::format("[Recovery] {} panic recovered:\n{}\n{} {}", Now(), base::log::EscapeControl(what),
                               base::log::EscapeControl(c.Method()), base::log::EscapeControl(c.Path())));
    c.ClearResponse();
    c.AbortWithStatus(500);
  };
}

bool IsLoopbackHost(std::string_view host) {
  const std::string h = Lower(host);
  if (h == "localhost" || h == "::1") return true;
  in_addr addr{};
  if (::inet_pton(AF_INET, h.c_str(), &addr) == 1) return (ntohl(addr.s_addr) >> 24) == 127;
  in6_addr addr6{};
  if (::inet_pton(AF_INET6, h.c_str(), &addr6) == 1) return IN6_IS_ADDR_LOOPBACK(&addr6);
  return false;
}

bool HostAllowed(std::string_view host_header, std::string_view listen_host) {
  if (host_header.empty()) return true;
  const std::string host = HostOnly(host_header);
  if (IsLoopbackHost(host)) return true;
  // A wildcard listen address names no host of its own.
  if (listen_host.empty() || listen_host == "0.0.0.0" || listen_host == "::") return false;
  return Lower(host) == Lower(listen_host);
}

bool OriginAllowed(std::string_view origin, bool allow_null_origin) {
  if (Lower(origin) == "null") return allow_null_origin;
  return LoopbackOrNotWeb(origin);
}

bool FetchAllowed(std::string_view referer, std::string_view fetch_site, std::string_view fetch_mode,
                  std::string_view fetch_dest) {
  if (!referer.empty() && !LoopbackOrNotWeb(referer)) return false;
  // What a browser fetches for another site's page (an image, a form, a
  // link followed) carries Sec-Fetch-Site "cross-site" with a mode other than
  // "cors" or a destination other than "empty"; the desktop client's own
  // fetches are cors-mode with destination "empty".
  if (Lower(fetch_site) == "cross-site" && (Lower(fetch_mode) != "cors" || Lower(fetch_dest) != "empty")) {
    return false;
  }
  return true;
}

bool SiteAllowed(const Context& c, std::string_view listen_host, bool allow_null_origin) {
  return HostAllowed(c.GetHeader("Host"), listen_host) &&
         (!c.HasHeader("Origin") || OriginAllowed(c.GetHeader("Origin"), allow_null_origin)) &&
         FetchAllowed(c.GetHeader("Referer"), c.GetHeader("Sec-Fetch-Site"), c.GetHeader("Sec-Fetch-Mode"),
                      c.GetHeader("Sec-Fetch-Dest"));
}

HandlerFunc HostGuard(std::string listen_host, bool allow_null_origin) {
  return [listen_host = std::move(listen_host), allow_null_origin](Context& c) {
    if (!SiteAllowed(c, listen_host, allow_null_origin)) {
      base::log::Warning("refused a request for {} from Host {:?} Origin {:?} Referer {:?} Sec-Fetch-Site {:?}",
                         c.Path(), c.GetHeader("Host"), c.GetHeader("Origin"), c.GetHeader("Referer"),
                         c.GetHeader("Sec-Fetch-Site"));
      c.String(403, "403 forbidden");
      c.Abort();
    }
  };
}

HandlerFunc RequestLogger(bool active) {
  return [active](Context& c) {
    if (!active || !base::log::Enabled(base::log::Level::kDebug)) return;
    std::string post = "map[";
    // The id of a password reset opens the recovery window's key: every value
    // of that form is a secret.
    const bool all_secret = c.Path().ends_with("/reset_password");
    if (c.MediaType() == "application/x-www-form-urlencoded") {
      if (auto values = c.PostFormValues(); values) {
        bool first_name = true;
        for (auto it = (*values)->begin(); it != (*values)->end();) {
          const std::string& name = it->first;
          auto [lo, hi] = (*values)->equal_range(name);
          if (!first_name) post += " ";
          first_name = false;
          post += name + ":[";
          for (auto v = lo; v != hi; ++v) {
            if (v != lo) post += " ";
            // Pasted PEM material ("cert" of the token upload) may hold a
            // private key whatever the field is called.
            const bool holds_key = v->second.find("PRIVATE KEY") != std::string::npos;
            post += all_secret || holds_key || IsSecretName(name) ? std::string(kSecretMask) : v->second;
          }
          post += "]";
          it = hi;
        }
      }
    }
    post += "]";
    base::log::Debug("request: {}, post: {}", MaskedTarget(c), post);
  };
}

}  // namespace server
