// Test doubles for the capture loop: a clock whose waits pass at once, a source
// and duplicators driven by scripts, and sinks that record what they get. The
// loop runs on the test's own thread; scripts stop it by cancelling its context.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/screen/stream/capture.h"
#include "internal/screen/types.h"

namespace fernlight::screen {

// Every scheduled call is due at once: time jumps to it and it fires inside
// Schedule. Once time would reach the stop time, the clock stops there instead,
// calls onStop (cancelling the run) and leaves the call pending, so the run
// ends deterministically.
class StepClock final : public base::Clock {
 public:
  base::WallTime Now() override { return {base::SysTime(Monotonic().time_since_epoch()), {}}; }
  base::MonoTime Monotonic() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  base::TimerID Schedule(base::Duration d, std::function<void()> fire) override {
    return schedule([d](base::MonoTime now) { return now + std::max(d, base::Duration::zero()); }, std::move(fire));
  }
  base::TimerID ScheduleAt(base::MonoTime at, std::function<void()> fire) override {
    return schedule([at](base::MonoTime now) { return std::max(at, now); }, std::move(fire));
  }
  bool Cancel(base::TimerID id) override {
    std::lock_guard lock(mu_);
    return pending_.erase(id) > 0;
  }

  // Work that takes time (a duplicator waiting, a sink encoding).
  void Advance(base::Duration d) {
    bool stopping = false;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      if (stopSet_ && now_ >= stopAt_) stopping = true;
    }
    if (stopping) stop();
  }
  void StopAt(base::MonoTime at, std::function<void()> onStop) {
    std::lock_guard lock(mu_);
    stopAt_ = at;
    stopSet_ = true;
    onStop_ = std::move(onStop);
  }
  base::MonoTime Start() const { return start_; }

 private:
  // due gives the call's time from the clock's, under its lock.
  base::TimerID schedule(const std::function<base::MonoTime(base::MonoTime)>& due, std::function<void()> fire) {
    base::TimerID id;
    bool stopping = false;
    {
      std::lock_guard lock(mu_);
      id = next_++;
      const base::MonoTime at = due(now_);
      if (stopSet_ && at >= stopAt_) {
        now_ = stopAt_;
        pending_[id] = std::move(fire);
        stopping = true;
      } else {
        now_ = at;
      }
    }
    if (stopping) {
      stop();
    } else {
      fire();
    }
    return id;
  }
  void stop() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu_);
      f = onStop_;
    }
    if (f) f();
  }

  const base::MonoTime start_{std::chrono::hours(1000)};
  std::mutex mu_;
  base::MonoTime now_ = start_;
  base::MonoTime stopAt_{};
  bool stopSet_ = false;
  std::function<void()> onStop_;
  std::map<base::TimerID, std::function<void()>> pending_;
  base::TimerID next_ = 1;
};

// A duplicator whose Next follows a script; it records its time-outs.
class FakeDuplicator final : public Duplicator, public Kinder {
 public:
  using script = std::function<base::Result<std::optional<Frame>>(base::Duration timeout)>;
  FakeDuplicator(std::string kind, script next, int* closes)
      : kind_(std::move(kind)), next_(std::move(next)), closes_(closes) {}
  void Close() override { ++*closes_; }
  base::Result<std::optional<Frame>> Next(base::Duration timeout) override { return next_(timeout); }
  std::string Kind() const override { return kind_; }

 private:
  std::string kind_;
  script next_;
  int* closes_;
};

// A source whose answers come from functions the test sets.
class FakeSource : public Source {
 public:
  std::function<base::Result<std::vector<Monitor>>()> monitors;
  std::function<DesktopState()> desktop = [] { return DesktopNormal; };
  std::function<base::Result<std::unique_ptr<Duplicator>>(int)> open;
  std::vector<int> opened;
  int monitorCalls = 0;

  DesktopState Desktop() override { return desktop(); }
  base::Result<std::vector<Monitor>> Monitors() override {
    ++monitorCalls;
    return monitors();
  }
  base::Result<std::unique_ptr<Duplicator>> Open(int index) override {
    opened.push_back(index);
    return open(index);
  }
};

class LocatingSource final : public FakeSource, public PointerLocator {
 public:
  std::function<PointerPosition()> position;
  int positionCalls = 0;
  PointerPosition Position() override {
    ++positionCalls;
    return position();
  }
};

// Records frames (without their pixels) and statuses.
class RecordingSink : public Sink {
 public:
  struct frameSeen {
    int monitor, width, height;
    bool pixels;
    Pointer pointer;
    base::MonoTime at;
    bool full = false;  // the whole picture counts as changed
  };
  std::vector<frameSeen> frames;
  std::vector<screen::Status> statuses;
  std::function<void(const screen::Frame&)> onFrame;
  std::function<void(const screen::Status&)> onStatus;
  std::function<base::MonoTime()> now;

  void Frame(const screen::Frame& f) override {
    frames.push_back(
        {f.Monitor, f.Width, f.Height, !f.PointerOnly(), f.Pointer, now ? now() : base::MonoTime{}, f.WhollyChanged()});
    if (onFrame) onFrame(f);
  }
  void Status(const screen::Status& s) override {
    statuses.push_back(s);
    if (onStatus) onStatus(s);
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& s : statuses) out.push_back(s.State + (s.Reason.empty() ? "" : " (" + s.Reason + ")"));
    return out;
  }
};

// A sink with every optional capability.
class PacingSink final : public RecordingSink, public Pacer, public Idler, public CPUNoter {
 public:
  Pacing pace{};
  std::vector<base::Duration> idles;
  std::vector<double> cpu;
  int paceCalls = 0;
  std::function<void(base::Duration)> onIdle;

  Pacing Pace() override {
    ++paceCalls;
    return pace;
  }
  void Idle(base::Duration d) override {
    idles.push_back(d);
    if (onIdle) onIdle(d);
  }
  void NoteCPU(double share) override { cpu.push_back(share); }
};

}  // namespace fernlight::screen
