#include "internal/screen/capture_clock_windows.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "internal/base/thread.h"
#include "internal/win/owned_windows.h"

namespace fernlight::screen {
namespace {

constexpr DWORD kHighResolutionTimer = 0x00000002;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION

class captureClock final : public base::Clock {
 public:
  captureClock()
      : changed_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        timer_(CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS)) {}

  base::WallTime Now() override { return base::RealClock()->Now(); }
  base::MonoTime Monotonic() override { return base::RealClock()->Monotonic(); }

  base::TimerID Schedule(base::Duration d, std::function<void()> fire) override {
    const base::MonoTime at = Monotonic() + d;
    std::lock_guard lock(mu_);
    if (!started_ && !stopping_) {
      thread_ = base::Thread("capture clock timers", [this] { loop(); });
      started_ = true;
    }
    const base::TimerID id = next_++;
    due_.emplace(std::pair(at, id), std::move(fire));
    index_.emplace(id, at);
    SetEvent(changed_.Get());
    return id;
  }

  bool Cancel(base::TimerID id) override {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    due_.erase(std::pair(it->second, id));
    index_.erase(it);
    SetEvent(changed_.Get());
    return true;
  }

  void stopTimers() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      SetEvent(changed_.Get());
    }
    thread_.Join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopping_) return;
      DWORD waitMs = INFINITE;
      bool onTimer = false;
      if (!due_.empty()) {
        auto first = due_.begin();
        const base::Duration left = first->first.first - Monotonic();
        if (left <= base::Duration::zero()) {
          std::function<void()> fire = std::move(first->second);
          index_.erase(first->first.second);
          due_.erase(first);
          lock.unlock();
          fire();
          lock.lock();
          continue;
        }
        LARGE_INTEGER in;
        in.QuadPart = -std::max<LONGLONG>(1, left.count() / 100);  // relative, 100 ns steps
        onTimer = timer_ && SetWaitableTimer(timer_.Get(), &in, 0, nullptr, nullptr, FALSE);
        if (!onTimer) waitMs = static_cast<DWORD>((left.count() + 999'999) / 1'000'000);
      }
      lock.unlock();
      const HANDLE handles[2] = {changed_.Get(), timer_.Get()};
      WaitForMultipleObjects(onTimer ? 2 : 1, handles, FALSE, waitMs);
      lock.lock();
    }
  }

  win::Handle changed_;  // set when the timers change, or to stop
  win::Handle timer_;    // null where the system has no high-resolution timer
  std::mutex mu_;
  std::map<std::pair<base::MonoTime, base::TimerID>, std::function<void()>> due_;
  std::unordered_map<base::TimerID, base::MonoTime> index_;
  base::TimerID next_ = 1;
  bool started_ = false;
  bool stopping_ = false;
  base::Thread thread_;
};

}  // namespace

std::shared_ptr<base::Clock> CaptureClock() {
  // Never destroyed, like the real clock: whatever runs while the process ends may
  // still use it. Its thread's owner joins it when static objects go.
  static captureClock* const instance = new captureClock;
  static const struct timerThreadOwner {
    ~timerThreadOwner() { instance->stopTimers(); }
  } owner;
  static const std::shared_ptr<base::Clock> shared(instance, [](base::Clock*) {});
  return shared;
}

}  // namespace fernlight::screen
