#include "internal/base/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/fake_clock.h"
#include "internal/base/thread.h"

namespace fernlight::base {
namespace {

using namespace std::chrono_literals;

TEST(Timer, FiresStopsAndStopsWhenDestroyed) {
  auto clock = std::make_shared<FakeClock>();
  Timer fires(clock, 2s);
  Timer stopped(clock, 2s);
  EXPECT_EQ(clock->Pending(), 2u);
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  clock->Advance(2s);
  EXPECT_TRUE(fires.Fired());
  EXPECT_FALSE(fires.Stop());  // too late
  EXPECT_FALSE(stopped.Fired());
  { Timer dropped(clock, 1s); }
  EXPECT_EQ(clock->Pending(), 0u);
  Timer now(clock, 0s);  // already due: no need to advance
  EXPECT_TRUE(now.Fired());
  EXPECT_FALSE(now.Stop());
}

// At a time rather than after a while: where it fires does not depend on
// when it was armed.
TEST(Timer, AtATimeFiresThenHoweverLateItWasArmed) {
  auto clock = std::make_shared<FakeClock>();
  const MonoTime start = clock->Monotonic();
  Timer at(std::make_shared<LateArmingClock>(clock, 3s), start + 5s);
  EXPECT_EQ(clock->Monotonic(), start + 3s);
  clock->Advance(2s - 1ns);
  EXPECT_FALSE(at.Fired());
  clock->Advance(1ns);
  EXPECT_TRUE(at.Fired());
  Timer past(clock, start + 1s);  // its time went by already
  EXPECT_TRUE(past.Fired());
  EXPECT_EQ(clock->Pending(), 0u);
  { Timer dropped(clock, start + 1h); }
  EXPECT_EQ(clock->Pending(), 0u);
  Timer real(RealClock(), RealClock()->Monotonic() + 1ms);
  Timer limit(RealClock(), 60s);  // a generous guard, not a measurement
  EXPECT_EQ(Select({TimerCase(real), TimerCase(limit)}), 0u);
}

TEST(Timer, RealClockFires) {
  Timer quick(RealClock(), 1ms);
  Timer limit(RealClock(), 60s);  // a generous guard, not a measurement
  EXPECT_EQ(Select({TimerCase(quick), TimerCase(limit)}), 0u);
}

TEST(Select, TakesWhatIsReady) {
  Chan<int> a(1), b(1);
  std::optional<int> av, bv;
  ASSERT_TRUE(b.TrySend(2));
  EXPECT_EQ(Select({RecvCase(a, av), RecvCase(b, bv)}), 1u);
  EXPECT_EQ(bv, 2);
  EXPECT_FALSE(av);
  EXPECT_EQ(b.Len(), 0u);

  a.Close();  // a closed queue is always ready, with nothing in it
  EXPECT_EQ(Select({NeverCase(), RecvCase(a, av), RecvCase(b, bv)}), 1u);
  EXPECT_FALSE(av);

  Latch latch;
  EXPECT_TRUE(latch.Set());
  EXPECT_FALSE(latch.Set());
  EXPECT_EQ(Select({NeverCase(), LatchCase(latch)}), 1u);
  EXPECT_THROW(Select({}), std::invalid_argument);
}

TEST(Select, NoCaseIsPreferred) {
  Latch a, b;
  a.Set();
  b.Set();
  int first = 0;
  for (int i = 0; i < 200; ++i) first += Select({LatchCase(a), LatchCase(b)}) == 0;
  EXPECT_GT(first, 20);
  EXPECT_LT(first, 180);
}

// The shape of a wait for one gateway message: messages, a time-out timer and
// cancellation, driven by a test that never sleeps.
TEST(Select, TimeOutOnTheFakeClock) {
  auto clock = std::make_shared<FakeClock>();
  Context root = Context::Background(clock);
  Chan<std::string> messages(64);
  Chan<std::string> taken(64);  // tells the test what the driver took
  std::size_t result = 99;
  std::thread driver([&] {
    Timer timeout(clock, 30s);
    for (;;) {
      std::optional<std::string> msg;
      result = Select({RecvCase(messages, msg), TimerCase(timeout), DoneCase(root)});
      if (result != 0 || !msg) return;
      taken.TrySend(*msg);  // a message that is not wanted does not restart the timer
    }
  });
  ASSERT_TRUE(clock->BlockUntilPending(1));
  ASSERT_TRUE(messages.TrySend("signal"));
  EXPECT_EQ(taken.Recv(Context()).value(), "signal");
  clock->Advance(29s);
  ASSERT_TRUE(messages.TrySend("control"));
  EXPECT_EQ(taken.Recv(Context()).value(), "control");
  clock->Advance(1s);
  driver.join();
  EXPECT_EQ(result, 1u);
}

// A reconnection loop with pauses of 1, 2, 4, 8, then 10 s, each measured
// from the start of the attempt before; the test steps the clock from one due
// time to the next.
TEST(Select, BackOffScheduleOnTheFakeClock) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  const MonoTime start = clock->Monotonic();
  std::vector<Duration> attempts;
  std::thread loop([&, ctx] {
    const Duration pauses[] = {1s, 2s, 4s, 8s, 10s};
    MonoTime next = start + pauses[0];
    for (int n = 1;; ++n) {
      Timer pause(clock, next - clock->Monotonic());
      if (Select({TimerCase(pause), DoneCase(ctx)}) == 1) return;
      attempts.push_back(clock->Monotonic() - start);
      next = clock->Monotonic() + pauses[n < 4 ? n : 4];
    }
  });
  const Duration steps[] = {1s, 2s, 4s, 8s, 10s, 10s};
  for (Duration d : steps) {
    ASSERT_TRUE(clock->BlockUntilPending(1));
    clock->Advance(d);
    // Wait for the loop to take the firing and arm the next pause.
    ASSERT_TRUE(clock->BlockUntilPending(1));
  }
  cancel();
  loop.join();
  const std::vector<Duration> want{1s, 3s, 7s, 15s, 25s, 35s};
  EXPECT_EQ(attempts, want);
}

// Several producers and one consumer waiting on two queues and cancellation.
TEST(Select, ManyProducersNothingLost) {
  Chan<int> odd(3), even(3);
  auto [ctx, cancel] = WithCancel(Context());
  constexpr int kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        const int v = p * kEach + i;
        ASSERT_FALSE((v % 2 ? odd : even).Send(Context(), v));
      }
    });
  }
  std::vector<bool> seen(4 * kEach, false);
  int count = 0;
  std::thread closer;
  while (count < 4 * kEach) {
    std::optional<int> o, e;
    switch (Select({RecvCase(odd, o), RecvCase(even, e), DoneCase(ctx)})) {
      case 0:
        ASSERT_TRUE(o);
        seen[*o] = true;
        ++count;
        break;
      case 1:
        ASSERT_TRUE(e);
        seen[*e] = true;
        ++count;
        break;
      default: FAIL() << "cancelled too early";
    }
  }
  for (auto& t : producers) t.join();
  for (bool s : seen) EXPECT_TRUE(s);
  std::thread canceller([cancel] { cancel(); });
  std::optional<int> o;
  EXPECT_EQ(Select({RecvCase(odd, o), DoneCase(ctx)}), 1u);
  canceller.join();
}

