// Test helpers of the ACME packages: base64url read by OpenSSL's decoder, so
// that tests check our encoder against another one, and a clock whose time
// moves only when the client sleeps.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace acmejws::testing
