#include "internal/screen/pixels/row_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace fernlight::screen {
namespace {

std::vector<RowRange> runsOf(const RowParts& p) { return {p.View().begin(), p.View().end()}; }

TEST(PlanRows, SplitsOnlyLargeRangesIntoAtMostFour) {
  struct Case {
    int lo, hi, min, procs;
    std::vector<RowRange> want;  // empty: on the calling thread
  };
  const Case cases[] = {
      {0, 127, 64, 4, {}},
      {0, 128, 64, 4, {{0, 32}, {32, 64}, {64, 96}, {96, 128}}},
      {0, 128, 64, 2, {{0, 64}, {64, 128}}},
      {0, 128, 64, 1, {}},
      {10, 141, 64, 3, {{10, 54}, {54, 98}, {98, 141}}},
      {0, 1080, 64, 16, {{0, 270}, {270, 540}, {540, 810}, {810, 1080}}},
      {5, 5, 64, 8, {}},
      {0, 130, 64, 4, {{0, 33}, {33, 66}, {66, 99}, {99, 130}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runsOf(planRows(c.lo, c.hi, c.min, c.procs)), c.want)
        << c.lo << ".." << c.hi << " min " << c.min << " on " << c.procs;
  }
}

TEST(RowPool, RunsEveryRunOnceAcrossThreads) {
  RowPool pool(4);
  std::vector<RowRange> runs;
  for (int i = 0; i < 12; ++i) runs.push_back({i * 10, i * 10 + 10});
  for (int round = 0; round < 200; ++round) {
    std::vector<std::atomic<int>> hits(120);
    pool.Run(runs, [&](RowRange r) {
      for (int y = r.Lo; y < r.Hi; ++y) hits[y].fetch_add(1);
    });
    for (int y = 0; y < 120; ++y) ASSERT_EQ(hits[y].load(), 1) << "row " << y << " round " << round;
  }
}

TEST(RowPool, UsesSeveralThreadsAndTheCaller) {
  RowPool pool(4);
  std::mutex mu;
  std::vector<std::thread::id> ids;
  std::vector<RowRange> runs(4);
  std::atomic<int> arrived{0};
  // Each run waits until all four have started, so they must run at once.
  pool.Run(runs, [&](RowRange) {
    {
      std::lock_guard lock(mu);
      ids.push_back(std::this_thread::get_id());
    }
    arrived.fetch_add(1);
    while (arrived.load() < 4) std::this_thread::yield();
  });
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()) - ids.begin(), 4);
}

TEST(RowPool, OneProcessorRunsOnTheCaller) {
  RowPool pool(1);
  std::vector<RowRange> runs = {{0, 1}, {1, 2}, {2, 3}};
  std::vector<std::thread::id> ids;
  pool.Run(runs, [&](RowRange) { ids.push_back(std::this_thread::get_id()); });
  EXPECT_THAT(ids, testing::Each(std::this_thread::get_id()));
}

TEST(RowPool, CallsFromSeveralThreadsAreServedInTurn) {
  RowPool pool(4);
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      std::vector<RowRange> runs = {{0, 100}, {100, 200}, {200, 300}};
      for (int i = 0; i < 50; ++i) pool.Run(runs, [&](RowRange r) { total += r.Hi - r.Lo; });
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(total.load(), 4L * 50 * 300);
}

TEST(ParallelRows, SplitsOnThePoolAndRunsSmallRangesInline) {
  RowPool pool(4);
  std::mutex mu;
  std::vector<RowRange> seen;
  auto record = [&](int a, int b) {
    std::lock_guard lock(mu);
    seen.push_back({a, b});
  };
  parallelRows(&pool, 0, 128, 64, record);
  std::sort(seen.begin(), seen.end(), [](RowRange a, RowRange b) { return a.Lo < b.Lo; });
  EXPECT_EQ(seen, (std::vector<RowRange>{{0, 32}, {32, 64}, {64, 96}, {96, 128}}));
  seen.clear();
  parallelRows(&pool, 0, 127, 64, record);
  EXPECT_EQ(seen, (std::vector<RowRange>{{0, 127}}));
  seen.clear();
  parallelRows(nullptr, 0, 500, 64, record);
  EXPECT_EQ(seen, (std::vector<RowRange>{{0, 500}}));
}

}  // namespace
}  // namespace fernlight::screen
