#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "internal/base/fake_clock.h"
#include "internal/base/select.h"
#include "internal/base/thread.h"

namespace fernlight::base {
namespace {

using namespace std::chrono_literals;

TEST(Clock, FormatRFC3339Millis) {
  const SysTime t0{std::chrono::seconds(1714557600)};  // 2024-05-01T10:00:00Z
  struct {
    SysTime at;
    std::chrono::seconds offset;
    std::string want;
  } cases[] = {
      {t0, 0s, "2024-05-01T10:00:00.000Z"},
      {t0 + 1ms, 2h, "2024-05-01T12:00:00.001+02:00"},
      {t0 + 999999999ns, 0s, "2024-05-01T10:00:00.999Z"},  // truncated, not rounded
      {t0, -(5h + 30min), "2024-05-01T04:30:00.000-05:30"},
      {t0 + 14h, 10h, "2024-05-02T10:00:00.000+10:00"},  // the local date is the next day
      {SysTime{} - 1ms, 0s, "1969-12-31T23:59:59.999Z"},
      {SysTime{std::chrono::seconds(951782400)}, 0s, "2000-02-29T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Millis({c.at, c.offset}), c.want);
}

TEST(Clock, FormatDurationLikeGo) {
  struct {
    Duration d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {10s, "10s"},
      {90s, "1m30s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {2h, "2h0m0s"},
      {-1ns, "-1ns"},
      {-3us, "-3\xc2\xb5s"},
      {-1500ms, "-1.5s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(FakeClock, AdvanceFiresDueTimersInOrderAtTheirTimes) {
  FakeClock clock(2h);
  const MonoTime start = clock.Monotonic();
  const WallTime wallStart = clock.Now();
  EXPECT_EQ(wallStart.offset, 2h);
  std::vector<std::pair<int, Duration>> fired;
  auto at = [&](int tag) { return [&, tag] { fired.emplace_back(tag, clock.Monotonic() - start); }; };
  clock.Schedule(3s, at(3));
  clock.Schedule(1s, at(1));
  const TimerID cancelled = clock.Schedule(2s, at(99));
  clock.Schedule(1s, at(2));  // same time: scheduling order
  clock.Schedule(10s, at(10));
  EXPECT_EQ(clock.Pending(), 5u);
  EXPECT_TRUE(clock.Cancel(cancelled));
  EXPECT_FALSE(clock.Cancel(cancelled));

  clock.Advance(3s);
  const std::vector<std::pair<int, Duration>> want{{1, 1s}, {2, 1s}, {3, 3s}};
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock.Monotonic() - start, 3s);
  EXPECT_EQ(clock.Now().utc - wallStart.utc, 3s);
  EXPECT_EQ(clock.Pending(), 1u);

  clock.Advance(6999ms);
  EXPECT_EQ(fired.size(), 3u);
  clock.Advance(1ms);
  ASSERT_EQ(fired.size(), 4u);
  EXPECT_EQ(fired.back(), std::pair(10, Duration(10s)));
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(FakeClock, ScheduleAtFiresAtThatTimeAndAtOnceWhenPast) {
  FakeClock clock;
  const MonoTime start = clock.Monotonic();
  std::vector<std::pair<int, Duration>> fired;
  auto at = [&](int tag) { return [&, tag] { fired.emplace_back(tag, clock.Monotonic() - start); }; };
  clock.Advance(2s);
  clock.ScheduleAt(start + 5s, at(5));
  clock.Schedule(3s, at(3));            // the same time, after a while: scheduling order
  clock.ScheduleAt(start + 1s, at(1));  // gone by: due now
  EXPECT_EQ(clock.Pending(), 3u);
  clock.Advance(0s);
  clock.Advance(3s);
  const std::vector<std::pair<int, Duration>> want{{1, 2s}, {5, 5s}, {3, 5s}};
  EXPECT_EQ(fired, want);
}

TEST(FakeClock, CallsScheduledWhileFiringFireInTheSameAdvance) {
  FakeClock clock;
  const MonoTime start = clock.Monotonic();
  std::vector<Duration> fired;
  // A back-off chain: each firing schedules the next one, 1 s later.
  std::function<void()> tick = [&] {
    fired.push_back(clock.Monotonic() - start);
    if (fired.size() < 10) clock.Schedule(1s, tick);
  };
  clock.Schedule(1s, tick);
  clock.Advance(3500ms);
  EXPECT_EQ(fired, (std::vector<Duration>{1s, 2s, 3s}));
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Schedule(0s, [&] { fired.push_back(-1s); });  // due now: fires at the next Advance
  EXPECT_EQ(fired.size(), 3u);
  clock.Advance(0s);
  EXPECT_EQ(fired.back(), -1s);
  clock.Advance(-5s);  // time never goes back
  EXPECT_EQ(clock.Monotonic() - start, 3500ms);
}

TEST(FakeClock, BlockUntilPendingSeesTimersOfAnotherThread) {
  FakeClock clock;
  std::promise<void> fired;
  std::thread worker([&] { clock.Schedule(30s, [&] { fired.set_value(); }); });
  ASSERT_TRUE(clock.BlockUntilPending(1));
  clock.Advance(30s);
  EXPECT_EQ(fired.get_future().wait_for(0s), std::future_status::ready);
  worker.join();
  EXPECT_FALSE(clock.BlockUntilPending(1, 1ms));  // nothing pending any more
}

TEST(RealClock, SchedulesAndCancels) {
  std::shared_ptr<Clock> clock = RealClock();
  EXPECT_EQ(clock, RealClock());
  std::promise<void> fired;
  const MonoTime before = clock->Monotonic();
  clock->Schedule(1ms, [&] { fired.set_value(); });
  const TimerID never = clock->Schedule(1h, [] { ADD_FAILURE() << "cancelled timer fired"; });
  ASSERT_EQ(fired.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_GE(clock->Monotonic() - before, 1ms);
  EXPECT_TRUE(clock->Cancel(never));
  EXPECT_FALSE(clock->Cancel(never));
  std::promise<void> firedAt;
  const MonoTime due = clock->Monotonic() + 1ms;
  clock->ScheduleAt(due, [&] { firedAt.set_value(); });
  const TimerID neverAt = clock->ScheduleAt(clock->Monotonic() + 1h, [] { ADD_FAILURE() << "cancelled timer fired"; });
  ASSERT_EQ(firedAt.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_GE(clock->Monotonic(), due);
  EXPECT_TRUE(clock->Cancel(neverAt));
  const WallTime now = clock->Now();
  EXPECT_LE(std::chrono::abs(now.offset), 14h);
  EXPECT_EQ(now.offset, LocalOffset(now.utc));
}

// The timer thread has an owner: it is one of the running Threads, and it is
// joined as the process ends, a timer still pending; a timer that code running
// after that sets neither fires nor keeps the process from ending.
TEST(RealClock, TimerThreadIsOwnedAndJoinedAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whose clock has no thread yet
  EXPECT_EXIT(
      {
        static const int before = RunningThreads();
        // Registered before the clock is first used, so it runs after the
        // timer thread's owner has been destroyed.
        std::atexit([] {
          Timer late(RealClock(), 1ms);
          if (RunningThreads() != before) std::_Exit(4);
        });
        Timer quick(RealClock(), 1ms);
        Select({TimerCase(quick)});
        if (RunningThreads() != before + 1) std::_Exit(3);
        Timer pending(RealClock(), std::chrono::hours(1));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RFC3339, ParseAndFormat) {
  using namespace std::chrono;
  const SysTime base = sys_days(2030y / January / 1) + 9h;
  const std::pair<std::string_view, std::optional<SysTime>> cases[] = {
      {"2030-01-01T09:00:00Z", base},
      {"2030-01-01T10:00:00.500+01:00", base + 500ms},
      {"2030-01-01t08:30:00.000000001-00:30", base + 1ns},
      {"2030-01-01T09:00:00", std::nullopt},
      {"2030-01-01 09:00:00Z", std::nullopt},
      {"2030-01-01T09:00:00.Z", std::nullopt},
      {"2030-02-30T09:00:00Z", std::nullopt},
      {"2030-01-01T24:00:00Z", std::nullopt},
      {"1000-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"1970-01-01T00:00:00Z", SysTime{}},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseRFC3339(text), want) << text;

  EXPECT_EQ(FormatRFC3339Nano(SysTime{}), "");
  EXPECT_EQ(FormatRFC3339Nano(base), "2030-01-01T09:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(base + 500ms), "2030-01-01T09:00:00.5Z");
  EXPECT_EQ(FormatRFC3339Nano(base + 1ns), "2030-01-01T09:00:00.000000001Z");
}

// Nanosecond time holds 1677-09-21T00:12:43.145224192Z to
// 2262-04-11T23:47:16.854775807Z; past either end a time is refused or clamped,
// never wrapped round to the other side.
TEST(RFC3339, TimesOutsideTheRangeAreRefusedOrClamped) {
  using namespace std::chrono;
  const SysTime last = SysTime::max(), first = SysTime::min();
  const struct {
    std::string_view text;
    std::optional<SysTime> refused, clamped;
  } cases[] = {
      {"9999-12-31T23:59:59Z", std::nullopt, last},
      {"9999-12-31T23:59:59.999999999-23:59", std::nullopt, last},
      {"2262-04-11T23:47:16.854775807Z", last, last},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt, last},
      {"2262-04-12T01:47:16.854775807+02:00", last, last},
      {"2262-04-11T23:47:17Z", std::nullopt, last},
      {"2263-01-01T00:00:00Z", std::nullopt, last},
      {"1677-09-21T00:12:43.145224192Z", first, first},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt, first},
      {"1677-09-21T00:12:43Z", std::nullopt, first},
      {"1677-09-20T23:12:43.145224192-01:00", first, first},
      {"0000-01-01T00:00:00Z", std::nullopt, first},
      {"1600-01-01T00:00:00+23:59", std::nullopt, first},
      {"1969-12-31T23:59:59.5Z", SysTime(-500ms), SysTime(-500ms)},
      {"1970-01-01T00:00:00.000000001Z", SysTime(1ns), SysTime(1ns)},
      {"2024-05-01T10:00:00Z", SysTime(sys_days(2024y / May / 1) + 10h), SysTime(sys_days(2024y / May / 1) + 10h)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRFC3339(c.text), c.refused) << c.text;
    EXPECT_EQ(ParseRFC3339(c.text, OutOfRange::Clamp), c.clamped) << c.text;
  }
  EXPECT_EQ(ParseRFC3339("9999-12-31T23:59:60Z junk", OutOfRange::Clamp), std::nullopt);
  // And both ends write back as they read.
  EXPECT_EQ(FormatRFC3339Nano(last), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(FormatRFC3339Nano(first), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(FormatRFC3339Nano(SysTime(-500ms)), "1969-12-31T23:59:59.5Z");
}

// Burns processor time until the reading moves: a process just started can read
// zero, and the counters of some systems advance in steps of a scheduler tick.
TEST(CPUTime, ProcessAndThreadGrowWithWork) {
  for (Duration (*read)() : {&ProcessCPUTime, &ThreadCPUTime}) {
    const Duration before = read();
    EXPECT_GE(before, Duration::zero());
    volatile std::uint64_t x = 1;
    Duration after = before;
    for (int round = 0; round < 2000 && after == before; ++round) {
      for (int i = 0; i < 1'000'000; ++i) x = x * 6364136223846793005u + 1442695040888963407u;
      after = read();
    }
    EXPECT_GT(after, before);
  }
}

}  // namespace
}  // namespace fernlight::base
