// Time as an injected dependency: wall time for log records and RFC 3339 texts,
// monotonic time for waits and timers. Code takes a Clock instead of reading
// the system clock so that tests run timers and time-outs without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace fernlight::base {

using Duration = std::chrono::nanoseconds;
// Monotonic time: only differences mean anything.
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;
using SysTime = std::chrono::sys_time<Duration>;

// A wall-clock instant with the local zone's offset from UTC at that instant.
struct WallTime {
  SysTime utc;
  std::chrono::seconds offset{0};  // east of UTC is positive
};

// Identifies one scheduled call of a Clock; 0 is never used.
using TimerID = std::uint64_t;

// The source of time. Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() = 0;
  virtual MonoTime Monotonic() = 0;

  // Calls fire once, d from now. fire runs on the clock's own timer thread (the
  // real clock) or inside FakeClock::Advance, never under a lock of the clock; it
  // must be quick and must not block (set a latch, cancel a context). A d of
  // zero or less is due at once.
  virtual TimerID Schedule(Duration d, std::function<void()> fire) = 0;
  // Calls fire once, at the monotonic time at; one in the past is due at once.
  // For a deadline: however late the caller gets here, the call is not.
  virtual TimerID ScheduleAt(MonoTime at, std::function<void()> fire) = 0;
  // Cancels a scheduled call. True when it was still pending; false when it has
  // fired (or is firing) or was cancelled before.
  virtual bool Cancel(TimerID id) = 0;
};

// How a TimerClock's thread waits for its next timer.
class TimerWait {
 public:
  virtual ~TimerWait() = default;
  // On the timer thread, with lock held: returns once at has come (with no at,
  // never by itself), once woken, or for no reason; lock may be let go meanwhile.
  virtual void Wait(std::unique_lock<std::mutex>& lock, std::optional<MonoTime> at) = 0;
  // Wakes Wait; called with the lock held.
  virtual void Wake() = 0;
};

// The system's time, with timers fired by a thread of its own that starts with the
// first timer and waits as wait does. Its callbacks only set latches or cancel
// contexts, so one thread serves all of them.
class TimerClock final : public Clock {
 public:
  TimerClock(std::string threadName, std::unique_ptr<TimerWait> wait);
  ~TimerClock() override;

  WallTime Now() override;
  MonoTime Monotonic() override;
  TimerID Schedule(Duration d, std::function<void()> fire) override;
  TimerID ScheduleAt(MonoTime at, std::function<void()> fire) override;
  bool Cancel(TimerID id) override;

  // Ends the timer thread and waits for it; what falls due later never fires.
  void StopTimers();

 private:
  struct timers;
  std::unique_ptr<timers> t_;
};

// The system's monotonic time, read directly: for code that runs on its own
// thread and takes no Clock (a network loop, a benchmark).
MonoTime MonoNow();

// The process's system clock with one shared timer thread, which is joined
// when the process ends (timers no longer fire from then on).
std::shared_ptr<Clock> RealClock();

// The local zone's offset at t, as the system reports it (0 when unknown).
std::chrono::seconds LocalOffset(SysTime t);

// User plus kernel time of all the process's threads so far, and of the calling
// thread; 0 when it cannot be read.
Duration ProcessCPUTime();
Duration ThreadCPUTime();

// "2006-01-02T15:04:05.000+01:00" (or "...Z" for UTC): the time of log records,
// truncated to milliseconds, in the zone the WallTime carries.
std::string FormatRFC3339Millis(const WallTime& t);

// "2006-01-02T15:04:05.5Z": UTC with nanoseconds, trailing zeros of the
// fraction dropped (Go's time.RFC3339Nano); the zero time gives "".
std::string FormatRFC3339Nano(SysTime t);

// What ParseRFC3339 makes of a time that SysTime cannot hold (before 1677 or
// after 2262): none, or the nearest time it can hold.
enum class OutOfRange { Refuse, Clamp };

// "2006-01-02T15:04:05Z", or with a fraction of seconds and a numeric offset;
// none when the text is not such a time.
std::optional<SysTime> ParseRFC3339(std::string_view text, OutOfRange outside = OutOfRange::Refuse);

// Go's duration text: "0s", "250ms", "1.5s", "1m30s", "2h0m0s", "-3µs".
std::string FormatDuration(Duration d);

}  // namespace fernlight::base
