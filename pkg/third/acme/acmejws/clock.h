// The time of the ACME clients' waits: the wall clock, sleeping, and the
// jitter of a back-off step. Tests replace it to run waits without sleeping
// (test_util.h has a fake).
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace acmejws {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Waits d, or less when ctx is done first: then the context's error.
  virtual base::Status Sleep(const base::Context& ctx, std::chrono::nanoseconds d) = 0;
  // ctx, also done once d has passed on this clock: the bound of one wait
  // loop's requests. The system clock adds a deadline d from now; a clock
  // whose time moves only when it sleeps may hand ctx back, the loop's own
  // deadline on Now() then ending its waits.
  virtual base::Context WithTimeout(const base::Context& ctx, std::chrono::nanoseconds d) {
    return ctx.WithTimeout(d);
  }
  // Whole milliseconds drawn uniformly from 0 to 999 from the secure random
  // source; none when the source fails.
  virtual std::optional<std::chrono::milliseconds> Jitter() = 0;
};

// The wall clock; shared, never null.
std::shared_ptr<Clock> SystemClock();

// The back-off of step n (counted from 0): 2^n seconds plus jitter, at most
// 10 seconds; n is taken as 0 below 0 and as 30 above 30.
std::chrono::milliseconds Backoff(int n, std::chrono::milliseconds jitter);

}  // namespace acmejws
