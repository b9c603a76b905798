#include "internal/base/reaper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/fake_clock.h"
#include "internal/base/select.h"

namespace fernlight::base {
namespace {

using std::chrono::milliseconds;

// Hands the reaper something of kind "w" that ends once finish is set.
using handOver = std::function<void(Reaper&, const std::shared_ptr<Latch>& finish)>;

// A worker whose owner goes on the worker's own thread: the owner's end
// hands that thread over, and only then is its end no longer promised.
void ownThread(Reaper& r, const std::shared_ptr<Latch>& finish) {
  struct owner {
    Reaper::Token live;
    std::optional<Thread> thread;
  };
  auto o = std::make_shared<owner>();
  o->live = r.Live("w");
  o->thread.emplace("self", [&r, finish, o]() mutable {
    finish->Wait();
    r.End(std::move(*o->thread), "w");
    o.reset();
  });
}

// A worker let go of while its operation still runs.
void busy(Reaper& r, const std::shared_ptr<Latch>& finish) {
  r.Adopt(Thread("busy", [finish] { finish->Wait(); }), "w");
}

// Something whose end is promised, which goes on a thread of its own.
void token(Reaper& r, const std::shared_ptr<Latch>& finish) {
  auto live = std::make_shared<Reaper::Token>(r.Live("w"));
  r.Adopt(Thread("holder",
                 [finish, live] {
                   finish->Wait();
                   *live = Reaper::Token();
                 }),
          "other");
}

struct reapCase {
  const char* name;
  handOver give;
  // none: the worker ends before the join's bound; else the bound, which comes first.
  std::optional<Duration> bound;
  bool atExit = false;  // the exit policy's join, whose bound is kExitBound
};

TEST(Reaper, JoinsWhatItWasHandedOnceItEndsWithinItsBound) {
  const reapCase cases[] = {
      {"let go of on its own thread", ownThread, std::nullopt},
      {"let go of while busy", busy, std::nullopt},
      {"a promised end", token, std::nullopt},
      {"let go of on its own thread, at exit", ownThread, std::nullopt, true},
      {"a worker that never ends", busy, std::chrono::seconds(1)},
      {"a worker that never ends, at exit", busy, kExitBound, true},
      {"a promised end never kept, at exit", token, kExitBound, true},
  };
  for (const reapCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int unjoined = UnjoinedThreads();
    auto clock = std::make_shared<FakeClock>();
    {
      Reaper r(clock);
      auto finish = std::make_shared<Latch>();
      c.give(r, finish);
      EXPECT_EQ(r.Held("w") + r.Living("w"), 1u);
      Latch returned;
      bool joined = false;
      Thread joiner("join", [&] {
        joined = c.atExit  ? r.JoinAtExit()
                 : c.bound ? r.JoinUntil(clock->Monotonic() + *c.bound, "w")
                           : [&] {
                               r.Join("w");
                               return true;
                             }();
        returned.Set();
      });
      if (c.bound) {
        ASSERT_TRUE(clock->BlockUntilPending(1));
        clock->Advance(*c.bound - milliseconds(1));
        EXPECT_FALSE(returned.IsSet());
        clock->Advance(milliseconds(1));
        returned.Wait();
        EXPECT_FALSE(joined);
        // Past its bound the join has given up; what it held is still held.
        EXPECT_EQ(r.Held("w") + r.Living("w"), 1u);
        finish->Set();
      } else {
        finish->Set();
        returned.Wait();
        EXPECT_TRUE(joined);
        EXPECT_EQ(r.Held("w"), 0u);
        EXPECT_EQ(r.Living("w"), 0u);
      }
      joiner.Join();
      r.Join();
      EXPECT_EQ(r.Held(), 0u);
      EXPECT_EQ(clock->Pending(), 0u);  // no timer outlives its join
    }
    EXPECT_EQ(UnjoinedThreads(), unjoined);
  }
}

// Ended threads do not pile up: each hand-over joins those that ended before.
TEST(Reaper, AHandOverJoinsTheThreadsThatEndedBefore) {
  Reaper r(std::make_shared<FakeClock>());
  const int running = RunningThreads();
  auto first = std::make_shared<Latch>();
  busy(r, first);
  first->Set();
  while (RunningThreads() != running) std::this_thread::yield();
  EXPECT_EQ(r.Held(), 1u);
  auto second = std::make_shared<Latch>();
  busy(r, second);
  EXPECT_EQ(r.Held(), 1u);  // only the one still running
  second->Set();
  r.Join();
  EXPECT_EQ(r.Held(), 0u);
}

// A join waits for its own kind only: a worker of another kind that never
// ends does not hold it up.
TEST(Reaper, AJoinOfOneKindWaitsForNoOther) {
  Reaper r(std::make_shared<FakeClock>());
  auto finish = std::make_shared<Latch>();
  r.Adopt(Thread("stuck", [finish] { finish->Wait(); }), "other");
  const Reaper::Token promised = r.Live("another");
  auto done = std::make_shared<Latch>();
  busy(r, done);
  done->Set();
  r.Join("w");
  EXPECT_EQ(r.Held("w"), 0u);
  EXPECT_EQ(r.Held("other"), 1u);
  finish->Set();
  r.Join("other");
}

}  // namespace
}  // namespace fernlight::base
