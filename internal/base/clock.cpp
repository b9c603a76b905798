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

MonoTime MonoNow() { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }

MonoTime TimerClock::Monotonic() { return MonoNow(); }

TimerID TimerClock::Schedule(Duration d, std::function<void()> fire) {
  return ScheduleAt(Monotonic() + d, std::move(fire));
}

TimerID TimerClock::ScheduleAt(MonoTime at, std::function<void()> fire) {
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
    if (at > MonoNow()) {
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

namespace {

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(SysTime t) {
  using namespace std::chrono;
  if (t == SysTime{}) return "";
  // Split in whole seconds first: the day of the least time, in nanoseconds,
  // lies before what nanoseconds hold.
  std::int64_t secs = t.time_since_epoch().count() / 1'000'000'000;
  std::int64_t ns = t.time_since_epoch().count() % 1'000'000'000;
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  const sys_seconds whole{seconds(secs)};
  const auto day = floor<days>(whole);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> tod(whole - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  return out + 'Z';
}

std::optional<SysTime> ParseRFC3339(std::string_view s, OutOfRange outside) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  std::size_t i = 19;
  nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    std::int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac += nanoseconds((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  seconds offset{0};
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = hours(oh) + minutes(om);
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  // In whole seconds first, which hold any four-digit year; nanoseconds hold
  // only about 292 years either side of 1970.
  const std::int64_t secs =
      std::int64_t(sys_days(ymd).time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 + sec - offset.count();
  constexpr std::int64_t kMaxSecs = SysTime::max().time_since_epoch().count() / 1'000'000'000;
  constexpr std::int64_t kMaxFrac = SysTime::max().time_since_epoch().count() % 1'000'000'000;
  constexpr std::int64_t kMinSecs = SysTime::min().time_since_epoch().count() / 1'000'000'000;  // toward zero
  constexpr std::int64_t kMinFrac = -(SysTime::min().time_since_epoch().count() % 1'000'000'000);
  // frac is never negative, so below the least time the seconds reach past it
  // with a fraction too small to bring them back.
  const bool above = secs > kMaxSecs || (secs == kMaxSecs && frac.count() > kMaxFrac);
  const bool below = secs < kMinSecs - 1 || (secs == kMinSecs - 1 && frac.count() < 1'000'000'000 - kMinFrac);
  if (above || below) {
    if (outside == OutOfRange::Refuse) return std::nullopt;
    return above ? SysTime::max() : SysTime::min();
  }
  // The least time's whole seconds alone lie past it: a fraction is added to the
  // second after.
  if (secs < 0 && frac.count() > 0)
    return SysTime(nanoseconds((secs + 1) * 1'000'000'000 - (1'000'000'000 - frac.count())));
  return SysTime(nanoseconds(secs * 1'000'000'000 + frac.count()));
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
