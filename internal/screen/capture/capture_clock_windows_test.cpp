#include "internal/screen/capture/capture_clock_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/select.h"
#include "internal/screen/stream/capture.h"

namespace fernlight::screen {
namespace {

using namespace std::chrono_literals;

// On the real clock a busy machine may hold this thread between two Schedule calls
// for longer than the due times differ, and the timer thread for any time: each
// timer is due within [before, after] + d of its own call, so it must never fire
// before its earliest due time, and of two timers whose due times cannot overlap
// the earlier fires first. On an idle machine that is the whole order.
TEST(CaptureClockWindows, FiresInOrderNeverEarly) {
  auto clock = CaptureClock();
  std::mutex mu;
  std::vector<int> order;
  std::vector<base::MonoTime> firedAt(4);
  base::Latch done;
  const base::Duration due[] = {6ms, 2ms, 4ms, 0ms};
  base::MonoTime earliest[4], latest[4];
  for (int i = 0; i < 4; ++i) {
    earliest[i] = clock->Monotonic() + due[i];
    clock->Schedule(due[i], [&, i] {
      const base::MonoTime now = clock->Monotonic();
      std::lock_guard lock(mu);
      order.push_back(i);
      firedAt[i] = now;
      if (order.size() == 4) done.Set();
    });
    latest[i] = clock->Monotonic() + due[i];
  }
  const base::TimerID dropped = clock->Schedule(3ms, [&] {
    std::lock_guard lock(mu);
    order.push_back(9);
  });
  EXPECT_TRUE(clock->Cancel(dropped));
  EXPECT_FALSE(clock->Cancel(dropped));
  // Only a bound against a hang.
  base::Timer limit(base::RealClock(), 60s);
  ASSERT_EQ(base::Select({base::LatchCase(done), base::TimerCase(limit)}), 0u);
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), 4u) << "the cancelled timer fired";
  std::vector<int> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(sorted, (std::vector<int>{0, 1, 2, 3}));
  int place[4];
  for (int k = 0; k < 4; ++k) place[order[k]] = k;
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(firedAt[i], earliest[i]) << "timer " << i << " fired early";
    for (int j = 0; j < 4; ++j) {
      if (latest[i] < earliest[j]) {
        EXPECT_LT(place[i], place[j]) << "timer " << i << " was due before timer " << j;
      }
    }
  }
}

TEST(CaptureClockWindows, ServesContextsAndTheirWaits) {
  auto clock = CaptureClock();
  base::Context root = base::Context::Background(clock);
  const base::MonoTime start = clock->Monotonic();
  EXPECT_TRUE(sleepCtx(root, 3ms));
  EXPECT_GE(clock->Monotonic() - start, 3ms);
  auto [ctx, cancel] = base::WithTimeout(root, 2ms);
  EXPECT_FALSE(sleepCtx(ctx, 10s));
  EXPECT_TRUE(base::Is(ctx.Err(), base::ErrDeadlineExceeded));
  cancel();
}

}  // namespace
}  // namespace fernlight::screen
