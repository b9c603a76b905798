#include "internal/base/clock.h"

#include <condition_variable>
#include <map>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "internal/base/thread.h"

namespace fernlight::base {
namespace {

class conditionWait final : public TimerWait {
 public:
  void Wait(std::unique_lock<std::mutex>& lock, std::optional<MonoTime> at) override {
    if (at) {
      cv_.wait_until(lock, *at);
    } else {
      cv_.wait(lock);
    }
  }
  void Wake() override { cv_.notify_one(); }

 private:
  std::condition_variable cv_;
};

}  // namespace

struct TimerClock::timers {
  std::string name;
  std::unique_ptr<TimerWait> wait;
  std::mutex mu;
  std::map<std::pair<MonoTime, TimerID>, std::function<void()>> due;
  std::unordered_map<TimerID, MonoTime> index;
  TimerID next = 1;
  bool started = false;
  bool stopping = false;
  Thread thread;
  void loop();
};

TimerClock::TimerClock(std::string threadName, std::unique_ptr<TimerWait> wait)
    : t_(new timers{std::move(threadName), std::move(wait)}) {}

TimerClock::~TimerClock() { StopTimers(); }

WallTime TimerClock::Now() {
  SysTime now = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  return {now, LocalOffset(now)};
}

MonoTime TimerClock::Monotonic() { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }

TimerID TimerClock::Schedule(Duration d, std::function<void()> fire) {
  const MonoTime at = Monotonic() + d;
  timers& t = *t_;
  std::lock_guard lock(t.mu);
  if (!t.started && !t.stopping) {
    t.thread = Thread(t.name, [&t] { t.loop(); });
    t.started = true;
  }
  const TimerID id = t.next++;
  t.due.emplace(std::pair(at, id), std::move(fire));
  t.index.emplace(id, at);
  t.wait->Wake();
  return id;
}

bool TimerClock::Cancel(TimerID id) {
  timers& t = *t_;
  std::lock_guard lock(t.mu);
  auto it = t.index.find(id);
  if (it == t.index.end()) return false;
  t.due.erase(std::pair(it->second, id));
  t.index.erase(it);
  t.wait->Wake();
  return true;
}

// For the end of the process, when whatever still runs may keep scheduling.
void TimerClock::StopTimers() {
  timers& t = *t_;
  {
    std::lock_guard lock(t.mu);
    t.stopping = true;
    t.wait->Wake();
  }
  // No thread can be started any more, so t.thread stays as it is.
  t.thread.Join();
}

void TimerClock::timers::loop() {
  std::unique_lock lock(mu);
  for (;;) {
    if (stopping) return;
    if (due.empty()) {
      wait->Wait(lock, std::nullopt);
      continue;
    }
    auto first = due.begin();
    // A copy: Cancel may erase the entry while this thread waits.
    const MonoTime at = first->first.first;
    if (at > std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now())) {
      wait->Wait(lock, at);
      continue;
    }
    std::function<void()> fire = std::move(first->second);
    index.erase(first->first.second);
    due.erase(first);
    lock.unlock();
    fire();
    lock.lock();
  }
}

std::shared_ptr<Clock> RealClock() {
  // Never destroyed: code that runs while the process ends (other threads,
  // destructors of static objects) may still use it.
  static TimerClock* const instance = new TimerClock("clock timers", std::make_unique<conditionWait>());
  // Its timer thread's owner: joins it when static objects are destroyed.
  static const struct timerThreadOwner {
    ~timerThreadOwner() { instance->StopTimers(); }
  } owner;
  static const std::shared_ptr<Clock> shared(instance, [](Clock*) {});
  return shared;
}

std::string FormatRFC3339Millis(const WallTime& t) {
  using namespace std::chrono;
  const auto local = floor<milliseconds>(t.utc + t.offset);
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss<milliseconds> tod(local - day);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                  tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
  if (t.offset == seconds(0)) {
    out += 'Z';
  } else {
    const long long off = t.offset.count();
    const long long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return out;
}

namespace {

// Appends the fraction of v / 10^prec without trailing zeros (and without the
// point when nothing is left); returns v / 10^prec.
std::uint64_t appendFraction(std::string& rev, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) rev.push_back(digit);
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void appendInt(std::string& rev, std::uint64_t v) {
  do {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v != 0);
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Built back to front, the way Go builds it, then reversed.
  const long long n = d.count();
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string rev;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    rev.push_back('s');
    int prec;
    if (u < 1'000) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xb5\xc2";  // µ, reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = appendFraction(rev, u, prec);
    appendInt(rev, u);
  } else {
    rev.push_back('s');
    u = appendFraction(rev, u, 9);
    appendInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      appendInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        appendInt(rev, u);
      }
    }
  }
  if (n < 0) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace fernlight::base
