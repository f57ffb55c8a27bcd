// Slows down the guessing of a secret (the master password, the recovery
// code) by anyone who can reach the server, whatever the connection or
// client.
//
// After a success, checks run at once until free_failures checks in a row
// have failed; a check still running counts as failed until its verdict
// comes. From then on the m-th check of the run waits until Delay(m -
// free_failures) has passed since the check before it started and since the
// last failure: 1 s, then 2 s for every further one with the default policy,
// so that guesses come at about one a second at most, and an answer is never
// held back long enough for a client's read time-out. The next success ends
// the delay.
//
// A check whose turn lies more than max_wait ahead is not kept waiting: it
// is refused at once with the time after which to try again. Turns lie at
// least first_delay apart, so a flood of attempts holds at most
// max_wait / first_delay + 1 waiting threads, each for at most max_wait. As
// max_delay is not above max_wait, a client that waits for each answer before
// it sends the next attempt is never refused.
//
//   auto turn = throttle.Begin();
//   if (!turn) return TryAgainIn(turn.error());
//   if (Check(secret)) turn->Succeeded(); else turn->Failed();
//
// Every operation may be called from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <mutex>

namespace services {

// The schedule of a GuessThrottle (see above).
struct GuessPolicy {
  int free_failures = 3;
  std::chrono::steady_clock::duration first_delay = std::chrono::seconds(1);
  std::chrono::steady_clock::duration max_delay = std::chrono::seconds(2);
  std::chrono::steady_clock::duration max_wait = std::chrono::seconds(3);
};

class GuessThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // The throttle's time: the steady clock and real sleeps, or a test's fake.
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual Clock::time_point Now() = 0;
    virtual void SleepUntil(Clock::time_point t) = 0;
  };

  // The turn of one admitted check. Its verdict is given once, by
  // Succeeded() or Failed(); a turn dropped without one (a check that could
  // not run, as on a storage error) counts as neither.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    ~Turn();
    void Succeeded();
    void Failed();

   private:
    friend class GuessThrottle;
    explicit Turn(GuessThrottle* throttle) : throttle_(throttle) {}
    GuessThrottle* throttle_;
  };

  // timer: not owned, outlives the throttle; null for the real clock.
  explicit GuessThrottle(GuessPolicy policy = {}, Timer* timer = nullptr);
  GuessThrottle(const GuessThrottle&) = delete;
  GuessThrottle& operator=(const GuessThrottle&) = delete;

  // Waits until the next check may run and returns its turn; or, when that
  // lies more than max_wait ahead, returns at once the whole seconds (at
  // least 1) to wait before trying again. A refused attempt counts for
  // nothing.
  std::expected<Turn, std::chrono::seconds> Begin();

  // The wait before the m-th check that has to wait in a run of failures:
  // 0 for m <= 0, first_delay doubled m - 1 times, at most max_delay.
  Clock::duration Delay(int m) const;

 private:
  enum class Verdict { kNone, kSucceeded, kFailed };
  void Finish(Verdict verdict);

  const GuessPolicy policy_;
  Timer* timer_;
  std::mutex mu_;
  int failures_ = 0;          // checks failed in a row
  int running_ = 0;           // checks admitted, verdict not yet given
  Clock::time_point next_{};  // earliest start of the next check that waits
};

}  // namespace services
