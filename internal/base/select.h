// Waiting on several things at once: queues with something to receive, timers
// and cancellation. One blocked thread wakes when any of them changes, then
// the ready one is taken, as with a select over channels.
//
//   std::optional<Msg> msg;
//   Timer timeout(ctx.GetClock(), 30s);
//   switch (Select({RecvCase(messages, msg), TimerCase(timeout), DoneCase(ctx)})) {
//     case 0: ...  // msg holds a message, or is empty when the queue closed
//     case 1: ...  // timed out
//     case 2: ...  // ctx.Err()
//   }
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "internal/base/clock.h"

namespace fernlight::base {

namespace detail {

// One blocked wait. Wake may be called from any thread, any number of times.
class Waiter {
 public:
  void Wake();
  // Returns once woken since the previous Wait.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// The waits registered on one source, and the lock of that source's state. A
// source changes its state and wakes the waits all under this one lock, and a
// wait looks at the state under it too. So a wait that has seen a change finds
// the changing thread done with the source, and may return and let the source
// go (a source often lives on the waiter's stack). A wait registers first and
// then looks, so no change is missed.
class WaitList {
 public:
  // Locks the source's state.
  std::unique_lock<std::mutex> Lock() const { return std::unique_lock(mu_); }
  // Wakes every registered wait; held is this list's lock, from Lock.
  void WakeAll(const std::unique_lock<std::mutex>& held);

  void Add(Waiter* w);
  void Remove(Waiter* w);

 private:
  mutable std::mutex mu_;
  std::vector<Waiter*> waiters_;
};

}  // namespace detail

// A one-way switch: once set it stays set. Thread-safe. Not movable, since
// waits refer to it. Whoever has seen it set (IsSet, Wait, a Select) may
// destroy it at once: Set is done with it by then.
class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // True for the call that set it.
  bool Set();
  bool IsSet() const;
  // Blocks until set.
  void Wait() const;

  // For the case helpers.
  detail::WaitList& waitList() const { return waiters_; }

 private:
  mutable detail::WaitList waiters_;
  bool set_ = false;  // under waiters_'s lock
};

// A one-shot timer on a clock, for waits with a time-out. Firing sets its
// latch, which then stays set; a new wait needs a new Timer. Stopped when
// destroyed. Thread-safe.
class Timer {
 public:
  // Fires d from now on clock; a d of zero or less has fired already.
  Timer(std::shared_ptr<Clock> clock, Duration d);
  // Fires at the monotonic time at on clock; one not after now has fired
  // already. For a deadline: unlike d from a time read earlier, it does not
  // move later with the time the caller takes to get here.
  Timer(std::shared_ptr<Clock> clock, MonoTime at);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // True when this call kept the timer from firing.
  bool Stop();
  bool Fired() const { return fired_->IsSet(); }
  const Latch& FiredLatch() const { return *fired_; }

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Latch> fired_;  // shared with the clock's callback
  TimerID id_ = 0;
};

// One thing a Select waits for. Made by the helpers (RecvCase in chan.h,
// DoneCase in context.h, TimerCase, LatchCase, NeverCase); it refers to its
// source and output, which must outlive the Select call.
class SelectCase {
 public:
  // attempt completes the case when it can (taking a value, say) and says
  // whether it did; it runs without any lock of Select held. A case without a
  // wait list never completes.
  SelectCase(detail::WaitList* list, std::function<bool()> attempt) : list_(list), attempt_(std::move(attempt)) {}

  detail::WaitList* list() const { return list_; }
  bool attempt() const { return attempt_ && attempt_(); }

 private:
  detail::WaitList* list_;
  std::function<bool()> attempt_;
};

// Completes once the latch is set.
SelectCase LatchCase(const Latch& latch);
// Completes once the timer has fired.
SelectCase TimerCase(const Timer& timer);
// Never completes: stands in for a source that is absent this time (a timer
// that is not armed), so that case numbers stay the same.
SelectCase NeverCase();

// Blocks until one case completes and returns its index. When several are
// ready none is preferred: the scan starts at a different case each call.
// Throws std::invalid_argument for no cases at all, which could never return.
std::size_t Select(std::span<const SelectCase> cases);
inline std::size_t Select(std::initializer_list<SelectCase> cases) {
  return Select(std::span<const SelectCase>(cases.begin(), cases.size()));
}

}  // namespace fernlight::base