// Sources that a waiter keeps on its own stack, as a network call keeps the
// latch its completion sets.
struct stackSources {
  Latch latch;
  Chan<int> chan{1};
};

struct lateTouchCase {
  const char* name;
  void (*prepare)(stackSources&);  // before the other thread sees the sources
  void (*change)(stackSources&);   // on the other thread
  bool (*wait)(stackSources&);     // returns once it has seen the change: whether it saw it
};

[[gnu::noinline]] bool waitOnStack(const lateTouchCase& c, std::atomic<stackSources*>& handoff) {
  stackSources s;
  if (c.prepare) c.prepare(s);
  handoff.store(&s);
  return c.wait(s);
}  // s is gone here, whatever the other thread is still doing

// Once a waiter has seen a change and returned, the changing thread must be
// done with the source: under ASan with detect_stack_use_after_return a late
// touch shows as a stack use after return, and without it such a touch can
// leave the changing thread asleep on a lock word that a later call re-zeroed.
TEST(Select, NothingTouchesASourceAfterItsWaiterReturned) {
  const lateTouchCase cases[] = {
      {"latch set, waiter in Select", nullptr, [](stackSources& s) { s.latch.Set(); },
       [](stackSources& s) {
         s.latch.Wait();
         return s.latch.IsSet();
       }},
      {"latch set, waiter polls", nullptr, [](stackSources& s) { s.latch.Set(); },
       [](stackSources& s) {
         while (!s.latch.IsSet()) std::this_thread::yield();
         return true;
       }},
      {"value sent, waiter in Select", nullptr, [](stackSources& s) { s.chan.TrySend(1); },
       [](stackSources& s) {
         std::optional<int> v;
         return Select({RecvCase(s.chan, v)}) == 0 && v == 1;
       }},
      {"value sent, waiter polls", nullptr, [](stackSources& s) { s.chan.TrySend(1); },
       [](stackSources& s) {
         std::optional<int> v;
         while (s.chan.TryRecv(v) != RecvState::kValue) std::this_thread::yield();
         return v == 1;
       }},
      {"queue closed, waiter in Select", nullptr, [](stackSources& s) { s.chan.Close(); },
       [](stackSources& s) {
         std::optional<int> v;
         return Select({RecvCase(s.chan, v)}) == 0 && !v;
       }},
      {"room made, sender waits", [](stackSources& s) { s.chan.TrySend(0); },
       [](stackSources& s) {
         std::optional<int> v;
         s.chan.TryRecv(v);
       },
       [](stackSources& s) {
         if (s.chan.Send(Context(), 1)) return false;
         std::optional<int> v;
         return s.chan.TryRecv(v) == RecvState::kValue && v == 1;
       }},
  };
  constexpr int kRounds = 2000;
  for (const lateTouchCase& c : cases) {
    std::atomic<stackSources*> handoff{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    Thread other("changer", [&] {
      while (!stop.load()) {
        if (stackSources* s = handoff.exchange(nullptr)) {
          c.change(*s);
          changes.fetch_add(1);
        } else {
          std::this_thread::yield();
        }
      }
    });
    int seen = 0;
    for (int i = 0; i < kRounds; ++i) seen += waitOnStack(c, handoff) ? 1 : 0;
    stop.store(true);
    other.Join();
    // Each round's waiter saw its own change, made once, and none was left over.
    EXPECT_EQ(seen, kRounds) << c.name;
    EXPECT_EQ(changes.load(), kRounds) << c.name;
    EXPECT_EQ(handoff.load(), nullptr) << c.name;
  }
}

}  // namespace
}  // namespace fernlight::base
