/*
 * Provides the real clock the ACME waits run on, and the back-off step length. RealClock reads the
 * wall clock for Now. Its Sleep measures against the steady clock in slices of at most 20 ms,
 * checking the context between slices. Jitter draws its value from OpenSSL's random source.
 * SystemClock hands out one shared RealClock, and Backoff turns a step number plus jitter into a
 * capped delay.
 */
#include "pkg/third/acme/acmejws/clock.h"

#include <openssl/rand.h>

#include <algorithm>
#include <thread>

#include "pkg/helper/httpclient/httpclient.h"

namespace acmejws {
namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }

  // The steady clock keeps wall-clock changes from stretching or shortening the wait. The context
  // is checked before the end time, so a context that is already done fails even when d is zero or
  // negative.
  base::Status Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override {
    const auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
      if (ctx.Done()) return base::Fail(httpclient::ContextError(ctx));
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return {};
      // Sleeping at most 20 ms at a time means a cancellation is noticed within about 20 ms.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20)));
    }
  }

  std::optional<std::chrono::milliseconds> Jitter() override {
    // Uniform over 0..999: values of the top partial range are drawn again.
    for (int i = 0; i < 16; ++i) {
      unsigned char b[2];
      if (RAND_bytes(b, 2) != 1) return std::nullopt;
      // A 16-bit value from 0 to 65535. Here 65000 is the largest multiple of 1000 not above
      // 65536, so v % 1000 is uniform. The 536 values above it are redrawn, and after 16 redraws
      // none is returned.
      const int v = (b[0] << 8) | b[1];
      if (v < 65000) return std::chrono::milliseconds(v % 1000);
    }
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  // A function-local static is built once, in a thread-safe way, and shared for the life of the
  // program.
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

std::chrono::milliseconds Backoff(int n, std::chrono::milliseconds jitter) {
  // Clamping keeps the shift within int64 range. For example, n=3 with 999 ms of jitter gives 8999
  // ms, and n=4 gives 16 s, which is capped to 10 s.
  n = std::clamp(n, 0, 30);
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(int64_t{1} << n) + jitter, std::chrono::seconds(10));
}

}  // namespace acmejws
