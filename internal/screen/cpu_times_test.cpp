#include "internal/screen/cpu_times.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace fernlight::screen {
namespace {

TEST(ProcessCPUTime, GrowsWithWork) {
  const base::Duration before = ProcessCPUTime();
  // A process just started can still read zero where the counters move in ticks.
  EXPECT_GE(before, base::Duration::zero());
  // Burn processor time until the reading moves; the counters of some systems
  // advance in steps of a scheduler tick.
  volatile std::uint64_t x = 1;
  base::Duration after = before;
  for (int round = 0; round < 2000 && after == before; ++round) {
    for (int i = 0; i < 1'000'000; ++i) x = x * 6364136223846793005u + 1442695040888963407u;
    after = ProcessCPUTime();
  }
  EXPECT_GT(after, before);
}

}  // namespace
}  // namespace fernlight::screen
