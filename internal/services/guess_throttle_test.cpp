#include "internal/services/guess_throttle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace services {
namespace {

using std::chrono::seconds;
using Clock = GuessThrottle::Clock;

// Time that moves only when the test moves it. A sleep is recorded, not
// slept: a test of attempts sent in turn moves the clock to the end of each
// wait (Attempt below); a test of attempts sent at once leaves it standing.
class FakeTimer : public GuessThrottle::Timer {
 public:
  Clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void SleepUntil(Clock::time_point t) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(t);
  }
  void Advance(Clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // The end of the last sleep, or nullopt when no check slept since the last call.
  std::optional<Clock::time_point> TakeSleep() {
    std::lock_guard lock(mu_);
    if (sleeps_.empty()) return std::nullopt;
    auto last = sleeps_.back();
    sleeps_.clear();
    return last;
  }
  std::vector<Clock::time_point> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  static Clock::time_point Start() { return Clock::time_point(seconds(1000)); }

 private:
  std::mutex mu_;
  Clock::time_point now_ = Start();
  std::vector<Clock::time_point> sleeps_;
};

class GuessThrottleTest : public ::testing::Test {
 protected:
  // One check sent after the answer to the one before: how long it waited
  // for its turn. The clock moves to the end of the wait.
  Clock::duration Attempt(bool right) {
    const Clock::time_point before = timer_.Now();
    auto turn = throttle_.Begin();
    EXPECT_TRUE(turn) << "refused, retry after " << turn.error().count() << " s";
    if (!turn) return Clock::duration::max();
    Clock::duration waited{};
    if (auto until = timer_.TakeSleep()) {
      waited = *until - before;
      timer_.Advance(waited);
    }
    right ? turn->Succeeded() : turn->Failed();
    return waited;
  }

  FakeTimer timer_;
  GuessThrottle throttle_{GuessPolicy{}, &timer_};
};

TEST_F(GuessThrottleTest, DelaysDoubleFromTheFirstUpToTheLongest) {
  const std::pair<int, Clock::duration> cases[] = {
      {-1, seconds(0)}, {0, seconds(0)}, {1, seconds(1)}, {2, seconds(2)}, {3, seconds(2)}, {1000, seconds(2)},
  };
  for (auto [m, want] : cases) EXPECT_EQ(throttle_.Delay(m), want) << m;
  GuessThrottle longer(GuessPolicy{.max_delay = seconds(8), .max_wait = seconds(10)}, &timer_);
  const std::pair<int, Clock::duration> doubling[] = {
      {1, seconds(1)}, {2, seconds(2)}, {3, seconds(4)}, {4, seconds(8)}, {5, seconds(8)}, {1000, seconds(8)},
  };
  for (auto [m, want] : doubling) EXPECT_EQ(longer.Delay(m), want) << m;
}

// Wrong guesses sent one after another: three are answered at once, then
// each waits longer; the right password still works after its wait and ends
// the delay.
TEST_F(GuessThrottleTest, GuessesInTurnWaitAGrowingDelayUntilASuccess) {
  const struct {
    bool right;
    int waited_seconds;
  } attempts[] = {
      {false, 0}, {false, 0}, {false, 0}, {false, 1}, {false, 2}, {false, 2}, {false, 2},
      {true, 2},  // the right one after the failures
      {false, 0}, {false, 0}, {true, 0},  // a fresh run
  };
  int n = 0;
  for (const auto& a : attempts) {
    EXPECT_EQ(Attempt(a.right), seconds(a.waited_seconds)) << "attempt " << ++n;
  }
}

// The wait counts from the last failure: a guess that comes late waits only
// for what is left of its delay.
TEST_F(GuessThrottleTest, TimeSpentBetweenGuessesCountsTowardsTheDelay) {
  for (int i = 0; i < 4; ++i) Attempt(false);  // the fourth failure: the next waits 2 s
  timer_.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(Attempt(false), std::chrono::milliseconds(500));
  timer_.Advance(seconds(30));
  EXPECT_EQ(Attempt(false), seconds(0));
  EXPECT_EQ(Attempt(false), seconds(2));
}

// Guesses sent all at once (each on its own connection, none answered yet)
// get no more free checks than guesses sent in turn; their turns are one
// delay apart, and those whose turn lies more than 3 s ahead are refused at
// once with the seconds until that turn. Refusals count for nothing.
TEST_F(GuessThrottleTest, ABurstWaitsInTurnsAndWhatLiesTooFarAheadIsRefused) {
  const Clock::time_point t0 = FakeTimer::Start();
  std::vector<GuessThrottle::Turn> admitted;
  std::vector<std::optional<Clock::time_point>> starts;
  std::vector<seconds> refused;
  for (int i = 0; i < 9; ++i) {
    auto turn = throttle_.Begin();
    if (!turn) {
      refused.push_back(turn.error());
      continue;
    }
    admitted.push_back(std::move(*turn));
    starts.push_back(timer_.TakeSleep());
  }
  ASSERT_EQ(admitted.size(), 5u);
  const std::vector<std::optional<Clock::time_point>> want = {std::nullopt, std::nullopt, std::nullopt,
                                                              t0 + seconds(1), t0 + seconds(3)};
  EXPECT_EQ(starts, want);
  EXPECT_EQ(refused, std::vector<seconds>(4, seconds(5)));

  for (auto& turn : admitted) turn.Failed();
  // Five failures, the refusals not among them: once the turns handed out
  // are past, a check runs, and the one after it waits the full 2 s.
  timer_.Advance(seconds(20));
  EXPECT_EQ(Attempt(false), seconds(0));
  EXPECT_EQ(Attempt(true), seconds(2));
}

// A check that could not run (dropped without a verdict) frees its place
// and counts as neither a failure nor a success.
TEST_F(GuessThrottleTest, ATurnWithoutVerdictCountsForNothing) {
  Attempt(false);
  Attempt(false);
  {
    auto dropped = throttle_.Begin();
    ASSERT_TRUE(dropped);
    auto moved = std::move(*dropped);  // the moved-from turn gives no verdict
  }
  EXPECT_EQ(Attempt(false), seconds(0)) << "still the third failure";
  EXPECT_EQ(Attempt(false), seconds(1));
}

// Many threads guessing at once: however they interleave, exactly the
// turns within 3 s are handed out, and no turn starts before its place in
// the schedule allows.
TEST_F(GuessThrottleTest, ConcurrentGuessesGetTheSameTurns) {
  constexpr int kThreads = 32;
  std::atomic<int> admitted{0}, refused{0};
  std::vector<std::optional<GuessThrottle::Turn>> turns(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto turn = throttle_.Begin();
        if (!turn) {
          ++refused;
          return;
        }
        ++admitted;
        turns[i].emplace(std::move(*turn));
      });
    }
  }
  EXPECT_EQ(admitted.load(), 5);
  EXPECT_EQ(refused.load(), kThreads - 5);
  std::vector<Clock::time_point> sleeps = timer_.Sleeps();
  std::sort(sleeps.begin(), sleeps.end());
  const Clock::time_point t0 = FakeTimer::Start();
  EXPECT_EQ(sleeps, (std::vector<Clock::time_point>{t0 + seconds(1), t0 + seconds(3)}));
  for (auto& turn : turns) {
    if (turn) turn->Failed();
  }
}

}  // namespace
}  // namespace services
