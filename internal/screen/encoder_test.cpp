#include "internal/screen/encoder.h"

#include <gtest/gtest.h>

namespace fernlight::screen {
namespace {

using namespace std::chrono_literals;

TEST(HardwareSetAside, LastsThirtyMinutesFromTheLatestFailure) {
  const base::MonoTime t0{std::chrono::hours(100)};
  struct step {
    base::Duration at;  // since t0
    enum { mark, check } op;
    bool want = false;  // for check
  };
  struct {
    std::string name;
    std::vector<step> steps;
  } cases[] = {
      {"never failed", {{0s, step::check, false}}},
      {"just failed", {{0s, step::mark}, {0s, step::check, true}}},
      {"29m59s later still skipped", {{0s, step::mark}, {29min + 59s, step::check, true}}},
      {"exactly 30 minutes later tried again", {{0s, step::mark}, {30min, step::check, false}}},
      {"expired entry is gone", {{0s, step::mark}, {31min, step::check, false}, {31min, step::check, false}}},
      {"a second failure restarts the time",
       {{0s, step::mark},
        {10min, step::mark},
        {30min, step::check, true},
        {39min + 59s, step::check, true},
        {40min, step::check, false}}},
      {"a failure after expiry sets it aside again",
       {{0s, step::mark}, {30min, step::check, false}, {31min, step::mark}, {60min, step::check, true}}},
  };
  for (const auto& c : cases) {
    base::MonoTime now = t0;
    hwFailures table([&] { return now; });
    for (const step& s : c.steps) {
      now = t0 + s.at;
      if (s.op == step::mark) {
        table.Mark("GPU H.264 Encoder MFT");
      } else {
        EXPECT_EQ(table.SetAsideNow("GPU H.264 Encoder MFT"), s.want) << c.name << " at " << base::FormatDuration(s.at);
      }
    }
  }
}

TEST(HardwareSetAside, ByName) {
  base::MonoTime now{std::chrono::hours(1)};
  hwFailures table([&] { return now; });
  table.Mark("A");
  EXPECT_TRUE(table.SetAsideNow("A"));
  EXPECT_FALSE(table.SetAsideNow("B"));
  EXPECT_FALSE(table.SetAsideNow("a"));
}

TEST(HardwareSetAside, ProcessTableRemembersFailures) {
  const std::string name = "process-wide test encoder";
  EXPECT_FALSE(hardwareSetAsideNow(name));
  MarkHardwareFailed(name);
  EXPECT_TRUE(hardwareSetAsideNow(name));
}

}  // namespace
}  // namespace fernlight::screen
