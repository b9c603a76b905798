#include "internal/base/fake_clock.h"

#include <utility>

namespace fernlight::base {

namespace {
// 2024-05-01T10:00:00Z
constexpr SysTime kFakeStart{std::chrono::seconds(1714557600)};
// Monotonic time far from zero, so code that treats zero as "unset" shows up.
constexpr MonoTime kFakeMonoStart{std::chrono::hours(1000)};
}  // namespace

FakeClock::FakeClock(std::chrono::seconds offset) : FakeClock(WallTime{kFakeStart, offset}) {}

FakeClock::FakeClock(WallTime start) : wall_(start.utc), offset_(start.offset), mono_(kFakeMonoStart) {}

WallTime FakeClock::Now() {
  std::lock_guard lock(mu_);
  return {wall_, offset_};
}

MonoTime FakeClock::Monotonic() {
  std::lock_guard lock(mu_);
  return mono_;
}

TimerID FakeClock::Schedule(Duration d, std::function<void()> fire) {
  std::lock_guard lock(mu_);
  return scheduleLocked(mono_ + (d < Duration::zero() ? Duration::zero() : d), std::move(fire));
}

TimerID FakeClock::ScheduleAt(MonoTime at, std::function<void()> fire) {
  std::lock_guard lock(mu_);
  return scheduleLocked(at < mono_ ? mono_ : at, std::move(fire));
}

TimerID FakeClock::scheduleLocked(MonoTime at, std::function<void()> fire) {
  const TimerID id = next_++;
  due_.emplace(std::pair(at, id), std::move(fire));
  index_.emplace(id, at);
  changed_.notify_all();
  return id;
}

bool FakeClock::Cancel(TimerID id) {
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  due_.erase(std::pair(it->second, id));
  index_.erase(it);
  changed_.notify_all();
  return true;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard advancing(advancing_);
  std::unique_lock lock(mu_);
  const MonoTime target = mono_ + (d < Duration::zero() ? Duration::zero() : d);
  for (;;) {
    auto first = due_.begin();
    if (first == due_.end() || first->first.first > target) break;
    const MonoTime at = first->first.first;
    wall_ += at - mono_;
    mono_ = at;
    std::function<void()> fire = std::move(first->second);
    index_.erase(first->first.second);
    due_.erase(first);
    changed_.notify_all();
    lock.unlock();
    fire();
    lock.lock();
  }
  wall_ += target - mono_;
  mono_ = target;
}

std::size_t FakeClock::Pending() {
  std::lock_guard lock(mu_);
  return index_.size();
}

bool FakeClock::BlockUntilPending(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return index_.size() >= n; });
}

}  // namespace fernlight::base
