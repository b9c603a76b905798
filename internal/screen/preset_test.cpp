#include "internal/screen/preset.h"

#include <gtest/gtest.h>

namespace fernlight::screen {
namespace {

using namespace std::chrono_literals;

const base::MonoTime t0{std::chrono::hours(100)};

TEST(Preset, ParsesOnlyExactNames) {
  struct {
    std::string in;
    std::string want;
    bool known;
  } cases[] = {
      {"speed", "speed", true},      {"balanced", "balanced", true}, {"quality", "quality", true},
      {"", "balanced", false},       {"Speed", "balanced", false},   {"QUALITY", "balanced", false},
      {" speed", "balanced", false}, {"speed ", "balanced", false},  {"fast", "balanced", false},
  };
  for (const auto& c : cases) {
    auto [p, ok] = ParsePreset(c.in);
    EXPECT_EQ(p, c.want) << '"' << c.in << '"';
    EXPECT_EQ(ok, c.known) << '"' << c.in << '"';
  }
}

TEST(Preset, ProfilesHoldTheirTable) {
  struct {
    std::string preset;
    double bpp;
    std::int64_t max;
    int jpeg;
    base::Duration refreshAfter;
    int refreshFrames, qvs;
    std::size_t levels;
    Level first, last;
  } cases[] = {
      {"speed", 0.05, 10'000'000, 45, 1s, 2, 0, 8, {1, 60}, {0.5, 5}},
      {"balanced", 0.07, 16'000'000, 60, 600ms, 3, 33, 8, {1, 60}, {0.5, 5}},
      {"quality", 0.10, 24'000'000, 80, 400ms, 4, 66, 7, {1, 30}, {0.5, 5}},
      {"unknown", 0.07, 16'000'000, 60, 600ms, 3, 33, 8, {1, 60}, {0.5, 5}},
  };
  for (const auto& c : cases) {
    const Profile& p = ProfileOf(c.preset);
    EXPECT_EQ(p.BitsPerPixel, c.bpp) << c.preset;
    EXPECT_EQ(p.MaxBitrate, c.max) << c.preset;
    EXPECT_EQ(p.JPEGQuality, c.jpeg) << c.preset;
    EXPECT_EQ(p.RefreshAfter, c.refreshAfter) << c.preset;
    EXPECT_EQ(p.RefreshFrames, c.refreshFrames) << c.preset;
    EXPECT_EQ(p.QualityVsSpeed, c.qvs) << c.preset;
    ASSERT_EQ(p.Ladder.size(), c.levels) << c.preset;
    EXPECT_EQ(p.Ladder.front(), c.first) << c.preset;
    EXPECT_EQ(p.Ladder.back(), c.last) << c.preset;
  }
  EXPECT_EQ(ProfileOf("unknown").Preset, "balanced");
}

TEST(Preset, InitialBitrate) {
  struct {
    std::string preset;
    int w, h;
    std::int64_t want;
  } cases[] = {
      {"speed", 1920, 1080, 3'110'400},    {"balanced", 1920, 1080, 4'354'560}, {"quality", 1920, 1080, 6'220'800},
      {"speed", 640, 480, 2'000'000},      {"balanced", 640, 480, 2'000'000},   {"quality", 640, 480, 2'000'000},
      {"balanced", 0, 0, 4'354'560},       {"balanced", 1920, 0, 4'354'560},    {"speed", 7680, 4320, 10'000'000},
      {"quality", 7680, 4320, 24'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(initialBitrate(c.w, c.h, ProfileOf(c.preset)), c.want) << c.preset << ' ' << c.w << 'x' << c.h;
  }
}

TEST(Preset, NeedsOfTheBalancedLadder) {
  const Profile& p = ProfileOf("balanced");
  const std::int64_t want[] = {4'354'560, 4'354'560, 2'903'040, 1'632'960, 1'224'720, 544'320, 362'880, 181'440};
  for (std::size_t i = 0; i < p.Ladder.size(); ++i) {
    Level l = p.Ladder[i];
    if (l.FPS > 30) l.FPS = 30;
    EXPECT_EQ(p.Need(l, 1920, 1080), want[i]) << "level " << i;
  }
  EXPECT_EQ(p.Need(p.Ladder[0], 1920, 1080), 8'709'120);
}

TEST(Preset, ClampRateLowerBoundWins) {
  struct {
    std::int64_t v, lo, hi, want;
  } cases[] = {{5, 1, 10, 5}, {0, 1, 10, 1}, {11, 1, 10, 10}, {5, 10, 1, 10}, {0, 10, 1, 10}};
  for (const auto& c : cases) EXPECT_EQ(clampRate(c.v, c.lo, c.hi), c.want) << c.v << " in " << c.lo << ".." << c.hi;
}

TEST(Preset, ScaledSize) {
  struct {
    int w, h;
    double s;
    int ww, wh;
  } cases[] = {
      {1920, 1080, 0.75, 1440, 810}, {1920, 1080, 0.5, 960, 540}, {1366, 768, 0.75, 1026, 576},
      {100, 80, 0.5, 64, 64},        {33, 20, 0.5, 34, 20},       {1920, 1080, 1, 1920, 1080},
      {1920, 1080, 1.5, 1920, 1080}, {1921, 1081, 1, 1921, 1081}, {1920, 1080, 0, 1920, 1080},
      {1920, 1080, -1, 1920, 1080},  {1, 1, 0.5, 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScaledSize(c.w, c.h, c.s), std::pair(c.ww, c.wh)) << c.w << 'x' << c.h << " at " << c.s;
  }
}

// One Choose call of a scenario and the level it must give.
struct choice {
  base::Duration at;  // since t0
  std::int64_t avail;
  int wantLevel;
};

TEST(Ladder, Hysteresis) {
  struct {
    std::string name;
    int fpsCap;
    std::vector<choice> steps;
  } cases[] = {
      {"first decision fits the rate", 30, {{0s, 3'000'000, 2}}},
      {"more rate without 20% headroom keeps the level",
       30,
       {{0s, 3'000'000, 2}, {1s, 5'000'000, 2}, {10s, 5'000'000, 2}}},
      {"with headroom, up only 3 s after the last change",
       30,
       {{0s, 3'000'000, 2}, {1s, 5'500'000, 2}, {2999ms, 5'500'000, 2}, {3s, 5'500'000, 0}}},
      {"15% over is tolerated", 30, {{0s, 4'354'560, 0}, {1s, 3'900'000, 0}}},
      {"beyond 15% over goes down at once", 30, {{0s, 4'354'560, 0}, {1s, 3'700'000, 2}}},
      {"straight down several levels", 30, {{0s, 4'354'560, 0}, {100ms, 400'000, 6}}},
      {"going down restarts the wait before going up",
       30,
       {{0s, 4'354'560, 0}, {5s, 3'000'000, 2}, {7s, 9'000'000, 2}, {8s, 9'000'000, 0}}},
      {"nothing fits: the last level", 30, {{0s, 150'000, 7}}},
      {"uncapped level 0 at 60 pictures", 0, {{0s, 9'000'000, 0}}},
      {"fps cap 60 leaves level 0 too demanding", 60, {{0s, 4'354'560, 1}}},
  };
  const Profile& p = ProfileOf("balanced");
  for (const auto& c : cases) {
    Ladder l;
    for (const choice& s : c.steps) {
      Decision d = l.Choose(1920, 1080, s.avail, c.fpsCap, t0 + s.at, p);
      EXPECT_EQ(d.Level, s.wantLevel) << c.name << " at " << base::FormatDuration(s.at);
      Level want = p.Ladder[s.wantLevel];
      if (c.fpsCap > 0 && want.FPS > c.fpsCap) want.FPS = c.fpsCap;
      EXPECT_EQ(d.Scale, want.Scale) << c.name;
      EXPECT_EQ(d.FPS, want.FPS) << c.name;
      EXPECT_EQ(d.Bitrate, std::min(s.avail, p.MaxBitrate)) << c.name;
      EXPECT_EQ(d.At, t0 + s.at) << c.name;
    }
  }
}

TEST(Ladder, FirstDecisionDetails) {
  Ladder l;
  Decision d = l.Choose(1920, 1080, 3'000'000, 30, t0, ProfileOf("balanced"));
  EXPECT_EQ(d, (Decision{.Level = 2, .Scale = 1, .FPS = 20, .Bitrate = 3'000'000, .At = t0}));
  // The bit rate never exceeds the preset's maximum.
  d = l.Choose(1920, 1080, 40'000'000, 30, t0 + 10s, ProfileOf("balanced"));
  EXPECT_EQ(d.Bitrate, 16'000'000);
}

TEST(Ladder, ResetAndAnotherLadder) {
  Ladder l;
  // Level 7 of "balanced", then "quality" has only 7 levels: the current index
  // falls back to its last level.
  EXPECT_EQ(l.Choose(1920, 1080, 150'000, 30, t0, ProfileOf("balanced")).Level, 7);
  Decision d = l.Choose(1920, 1080, 150'000, 30, t0 + 1s, ProfileOf("quality"));
  EXPECT_EQ(d.Level, 6);
  EXPECT_EQ(d.Scale, 0.5);
  // After Reset the next decision jumps to the fitting level at once.
  l.Reset();
  EXPECT_EQ(l.Choose(1920, 1080, 20'000'000, 30, t0 + 1500ms, ProfileOf("quality")).Level, 0);
}

// One Update of a scenario: the figures and the rate it must give.
struct report {
  base::Duration at;  // since t0
  double loss = -1;
  base::Duration rtt{};
  std::int64_t estimate = 0;
  std::int64_t sent = 0;
  std::int64_t want;
};

TEST(RateController, Updates) {
  struct {
    std::string name;
    std::int64_t start, max;
    std::vector<report> steps;
  } cases[] = {
      {"loss 0.10 cuts by 5%", 4'000'000, 16'000'000, {{0s, 0.10, {}, 0, 0, 3'800'000}}},
      {"loss 0.5 cuts by 25%", 4'000'000, 16'000'000, {{0s, 0.5, {}, 0, 0, 3'000'000}}},
      {"loss 1.0 halves", 4'000'000, 16'000'000, {{0s, 1.0, {}, 0, 0, 2'000'000}}},
      {"loss 0.05 holds", 4'000'000, 16'000'000, {{0s, 0.05, {}, 0, 0, 4'000'000}}},
      {"unknown loss is no loss", 4'000'000, 16'000'000, {{0s, -1, {}, 0, 0, 4'600'000}}},
      {"first report raises 15%", 4'000'000, 16'000'000, {{0s, 0, {}, 0, 0, 4'600'000}}},
      {"reports 100 ms apart raise 3%",
       1'000'000,
       16'000'000,
       {{0s, 0, {}, 0, 0, 1'150'000}, {100ms, 0, {}, 0, 0, 1'184'500}, {200ms, 0, {}, 0, 0, 1'220'035}}},
      {"a 10 s gap raises 45%", 1'000'000, 16'000'000, {{0s, 0, {}, 0, 0, 1'150'000}, {10s, 0, {}, 0, 0, 1'667'500}}},
      {"fast return after 2 s of good reports",
       8'000'000,
       16'000'000,
       // Raises are computed in floats and truncated: 1.15 x 6,000,000 gives 6,899,999.
       {{0s, 0.5, {}, 0, 0, 6'000'000},
        {1s, 0, {}, 0, 0, 6'899'999},    // good stretch starts
        {2s, 0, {}, 0, 0, 7'934'998},    // 1 s into it: plain 15 %
        {3s, 0, {}, 0, 0, 9'125'247}}},  // 2 s: at least 7,200,000, already above
      {"fast return lifts to 90% of the old rate",
       8'000'000,
       16'000'000,
       {{0s, 1.0, {}, 0, 0, 4'000'000},
        {1s, 0, {}, 0, 0, 4'600'000},
        {1200ms, 0, {}, 0, 0, 4'738'000},
        {3s, 0, {}, 0, 0, 7'200'000},
        {4s, 0, {}, 0, 0, 8'279'999}}},
      {"loss between 2 and 10% ends the good stretch",
       8'000'000,
       16'000'000,
       {{0s, 1.0, {}, 0, 0, 4'000'000},
        {1s, 0, {}, 0, 0, 4'600'000},
        {2s, 0.05, {}, 0, 0, 4'600'000},
        {3s, 0, {}, 0, 0, 5'290'000},  // new stretch starts here
        {4s, 0, {}, 0, 0, 6'083'499},  // 1.15 x 5,290,000 in floats, truncated
        {5s, 0, {}, 0, 0, 7'200'000}}},
      // A screen's stream is short of its rate most of the time: the estimate
      // holds it all the same.
      {"estimate below the rate cuts while sending little",
       4'000'000,
       16'000'000,
       {{0s, 0, {}, 1'000'000, 1'999'999, 1'000'000}}},
      {"estimate below the rate cuts while sending half",
       4'000'000,
       16'000'000,
       {{0s, 0, {}, 1'000'000, 2'000'000, 1'000'000}}},
      {"estimate above the rate caps a raise at the estimate",
       4'000'000,
       16'000'000,
       {{0s, 0, {}, 4'100'000, 2'000'000, 4'100'000}}},
      {"estimate caps a raise while sending nothing", 4'000'000, 16'000'000, {{0s, 0, {}, 4'100'000, 0, 4'100'000}}},
      {"heavy loss cuts to the estimate where that is lower",
       4'000'000,
       16'000'000,
       {{0s, 0.2, {}, 1'000'000, 0, 1'000'000}, {1s, 0.2, {}, 3'900'000, 0, 900'000}}},
      {"some loss holds, but not above the estimate", 4'000'000, 16'000'000, {{0s, 0.05, {}, 1'000'000, 0, 1'000'000}}},
      {"a rising round trip cuts to the estimate where that is lower",
       4'000'000,
       16'000'000,
       {{0s, 0, 20ms, 0, 0, 4'600'000}, {1s, 0, 200ms, 2'000'000, 0, 2'000'000}}},
      {"a still screen does not climb past the estimate",
       2'000'000,
       16'000'000,
       {{0s, 0, {}, 2'500'000, 0, 2'300'000},
        {1s, 0, {}, 2'500'000, 0, 2'500'000},
        {2s, 0, {}, 2'500'000, 0, 2'500'000},
        {10s, 0, {}, 2'500'000, 0, 2'500'000}}},
      {"rising RTT cuts 15% at most once a second",
       4'000'000,
       16'000'000,
       {{0s, 0, 20ms, 0, 0, 4'600'000},
        {1s, 0, 200ms, 0, 0, 3'910'000},
        {1500ms, 0, 200ms, 0, 0, 3'910'000},
        {2s, 0, 200ms, 0, 0, 3'323'500}}},
      {"RTT within twice the base plus 80 ms raises",
       4'000'000,
       16'000'000,
       {{0s, 0, 20ms, 0, 0, 4'600'000}, {1s, 0, 120ms, 0, 0, 5'290'000}}},
      {"never below the floor", 150'000, 16'000'000, {{0s, 1.0, {}, 0, 0, 150'000}}},
      {"never above the maximum", 15'000'000, 16'000'000, {{0s, 0, {}, 0, 0, 16'000'000}}},
      {"start clamped to the range", 50'000'000, 10'000'000, {{0s, 0.05, {}, 0, 0, 10'000'000}}},
      {"maximum below the floor is raised", 0, 100, {{0s, 0.05, {}, 0, 0, 150'000}}},
  };
  for (const auto& c : cases) {
    RateController rc = NewRateController(c.start, c.max);
    for (const report& r : c.steps) {
      Feedback f{.At = t0 + r.at, .Estimate = r.estimate, .Loss = r.loss, .RTT = r.rtt};
      EXPECT_EQ(rc.Update(f, r.sent), r.want) << c.name << " at " << base::FormatDuration(r.at);
      EXPECT_EQ(rc.Available(), r.want) << c.name;
      EXPECT_GE(rc.Available(), rc.Min) << c.name;
      EXPECT_LE(rc.Available(), rc.Max) << c.name;
    }
  }
}

TEST(RateController, BaseRTTFollowsFallsAtOnceAndRisesSlowly) {
  // Base 100 ms; a 250 ms report only nudges the base (to 103 ms). The base moves
  // before the comparison: 280 ms makes it 106.54 ms (limit 293.08 ms, no
  // queueing), 320 ms makes it 110.8094 ms (limit 301.6 ms, queueing).
  RateController rc = NewRateController(4'000'000, 16'000'000);
  rc.Update({.At = t0, .Loss = 0, .RTT = 100ms}, 0);
  rc.Update({.At = t0 + 1s, .Loss = 0, .RTT = 250ms}, 0);
  const std::int64_t before = rc.Available();
  rc.Update({.At = t0 + 2s, .Loss = 0, .RTT = 280ms}, 0);
  EXPECT_GT(rc.Available(), before);
  const std::int64_t raised = rc.Available();
  rc.Update({.At = t0 + 3s, .Loss = 0, .RTT = 320ms}, 0);
  EXPECT_EQ(rc.Available(), raised * 85 / 100);
  // A falling RTT becomes the base at once: 50 ms, so 190 ms (base 52.8 ms,
  // limit 185.6 ms) is queueing.
  rc.Update({.At = t0 + 5s, .Loss = 0, .RTT = 50ms}, 0);
  const std::int64_t again = rc.Available();
  rc.Update({.At = t0 + 7s, .Loss = 0, .RTT = 190ms}, 0);
  EXPECT_EQ(rc.Available(), again * 85 / 100);
}

TEST(RateController, SetMax) {
  RateController rc = NewRateController(12'000'000, 16'000'000);
  rc.SetMax(10'000'000);
  EXPECT_EQ(rc.Max, 10'000'000);
  EXPECT_EQ(rc.Available(), 10'000'000);
  rc.SetMax(24'000'000);
  EXPECT_EQ(rc.Available(), 10'000'000);
  rc.SetMax(0);
  EXPECT_EQ(rc.Max, RateController::kMin);
  EXPECT_EQ(rc.Available(), RateController::kMin);
}

TEST(StreamerView, AvailableIgnoresViewersSilentForMoreThanFiveSeconds) {
  viewerRates v;
  auto add = [&](std::string id, std::int64_t rate, base::MonoTime at) {
    v[id] = viewerRate{NewRateController(rate, 16'000'000), Feedback{.At = at}};
  };
  EXPECT_EQ(available(v, t0, 4'354'560), 4'354'560);
  add("operator:a", 3'000'000, t0);
  add("operator:b", 2'000'000, t0 - 5s);
  EXPECT_EQ(available(v, t0, 4'354'560), 2'000'000);  // exactly 5 s still counts
  EXPECT_EQ(available(v, t0 + 1ns, 4'354'560), 3'000'000);
  EXPECT_EQ(available(v, t0 + 5s + 1ns, 4'354'560), 4'354'560);
}

TEST(StreamerView, SentRates) {
  std::vector<sentAt> sent = {{t0, 1000}, {t0 + 1s, 2000}, {t0 + 1500ms, 3000}, {t0 + 2s, 4000}};
  EXPECT_EQ(sentFPS(sent, t0 + 2s), 1.5);  // the first lies exactly 2 s back
  EXPECT_EQ(sent.size(), 4u);              // sentFPS does not prune
  EXPECT_EQ(sentBps(sent, t0 + 2s), (2000 + 3000 + 4000) * 8 / 2);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.front().bytes, 2000);
  EXPECT_EQ(sentBps(sent, t0 + 10s), 0);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(sentFPS(sent, t0 + 10s), 0);
}

}  // namespace
}  // namespace fernlight::screen
