#include "internal/screen/capture/capture_clock_windows.h"

#include <windows.h>

#include <algorithm>
#include <chrono>

#include "internal/win/owned_windows.h"

namespace fernlight::screen {
namespace {

constexpr DWORD kHighResolutionTimer = 0x00000002;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION

// Waits on a high-resolution waitable timer where the system has one, else to the
// millisecond (as precise as the process's timer resolution), and on an event that
// Wake sets.
class preciseWait final : public base::TimerWait {
 public:
  preciseWait()
      : woken_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        timer_(CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS)) {}

  void Wait(std::unique_lock<std::mutex>& lock, std::optional<base::MonoTime> at) override {
    DWORD ms = INFINITE;
    bool onTimer = false;
    if (at) {
      const base::Duration left = *at - std::chrono::steady_clock::now();
      if (left <= base::Duration::zero()) return;
      LARGE_INTEGER in;
      in.QuadPart = -std::max<LONGLONG>(1, left.count() / 100);  // relative, 100 ns steps
      onTimer = timer_ && SetWaitableTimer(timer_.Get(), &in, 0, nullptr, nullptr, FALSE);
      if (!onTimer) ms = static_cast<DWORD>((left.count() + 999'999) / 1'000'000);
    }
    const HANDLE handles[2] = {woken_.Get(), timer_.Get()};
    lock.unlock();
    WaitForMultipleObjects(onTimer ? 2 : 1, handles, FALSE, ms);
    lock.lock();
  }
  void Wake() override { SetEvent(woken_.Get()); }

 private:
  win::Handle woken_;
  win::Handle timer_;  // null where the system has no high-resolution timer
};

}  // namespace

std::shared_ptr<base::Clock> CaptureClock() {
  // Never destroyed, like the real clock: whatever runs while the process ends may
  // still use it. Its thread's owner joins it when static objects go.
  static base::TimerClock* const instance =
      new base::TimerClock("capture clock timers", std::make_unique<preciseWait>());
  static const struct timerThreadOwner {
    ~timerThreadOwner() { instance->StopTimers(); }
  } owner;
  static const std::shared_ptr<base::Clock> shared(instance, [](base::Clock*) {});
  return shared;
}

}  // namespace fernlight::screen
