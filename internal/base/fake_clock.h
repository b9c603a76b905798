// A clock for tests: time moves only when the test says so, and timers fire in
// order inside Advance, so tests of time-outs and back-offs never sleep.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "internal/base/clock.h"

namespace fernlight::base {

// Thread-safe; Advance is meant to be called by the test's own thread.
class FakeClock final : public Clock {
 public:
  // Starts at 2024-05-01T10:00:00 UTC with the given zone offset.
  explicit FakeClock(std::chrono::seconds offset = std::chrono::seconds(0));
  explicit FakeClock(WallTime start);

  WallTime Now() override;
  MonoTime Monotonic() override;
  TimerID Schedule(Duration d, std::function<void()> fire) override;
  TimerID ScheduleAt(MonoTime at, std::function<void()> fire) override;
  bool Cancel(TimerID id) override;

  // Moves time forward by d (negative counts as zero). Every call that falls due
  // on the way fires in due order (ties in scheduling order) with the clock set
  // to its due time, on this thread and outside the clock's lock; calls that a
  // firing callback schedules fire too when they fall due within d.
  void Advance(Duration d);

  // Scheduled calls that have neither fired nor been cancelled.
  std::size_t Pending();
  // Blocks until at least n calls are pending, so a test knows the code under
  // test has armed its timers before it advances. False only when that has not
  // happened within the real-time safety limit (a broken test, not a race).
  bool BlockUntilPending(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  TimerID scheduleLocked(MonoTime at, std::function<void()> fire);

  std::mutex mu_;
  std::condition_variable changed_;
  std::mutex advancing_;  // one Advance at a time
  SysTime wall_;
  std::chrono::seconds offset_;
  MonoTime mono_;
  std::map<std::pair<MonoTime, TimerID>, std::function<void()>> due_;
  std::unordered_map<TimerID, MonoTime> index_;
  TimerID next_ = 1;
};

// A FakeClock's time that moves on by lag whenever a call is about to be
// scheduled, as it does for a thread that a busy machine holds back between
// reading the clock and arming a timer.
class LateArmingClock final : public Clock {
 public:
  LateArmingClock(std::shared_ptr<FakeClock> inner, Duration lag) : inner_(std::move(inner)), lag_(lag) {}

  WallTime Now() override { return inner_->Now(); }
  MonoTime Monotonic() override { return inner_->Monotonic(); }
  TimerID Schedule(Duration d, std::function<void()> fire) override {
    inner_->Advance(lag_);
    return inner_->Schedule(d, std::move(fire));
  }
  TimerID ScheduleAt(MonoTime at, std::function<void()> fire) override {
    inner_->Advance(lag_);
    return inner_->ScheduleAt(at, std::move(fire));
  }
  bool Cancel(TimerID id) override { return inner_->Cancel(id); }

 private:
  std::shared_ptr<FakeClock> inner_;
  Duration lag_;
};

}  // namespace fernlight::base
