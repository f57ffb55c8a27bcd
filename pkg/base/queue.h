// A bounded blocking queue between threads, first in first out.
//
// Push waits while the queue holds `capacity` items. A queue of capacity 0 is
// unbuffered: Push waits until a consumer has taken its item. Pop waits until
// an item is there. Close() ends the queue: waiting and later pushes fail,
// pops drain what is left and then return nothing. The system's queues are
// never closed while the process runs; Close is for orderly test shut-down.
//
// The Context overloads give up once the context is done; a Context has no
// way to wake a waiter, so they look at it again every `poll` interval.
//
//   base::Queue<Task> q(128);
//   q.Push(task);                  // waits while 128 are queued
//   while (auto t = q.Pop()) ...;  // until Close()
//
// Every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/base/context.h"

namespace base {

template <typename T>
class Queue {
 public:
  static constexpr std::chrono::milliseconds kPoll{50};

  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Adds item, waiting while the queue is full (for capacity 0: until a
  // consumer took it). False when the queue is closed.
  bool Push(T item) { return PushUntil(std::move(item), nullptr); }

  // As Push, but stops waiting (returning false, item dropped) once ctx is
  // done; an item that fits at once is queued whatever ctx says.
  bool Push(T item, const Context& ctx) { return PushUntil(std::move(item), &ctx); }

  // Adds item only when there is room right now; never waits. An unbuffered
  // queue has room only while a consumer is waiting in Pop.
  bool TryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || !RoomLocked(/*for_try=*/true)) return false;
    items_.push_back(std::move(item));
    ++pushed_;
    not_empty_.notify_one();
    return true;
  }

  // Takes the oldest item, waiting until there is one. Nothing once the
  // queue is closed and empty.
  std::optional<T> Pop() { return PopUntil(nullptr); }

  // As Pop, but stops waiting (returning nothing) once ctx is done; a queued
  // item is taken whatever ctx says.
  std::optional<T> Pop(const Context& ctx) { return PopUntil(&ctx); }

  // Takes the oldest item when there is one; never waits.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // Ends the queue and wakes every waiter.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    changed_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Items queued and not yet taken.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  // Room for one more item. An unbuffered queue holds one item at a time
  // while its sender waits for it to be taken; a try-push there also needs a
  // consumer that is already waiting.
  bool RoomLocked(bool for_try) const {
    if (capacity_ > 0) return items_.size() < capacity_;
    return items_.empty() && (!for_try || waiting_consumers_ > 0);
  }

  template <typename Pred>
  bool WaitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const Context* ctx,
                  Pred ready) {
    while (!ready()) {
      if (ctx == nullptr) {
        cv.wait(lock);
        continue;
      }
      if (ctx->Done()) return false;
      auto wake = Context::Clock::now() + kPoll;
      if (auto d = ctx->deadline(); d && *d < wake) wake = *d;
      cv.wait_until(lock, wake);
    }
    return true;
  }

  bool PushUntil(T item, const Context* ctx) {
    std::unique_lock lock(mu_);
    if (!WaitLocked(lock, changed_, ctx, [&] { return closed_ || RoomLocked(false); }) || closed_) {
      return false;
    }
    items_.push_back(std::move(item));
    const uint64_t ticket = ++pushed_;
    not_empty_.notify_one();
    if (capacity_ > 0) return true;
    // Unbuffered: wait until this item was taken. Once queued it is handed
    // over even if the context ends meanwhile, so report what happened.
    WaitLocked(lock, changed_, ctx, [&] { return popped_ >= ticket || closed_; });
    if (popped_ >= ticket) return true;
    // Not taken (closed, or the context ended): withdraw it; it is the only
    // queued item of an unbuffered queue.
    if (!items_.empty()) {
      items_.pop_back();
      --pushed_;
      changed_.notify_all();
    }
    return false;
  }

  std::optional<T> PopUntil(const Context* ctx) {
    std::unique_lock lock(mu_);
    ++waiting_consumers_;
    changed_.notify_all();  // an unbuffered TryPush may now succeed
    bool ok = WaitLocked(lock, not_empty_, ctx, [&] { return !items_.empty() || closed_; });
    --waiting_consumers_;
    if (!ok) return std::nullopt;
    return TakeLocked();
  }

  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    ++popped_;
    changed_.notify_all();
    return out;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable changed_;  // room freed, item taken, consumer waiting, closed
  std::deque<T> items_;
  uint64_t pushed_ = 0;
  uint64_t popped_ = 0;
  std::size_t waiting_consumers_ = 0;
  bool closed_ = false;
};

}  // namespace base
