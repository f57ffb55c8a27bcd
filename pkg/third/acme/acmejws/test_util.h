// Test helpers of the ACME packages: base64url read by OpenSSL's decoder, so
// that tests check our encoder against another one, a clock whose time moves
// only when the client sleeps, and a scripted server in place of the HTTP
// client.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/third/acme/acmejws/clock.h"

namespace acmejws::testing {

// 2026-03-01T00:00:00Z, where a FakeClock starts.
inline const std::chrono::system_clock::time_point kT0 = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1);

// Each sleep is recorded and moves Now() on by its length at once. Time
// stands still while a request runs: a wait loop ends at its own deadline on
// Now(), never at one in real time. Not for use by several threads.
class FakeClock : public Clock {
 public:
  std::chrono::system_clock::time_point now = kT0;
  std::optional<std::chrono::milliseconds> jitter = std::chrono::milliseconds(0);  // none: a failed source
  std::vector<std::chrono::nanoseconds> sleeps;
  std::function<void()> on_sleep;  // runs as each sleep starts

  std::chrono::system_clock::time_point Now() override { return now; }
  base::Status Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override {
    if (on_sleep) on_sleep();
    if (ctx.Done()) return base::Fail(httpclient::ContextError(ctx));
    sleeps.push_back(d);
    now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    return {};
  }
  base::Context WithTimeout(const base::Context& ctx, std::chrono::nanoseconds) override { return ctx; }
  std::optional<std::chrono::milliseconds> Jitter() override { return jitter; }
};

// The bytes of unpadded base64url text (padding is put back before decoding).
inline std::string Unbase64URL(std::string_view s) {
  std::string std(s);
  for (char& c : std) c = c == '-' ? '+' : c == '_' ? '/' : c;
  const size_t pad = (4 - std.size() % 4) % 4;
  std.append(pad, '=');
  if (std.empty()) return "";
  std::string out(std.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(std.data()), static_cast<int>(std.size()));
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// One request as a ScriptedCA saw it.
struct Seen {
  std::string method, path;
  nlohmann::ordered_json header;  // the JWS protected header (POST)
  std::string payload;            // the decoded JWS payload (POST)
  std::string user_agent, content_type;
};

// A scripted ACME server at https://ca.test, called in place of the HTTP
// client. Routes answer "METHOD path" with a queue of responses; the last one
// repeats. Every response carries a fresh Replay-Nonce (nonce_prefix and a
// count) unless it already has a header of that name (an empty value means
// none). A route not scripted answers 404 with the problem document
// not_found, with a fresh nonce when nonce_on_not_found.
class ScriptedCA {
 public:
  std::map<std::string, std::deque<httpclient::Response>> routes;
  std::vector<Seen> seen;
  int nonces = 0;

  ScriptedCA(std::string nonce_prefix, std::string not_found, bool nonce_on_not_found)
      : nonce_prefix_(std::move(nonce_prefix)),
        not_found_(std::move(not_found)),
        nonce_on_not_found_(nonce_on_not_found) {}

  void On(const std::string& route, long status, std::string body = "",
          std::vector<std::pair<std::string, std::string>> headers = {}) {
    routes[route].clear();
    Then(route, status, std::move(body), std::move(headers));
  }
  void Then(const std::string& route, long status, std::string body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    httpclient::Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    routes[route].push_back(std::move(r));
  }
  std::vector<Seen> Posts(const std::string& path) const {
    std::vector<Seen> out;
    for (const auto& s : seen) {
      if (s.method == "POST" && s.path == path) out.push_back(s);
    }
    return out;
  }
  int Count(const std::string& method, const std::string& path) const {
    int n = 0;
    for (const auto& s : seen) n += s.method == method && s.path == path;
    return n;
  }

  base::Result<httpclient::Response> operator()(const httpclient::Request& req) {
    constexpr std::string_view kBase = "https://ca.test";
    if (!req.url.starts_with(kBase)) return base::Fail("do req: unexpected host");
    Seen s;
    s.method = req.method;
    s.path = req.url.substr(kBase.size());
    for (const auto& [k, v] : req.headers) {
      if (k == "User-Agent") s.user_agent = v;
      if (k == "Content-Type") s.content_type = v;
    }
    if (req.method == "POST") {
      auto body = nlohmann::ordered_json::parse(req.body);
      s.header = nlohmann::ordered_json::parse(Unbase64URL(body["protected"].get<std::string>()));
      s.payload = Unbase64URL(body["payload"].get<std::string>());
    }
    seen.push_back(s);
    auto it = routes.find(req.method + " " + s.path);
    if (it == routes.end() || it->second.empty()) {
      httpclient::Response r;
      r.status = 404;
      r.body = not_found_;
      if (nonce_on_not_found_) r.headers.emplace_back("Replay-Nonce", NextNonce());
      return r;
    }
    httpclient::Response r = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    if (!r.Header("Replay-Nonce")) r.headers.emplace_back("Replay-Nonce", NextNonce());
    r.url = req.url;
    return r;
  }

 private:
  std::string NextNonce() { return nonce_prefix_ + std::to_string(++nonces); }

  std::string nonce_prefix_;
  std::string not_found_;
  bool nonce_on_not_found_;
};

}  // namespace acmejws::testing
