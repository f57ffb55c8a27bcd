// Cancellation and deadlines for work started on behalf of a caller.
//
// A Context is a cheap, copyable handle. The default Context is never done.
// A cancellable one is made with Context::WithCancel(); every copy of it sees
// the cancellation. A deadline is added with WithDeadline(); a derived context
// is done when its parent is done, when it was cancelled, or at its deadline.
//
//   auto [ctx, cancel] = base::Context::WithCancel();
//   std::jthread worker([ctx] { while (!ctx.Done()) ...; });
//   cancel();
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done.
  Context() = default;

  // A new context derived from parent, and the function that cancels it.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent = Context()) {
    Context ctx;
    ctx.state_ = std::make_shared<State>();
    ctx.state_->parent = parent.state_;
    ctx.state_->deadline = parent.deadline();
    std::weak_ptr<State> weak = ctx.state_;
    return {ctx, [weak] {
              if (auto s = weak.lock()) s->cancelled.store(true, std::memory_order_release);
            }};
  }

  // A context derived from this one that is also done at deadline.
  Context WithDeadline(Clock::time_point deadline) const {
    auto [ctx, cancel] = WithCancel(*this);
    if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) ctx.state_->deadline = deadline;
    return ctx;
  }
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

  // True once the context was cancelled (here or in a parent) or its
  // deadline has passed.
  bool Done() const {
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
      if (s->cancelled.load(std::memory_order_acquire)) return true;
    }
    auto d = deadline();
    return d && Clock::now() >= *d;
  }

  // True when Done() because of a cancellation rather than the deadline.
  bool Cancelled() const {
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
      if (s->cancelled.load(std::memory_order_acquire)) return true;
    }
    return false;
  }

  std::optional<Clock::time_point> deadline() const {
    return state_ ? state_->deadline : std::nullopt;
  }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::shared_ptr<const State> parent;
    std::optional<Clock::time_point> deadline;  // fixed once the context is handed out
  };
  std::shared_ptr<State> state_;
};

}  // namespace base
