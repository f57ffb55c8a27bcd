/*
 * Admits secret checks on one schedule shared by all callers: Begin, under mu_, ranks a check
 * behind failures_ and running_, takes its start from next_, pushes next_ on for the following
 * check and raises running_, then sleeps outside the lock and returns a Turn. The Turn's verdict,
 * or its end without one, calls Finish, which lowers running_ and resets or extends the failure
 * run and next_.
 */
#include "internal/services/guess_throttle.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace services {
namespace {

class SteadyTimer : public GuessThrottle::Timer {
 public:
  GuessThrottle::Clock::time_point Now() override { return GuessThrottle::Clock::now(); }
  void SleepUntil(GuessThrottle::Clock::time_point t) override { std::this_thread::sleep_until(t); }
};

SteadyTimer& RealTimer() {
  static SteadyTimer timer;
  return timer;
}

}  // namespace

GuessThrottle::Turn::Turn(Turn&& other) noexcept : throttle_(std::exchange(other.throttle_, nullptr)) {}

GuessThrottle::Turn& GuessThrottle::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    // The turn being replaced ends first, so its place in running_ is released.
    if (throttle_ != nullptr) throttle_->Finish(Verdict::kNone);
    throttle_ = std::exchange(other.throttle_, nullptr);
  }
  return *this;
}

GuessThrottle::Turn::~Turn() {
  if (throttle_ != nullptr) throttle_->Finish(Verdict::kNone);
}

void GuessThrottle::Turn::Succeeded() {
  // throttle_ is cleared before Finish, so a second verdict or the later destructor does nothing.
  if (throttle_ != nullptr) std::exchange(throttle_, nullptr)->Finish(Verdict::kSucceeded);
}

void GuessThrottle::Turn::Failed() {
  if (throttle_ != nullptr) std::exchange(throttle_, nullptr)->Finish(Verdict::kFailed);
}

GuessThrottle::GuessThrottle(GuessPolicy policy, Timer* timer)
    : policy_(policy), timer_(timer != nullptr ? timer : &RealTimer()) {}

GuessThrottle::Clock::duration GuessThrottle::Delay(int m) const {
  if (m <= 0) return Clock::duration::zero();
  Clock::duration delay = policy_.first_delay;
  // Default policy, m = 3: 1 s doubles once to 2 s, reaches max_delay and the loop stops, so a
  // large m cannot overflow.
  for (int i = 1; i < m && delay < policy_.max_delay; ++i) delay *= 2;
  return std::min(delay, policy_.max_delay);
}

std::expected<GuessThrottle::Turn, std::chrono::seconds> GuessThrottle::Begin() {
  std::unique_lock lock(mu_);
  const Clock::time_point now = timer_->Now();
  // This check's place in the run of failures, counting running checks as
  // failed: a burst sent at once gets no more free checks than one sent in
  // turn.
  const int place = failures_ + running_ + 1;
  Clock::time_point start = now;
  if (place > policy_.free_failures) {
    start = std::max(now, next_);
    // A refusal returns before next_ or running_ change.
    if (start - now > policy_.max_wait) {
      const auto wait = std::chrono::ceil<std::chrono::seconds>(start - now);
      return std::unexpected(std::max(wait, std::chrono::seconds(1)));
    }
  }
  // The turn after this one, should this check fail too.
  next_ = std::max(next_, start + Delay(place + 1 - policy_.free_failures));
  ++running_;
  lock.unlock();
  if (start > now) timer_->SleepUntil(start);
  return Turn(this);
}

void GuessThrottle::Finish(Verdict verdict) {
  std::lock_guard lock(mu_);
  --running_;
  const Clock::time_point now = timer_->Now();
  switch (verdict) {
    case Verdict::kSucceeded:
      failures_ = 0;
      next_ = now;
      break;
    case Verdict::kFailed:
      ++failures_;
      // Counted from now, so a guess that comes late waits only for what is left of its delay.
      next_ = std::max(next_, now + Delay(failures_ + 1 - policy_.free_failures));
      break;
    case Verdict::kNone:
      break;
  }
}

}  // namespace services
