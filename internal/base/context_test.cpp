#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/fake_clock.h"

namespace fernlight::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Cause());
  EXPECT_FALSE(bg.Done().IsSet());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_EQ(bg.GetClock(), RealClock());
  auto clock = std::make_shared<FakeClock>();
  EXPECT_EQ(Context::Background(clock).GetClock(), clock);
}

TEST(Context, CancelEndsTheContextAndItsChildrenNotItsParent) {
  auto [parent, cancelParent] = WithCancel(Context());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);
  const Error interrupted = NewError("interrupted");

  cancelChild(interrupted);
  EXPECT_TRUE(child.Err().Is(ErrCanceled));
  EXPECT_EQ(child.Err().Text(), "context canceled");
  EXPECT_TRUE(child.Cause().Is(interrupted));
  EXPECT_TRUE(child.Done().IsSet());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled));
  EXPECT_TRUE(grandchild.Cause().Is(interrupted));  // the cause travels down
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());

  cancelChild(NewError("later"));  // the first cause counts
  EXPECT_TRUE(child.Cause().Is(interrupted));

  cancelParent();  // without a cause
  EXPECT_TRUE(parent.Cause().Is(ErrCanceled));
  EXPECT_TRUE(sibling.Err().Is(ErrCanceled));

  // A child of an ended context has ended from the start.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Err().Is(ErrCanceled));
  EXPECT_TRUE(late.Done().IsSet());
  CancelFunc none;
  none();  // an empty cancel function does nothing
}

TEST(Context, DeadlineFromTheFakeClock) {
  auto clock = std::make_shared<FakeClock>();
  Context root = Context::Background(clock);
  auto [ctx, cancel] = WithTimeout(root, 30s);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline(), clock->Monotonic() + 30s);
  auto [child, cancelChild] = WithCancel(ctx);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_EQ(clock->Pending(), 1u);

  clock->Advance(30s - 1ns);
  EXPECT_FALSE(ctx.Err());
  clock->Advance(1ns);
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Cause().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(child.Done().IsSet());
  cancel(NewError("too late"));
  EXPECT_TRUE(ctx.Cause().Is(ErrDeadlineExceeded));
  EXPECT_EQ(clock->Pending(), 0u);
}

// It ends at the deadline it reports, also when the clock moved on while it
// was being made.
TEST(Context, ADeadlineHoldsWhenItsTimerIsArmedLate) {
  auto fake = std::make_shared<FakeClock>();
  const MonoTime start = fake->Monotonic();
  auto [ctx, cancel] = WithDeadline(Context::Background(std::make_shared<LateArmingClock>(fake, 1s)), start + 5s);
  EXPECT_EQ(ctx.Deadline(), start + 5s);
  fake->Advance(start + 5s - 1ns - fake->Monotonic());
  EXPECT_FALSE(ctx.Err());
  fake->Advance(1ns);
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
}

TEST(Context, NestedDeadlinesTakeTheEarliest) {
  auto clock = std::make_shared<FakeClock>();
  auto [outer, cancelOuter] = WithTimeout(Context::Background(clock), 5s);
  auto [longer, cancelLonger] = WithTimeout(outer, 60s);  // bounded by outer: no timer of its own
  EXPECT_EQ(longer.Deadline(), outer.Deadline());
  EXPECT_EQ(clock->Pending(), 1u);
  auto [shorter, cancelShorter] = WithTimeout(outer, 3s);
  EXPECT_EQ(clock->Pending(), 2u);
  clock->Advance(3s);
  EXPECT_TRUE(shorter.Err().Is(ErrDeadlineExceeded));
  EXPECT_FALSE(outer.Err());
  clock->Advance(2s);
  EXPECT_TRUE(longer.Err().Is(ErrDeadlineExceeded));
}

TEST(Context, TimersGoAwayWithCancelOrWithTheLastHandle) {
  auto clock = std::make_shared<FakeClock>();
  Context root = Context::Background(clock);
  {
    auto [ctx, cancel] = WithTimeout(root, 10s);
    EXPECT_EQ(clock->Pending(), 1u);
    cancel();
    EXPECT_EQ(clock->Pending(), 0u);
    EXPECT_TRUE(ctx.Err().Is(ErrCanceled));
  }
  {
    auto [ctx, cancel] = WithTimeout(root, 10s);
    EXPECT_EQ(clock->Pending(), 1u);
  }  // dropped without cancel
  EXPECT_EQ(clock->Pending(), 0u);

  auto [past, cancelPast] = WithTimeout(root, 0s);
  EXPECT_TRUE(past.Err().Is(ErrDeadlineExceeded));
  auto [before, cancelBefore] = WithDeadline(root, clock->Monotonic() - 1s);
  EXPECT_TRUE(before.Err().Is(ErrDeadlineExceeded));
  EXPECT_EQ(clock->Pending(), 0u);
}

TEST(Context, CancelFromAnotherThreadWakesAWait) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread waiter([ctx] { ctx.Done().Wait(); });
  std::thread canceller([cancel] { cancel(NewError("console interrupt")); });
  waiter.join();
  canceller.join();
  EXPECT_EQ(ctx.Cause().Text(), "console interrupt");
}

TEST(Context, SleepForWaitsOnTheClockOrTheContext) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  Error slept = NewError("not yet");
  std::thread sleeper([&] { slept = SleepFor(ctx, 250ms); });
  ASSERT_TRUE(clock->BlockUntilPending(1));
  clock->Advance(250ms);
  sleeper.join();
  EXPECT_FALSE(slept) << slept.Text();

  std::thread interrupted([&] { slept = SleepFor(ctx, 1h); });
  ASSERT_TRUE(clock->BlockUntilPending(1));
  cancel();
  interrupted.join();
  EXPECT_TRUE(slept.Is(ErrCanceled));
  EXPECT_EQ(clock->Pending(), 0u);  // the sleep's timer was stopped
}

// Many threads cancel and derive at once; run under the sanitizers.
TEST(Context, ConcurrentCancelAndDerive) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel] = WithCancel(Context());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([root] {
        for (int i = 0; i < 50; ++i) {
          auto [c, cc] = WithTimeout(root, 1h);
          auto [g, gc] = WithCancel(c);
          if (i % 2) gc();
        }
      });
    }
    threads.emplace_back([cancel] { cancel(); });
    for (auto& th : threads) th.join();
    auto [after, ac] = WithCancel(root);
    EXPECT_TRUE(after.Err().Is(ErrCanceled));
  }
}

}  // namespace
}  // namespace fernlight::base
