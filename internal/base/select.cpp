#include "internal/base/select.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <stdexcept>
#include <thread>

namespace fernlight::base {

namespace detail {

void Waiter::Wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  cv_.notify_one();
}

void Waiter::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return woken_; });
  woken_ = false;
}

void WaitList::Add(Waiter* w) {
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
}

void WaitList::Remove(Waiter* w) {
  std::lock_guard lock(mu_);
  // One Select may register twice on one list (two cases on one queue).
  if (auto it = std::find(waiters_.begin(), waiters_.end(), w); it != waiters_.end()) waiters_.erase(it);
}

void WaitList::WakeAll(const std::unique_lock<std::mutex>& held) {
  assert(held.mutex() == &mu_ && held.owns_lock());
  (void)held;
  // Waiters are removed under this lock before their wait returns, so each
  // pointer is alive here. Wake only signals a condition variable.
  for (Waiter* w : waiters_) w->Wake();
}

}  // namespace detail

bool Latch::Set() {
  // Flag and wake-up under one lock: whoever sees the flag finds Set done.
  auto lock = waiters_.Lock();
  if (set_) return false;
  set_ = true;
  waiters_.WakeAll(lock);
  return true;
}

bool Latch::IsSet() const {
  auto lock = waiters_.Lock();
  return set_;
}

void Latch::Wait() const { Select({LatchCase(*this)}); }

Timer::Timer(std::shared_ptr<Clock> clock, Duration d) : clock_(std::move(clock)), fired_(std::make_shared<Latch>()) {
  if (d <= Duration::zero()) {
    fired_->Set();
    return;
  }
  id_ = clock_->Schedule(d, [fired = fired_] { fired->Set(); });
}

Timer::Timer(std::shared_ptr<Clock> clock, MonoTime at) : clock_(std::move(clock)), fired_(std::make_shared<Latch>()) {
  if (at <= clock_->Monotonic()) {
    fired_->Set();
    return;
  }
  id_ = clock_->ScheduleAt(at, [fired = fired_] { fired->Set(); });
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  if (id_ == 0) return false;
  return clock_->Cancel(id_);
}

SelectCase LatchCase(const Latch& latch) {
  return SelectCase(&latch.waitList(), [&latch] { return latch.IsSet(); });
}

SelectCase TimerCase(const Timer& timer) { return LatchCase(timer.FiredLatch()); }

SelectCase NeverCase() { return SelectCase(nullptr, nullptr); }

namespace {

// Where a scan starts: differs from call to call so no case is preferred.
std::size_t scanStart(std::size_t n) {
  thread_local std::uint64_t state =
      std::hash<std::thread::id>{}(std::this_thread::get_id()) * 0x9E3779B97F4A7C15ull | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<std::size_t>(state % n);
}

}  // namespace

std::size_t Select(std::span<const SelectCase> cases) {
  if (cases.empty()) throw std::invalid_argument("Select needs at least one case");
  detail::Waiter waiter;
  struct registration {
    std::span<const SelectCase> cases;
    detail::Waiter* w;
    ~registration() {
      for (const SelectCase& c : cases) {
        if (c.list()) c.list()->Remove(w);
      }
    }
  } reg{cases, &waiter};
  for (const SelectCase& c : cases) {
    if (c.list()) c.list()->Add(&waiter);
  }
  const std::size_t n = cases.size();
  const std::size_t start = scanStart(n);
  for (;;) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (start + k) % n;
      if (cases[i].attempt()) return i;
    }
    waiter.Wait();
  }
}

}  // namespace fernlight::base
