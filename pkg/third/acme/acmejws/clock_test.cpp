/*
 * Checks Backoff against a table of step numbers and jitters, including clamped and capped cases.
 * It also checks that the system clock's hour-long Sleep ends when its context is cancelled from
 * another thread, failing with the cancel error, and that 200 jitter draws all succeed and fall
 * between 0 and 999 ms.
 */
#include "pkg/third/acme/acmejws/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/helper/httpclient/httpclient.h"

namespace acmejws {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, BackoffDoublesFromOneSecondUpToTen) {
  struct Case {
    int n;
    std::chrono::milliseconds jitter, want;
  } cases[] = {
      {-3, 0ms, 1s},   {0, 0ms, 1s},   {0, 999ms, 1999ms}, {1, 250ms, 2250ms}, {2, 0ms, 4s},
      {3, 999ms, 8999ms}, {4, 0ms, 10s}, {30, 0ms, 10s},   {31, 500ms, 10s},   {1000, 0ms, 10s},
  };
  for (const auto& tc : cases) EXPECT_EQ(Backoff(tc.n, tc.jitter), tc.want) << tc.n;
}

TEST(ClockTest, SystemClockSleepEndsOnCancelAndJitterIsUnderASecond) {
  auto [ctx, cancel] = base::Context::WithCancel();
  // The jthread is joined at the end of the test, after it has cancelled the context about 50 ms
  // in.
  std::jthread t([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  // Only the cancellation can end a sleep of an hour within the test.
  auto r = SystemClock()->Sleep(ctx, 1h);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), httpclient::ErrCanceled));
  for (int i = 0; i < 200; ++i) {
    auto j = SystemClock()->Jitter();
    ASSERT_TRUE(j.has_value());
    EXPECT_GE(*j, 0ms);
    EXPECT_LE(*j, 999ms);
  }
}

}  // namespace
}  // namespace acmejws
