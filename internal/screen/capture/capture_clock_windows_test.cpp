#include "internal/screen/capture/capture_clock_windows.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/select.h"
#include "internal/screen/stream/capture.h"

namespace fernlight::screen {
namespace {

using namespace std::chrono_literals;

TEST(CaptureClockWindows, FiresInOrderNeverEarly) {
  auto clock = CaptureClock();
  std::mutex mu;
  std::vector<int> order;
  std::vector<bool> late;  // fired at or after its due time
  base::Latch done;
  const base::MonoTime start = clock->Monotonic();
  const base::Duration due[] = {6ms, 2ms, 4ms, 0ms};
  for (int i = 0; i < 4; ++i) {
    clock->Schedule(due[i], [&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
      late.push_back(clock->Monotonic() - start >= due[i]);
      if (order.size() == 4) done.Set();
    });
  }
  const base::TimerID dropped = clock->Schedule(3ms, [&] {
    std::lock_guard lock(mu);
    order.push_back(9);
  });
  EXPECT_TRUE(clock->Cancel(dropped));
  EXPECT_FALSE(clock->Cancel(dropped));
  base::Timer limit(base::RealClock(), 10s);
  ASSERT_EQ(base::Select({base::LatchCase(done), base::TimerCase(limit)}), 0u);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2, 0}));
  EXPECT_EQ(late, (std::vector<bool>{true, true, true, true}));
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
